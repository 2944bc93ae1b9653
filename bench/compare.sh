#!/usr/bin/env bash
# Compares brindlex-make/brindlex, with compact entries (the default) and
# with classic ones (--classic), with bsdiff/bspatch, xdelta3 -9 and
# zstd --patch-from -19 on real release pairs that nobody on the project
# made. Prints one table per pair: patch size, make and apply time (medians
# of several hyperfine runs), the processor time of applying (user + system,
# the mean of the same runs), peak memory of make and apply (GNU time), and
# each kind's ratio to each peer. Every applied result is compared with the
# new file.
#
#   bench/compare.sh [--runs N] [--apply-runs N] [--quick]
#
# The release pairs are fetched with `npm pack` into bench/cache/ (never
# committed); the peers are installed from Debian when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=$root/bench/cache
runs=5
apply_runs=10
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --apply-runs) apply_runs=$2; shift 2 ;;
    --quick) runs=1; apply_runs=3; shift ;;
    *) echo "usage: bench/compare.sh [--runs N] [--apply-runs N] [--quick]" >&2; exit 2 ;;
  esac
done

# ---------------------------------------------------------------- tools
need=()
for tool in bsdiff xdelta3 zstd hyperfine; do command -v $tool >/dev/null || need+=($tool); done
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} from Debian" >&2
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi
command -v npm >/dev/null || { echo "npm is needed to fetch the release pairs" >&2; exit 1; }

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_TESTS=OFF -DBRINDLEX_BENCH=ON >/dev/null
cmake --build build-bench >/dev/null
maker=$root/build-bench/bin/brindlex-make
applier=$root/build-bench/bin/brindlex

# ---------------------------------------------------------------- pairs
# name|package|old version|new version|file inside the package
pairs=(
  "esbuild linux-x64 0.24.0 to 0.24.1|@esbuild/linux-x64|0.24.0|0.24.1|package/bin/esbuild"
  "esbuild linux-x64 0.23.0 to 0.24.0|@esbuild/linux-x64|0.23.0|0.24.0|package/bin/esbuild"
  "esbuild win32-x64 0.24.0 to 0.24.1|@esbuild/win32-x64|0.24.0|0.24.1|package/esbuild.exe"
  "esbuild win32-x64 0.23.0 to 0.24.0|@esbuild/win32-x64|0.23.0|0.24.0|package/esbuild.exe"
  "typescript lib/typescript.js 5.6.2 to 5.6.3|typescript|5.6.2|5.6.3|package/lib/typescript.js"
  "typescript lib/typescript.js 5.5.4 to 5.6.2|typescript|5.5.4|5.6.2|package/lib/typescript.js"
  "typescript lib/tsc.js 5.5.4 to 5.6.2|typescript|5.5.4|5.6.2|package/lib/tsc.js"
  "prettier plugins/typescript.js 3.3.2 to 3.3.3|prettier|3.3.2|3.3.3|package/plugins/typescript.js"
)

source bench/npm-fetch.sh

# ---------------------------------------------------------------- measuring
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() {  # hyperfine json -> median seconds
  python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}
cpu_mean() {  # hyperfine json -> mean user + system seconds
  python3 -c 'import json,sys; r = json.load(open(sys.argv[1]))["results"][0]; print("%.3f" % (r["user"] + r["system"]))' "$1"
}
peak_mib() {  # command... -> peak resident set in MiB
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1
  awk '{printf "%.1f", $1 / 1024}' "$work/rss"
}
time_of() {  # runs prepare command -> median seconds
  local n=$1 prepare=$2 cmd=$3
  hyperfine --style none --runs "$n" --warmup 0 ${prepare:+--prepare "$prepare"} \
    --export-json "$work/h.json" "$cmd" >/dev/null 2>&1
  median "$work/h.json"
}

