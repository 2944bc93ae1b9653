#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) in
# build-fuzz/ and runs them.
#
#   fuzz/run.sh [-t SECONDS] [-j WORKERS] [TARGET...]
#       runs each target (all by default) for SECONDS (default 300) with
#       WORKERS parallel processes each (default 3), all targets at once;
#       starts from the committed seeds (fuzz/corpus/<target>) and keeps
#       what it finds in build-fuzz/corpus/<target>; findings go to
#       build-fuzz/findings/<target>/, logs to build-fuzz/logs/<target>/.
#       Prints the executions and time of each target at the end.
#   fuzz/run.sh --replay
#       runs every committed seed once through its target (CI does this).
#   fuzz/run.sh --seeds
#       writes the seed corpora again (fuzz/corpus) with the entry writer.
#
# A finding is reproduced by running the target on the file:
#   build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
# (BRINDLEX_FUZZ_VERBOSE=1 makes apply_fuzz show each run's messages).
set -euo pipefail
cd "$(dirname "$0")/.."
all_targets=(entry_table chain rebuild roundtrip apply stored_path compact)
seconds=300
workers=3
mode=fuzz
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -j) workers="$2"; shift 2 ;;
    --replay) mode=replay; shift ;;
    --seeds) mode=seeds; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

CXX=${FUZZ_CXX:-clang++} cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRINDLEX_FUZZ=ON -DBRINDLEX_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)"
bin=build-fuzz/fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

case "$mode" in
  seeds)
    rm -rf fuzz/corpus
    pairs=$(mktemp -d)
    trap 'rm -rf "$pairs"' EXIT
    "$bin/make_seeds" fuzz/corpus "$pairs"
    # Patches by brindlex-make for the same files, dated as apply_fuzz dates
    # its old files; the first byte chooses apply_fuzz's command line (7:
    # "p.bdf A.EXE B.DAT c.txt").
    touch -d '2024-03-14 10:30:14 UTC' "$pairs"/old/* "$pairs"/block-old/*
    make=build-fuzz/bin/brindlex-make
    TZ=UTC "$make" -q "$pairs/old" "$pairs/new" -o "$pairs/files.bdf"
    TZ=UTC "$make" -q -b 0x1234 "$pairs/block-old/A.EXE" "$pairs/block-new/A.EXE" -o "$pairs/block.bdf"
    for p in files block; do
      { printf '\007'; cat "$pairs/$p.bdf"; } > "fuzz/corpus/apply/made-$p"
      cp "$pairs/$p.bdf" "fuzz/corpus/entry_table/made-$p"
    done
    exit 0 ;;
  replay)
    for t in "${targets[@]}"; do
      echo "replay: $t ($(ls fuzz/corpus/$t | wc -l) seeds)"
      "$bin/${t}_fuzz" -runs=0 "fuzz/corpus/$t" 2>"build-fuzz/replay-$t.log" || {
        cat "build-fuzz/replay-$t.log"
        echo "replay: $t failed" >&2
        exit 1
      }
    done
    exit 0 ;;
esac

pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t" "build-fuzz/logs/$t"
  rm -f build-fuzz/logs/"$t"/fuzz-*.log
  # Each worker writes build-fuzz/logs/<target>/fuzz-N.log; -timeout makes
  # a hang a finding.
  (cd "build-fuzz/logs/$t" &&
    "../../fuzz/${t}_fuzz" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="../../findings/$t/" \
      "../../corpus/$t" "../../../fuzz/corpus/$t" >/dev/null 2>&1) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

# Executions and time per target, summed over its workers.
status=0
printf '%-12s %8s %14s %10s %s\n' target workers executions seconds findings
for t in "${targets[@]}"; do
  execs=$(cat build-fuzz/logs/"$t"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
          awk '{s+=$1} END {print s+0}')
  time=$(cat build-fuzz/logs/"$t"/fuzz-*.log | sed -n 's/^stat::.*//;s/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' |
         awk 'BEGIN {m=0} {if ($1>m) m=$1} END {print m}')
  found=$(ls "build-fuzz/findings/$t" | wc -l)
  [ "$found" = 0 ] || status=1
  printf '%-12s %8s %14s %10s %s\n' "$t" "$workers" "$execs" "$time" "$found"
done
exit $status