measure() {  # tool old new -> "size make_s apply_s make_mib apply_mib apply_cpu_s"
  local tool=$1 old=$2 new=$3 p=$work/patch out=$work/out
  local make apply
  # The applier takes a name without an extension as NAME.bdf.
  [[ "$tool" = brindlex* ]] && p=$work/patch.bdf
  case $tool in
    brindlex)
      make="$maker -q -n TARGET '$old' '$new' -o '$p'"
      apply="cd '$work/t' && '$applier' '$p' >/dev/null 2>&1" ;;
    brindlex-classic)
      make="$maker -q --classic -n TARGET '$old' '$new' -o '$p'"
      apply="cd '$work/t' && '$applier' '$p' >/dev/null 2>&1" ;;
    bsdiff) make="bsdiff '$old' '$new' '$p'"; apply="bspatch '$old' '$out' '$p'" ;;
    xdelta3) make="xdelta3 -9 -e -f -s '$old' '$new' '$p'"; apply="xdelta3 -d -f -s '$old' '$p' '$out'" ;;
    zstd) make="zstd -q -f -19 --long=27 --patch-from='$old' '$new' -o '$p'"
          apply="zstd -q -d -f --long=27 --patch-from='$old' '$p' -o '$out'" ;;
  esac
  # Every run writes a new file, as an installation's run does: the
  # applier patches a fresh copy of the old file, the peers write a file
  # that does not exist yet.
  local prepare="rm -f '$out'"
  if [[ "$tool" = brindlex* ]]; then
    prepare="rm -rf '$work/t' && mkdir -p '$work/t' && cp -p '$old' '$work/t/TARGET'"
    out=$work/t/TARGET
  fi
  local make_s apply_s make_mib apply_mib size apply_cpu
  make_s=$(time_of "$runs" "" "$make")
  make_mib=$(peak_mib bash -c "$make")
  size=$(stat -c %s "$p")
  apply_s=$(time_of "$apply_runs" "$prepare" "$apply")
  apply_cpu=$(cpu_mean "$work/h.json")
  [ -n "$prepare" ] && bash -c "$prepare"
  apply_mib=$(peak_mib bash -c "$apply")
  if ! cmp -s "$out" "$new"; then
    echo "FAILED: $tool did not rebuild $new" >&2
    exit 1
  fi
  echo "$size $make_s $apply_s $make_mib $apply_mib $apply_cpu"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "brindlex-make benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, medians of $runs make and $apply_runs apply runs"
for entry in "${pairs[@]}"; do
  IFS='|' read -r title pkg v_old v_new file <<<"$entry"
  old=$(npm_fetch "$pkg" "$v_old")/$file
  new=$(npm_fetch "$pkg" "$v_new")/$file
  new_size=$(stat -c %s "$new")
  echo
  echo "### $title ($(stat -c %s "$old") -> $new_size bytes)"
  echo
  echo "| tool | patch bytes | % of new | make s | apply s | apply cpu s | make peak MiB | apply peak MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  declare -A result=()
  for tool in brindlex brindlex-classic bsdiff xdelta3 zstd; do
    result[$tool]=$(measure "$tool" "$old" "$new")
    read -r size make_s apply_s make_mib apply_mib apply_cpu <<<"${result[$tool]}"
    pct=$(awk -v s="$size" -v n="$new_size" 'BEGIN { printf "%.2f", 100 * s / n }')
    label=$tool
    case $tool in
      brindlex) label="brindlex-make / brindlex (compact)" ;;
      brindlex-classic) label="brindlex-make --classic / brindlex" ;;
      bsdiff) label="bsdiff / bspatch" ;;
      xdelta3) label="xdelta3 -9" ;;
      zstd) label="zstd -19 --patch-from" ;;
    esac
    printf "| %s | %'d | %s | %s | %s | %s | %s | %s |\n" "$label" "$size" "$pct" "$make_s" "$apply_s" "$apply_cpu" "$make_mib" "$apply_mib"
  done
  echo
  echo "| ours ÷ peer | size | make time | apply time | apply cpu | make peak | apply peak |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for ours in brindlex brindlex-classic; do
    read -r s0 m0 a0 mm0 am0 ac0 <<<"${result[$ours]}"
    kind=compact
    [ "$ours" = brindlex-classic ] && kind=classic
    for tool in bsdiff xdelta3 zstd; do
      read -r s m a mm am ac <<<"${result[$tool]}"
      echo "| $kind ÷ $tool | $(ratio "$s0" "$s") | $(ratio "$m0" "$m") | $(ratio "$a0" "$a") | $(ratio "$ac0" "$ac") | $(ratio "$mm0" "$mm") | $(ratio "$am0" "$am") |"
    done
  done
  unset result
done
