#!/usr/bin/env bash
# The whole-package tree patches of bench/README.md in one run: fetches each
# npm release pair with `npm pack` into bench/cache/ (never committed) and
# runs bench/trees.sh over their package directories.
#
#   bench/tree-pairs.sh [BUILD_DIR]
#
# BUILD_DIR holds bin/brindlex-make and bin/brindlex (default: build-bench,
# built here as bench/compare.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=$root/bench/cache
build=${1:-}
if [ -z "$build" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_TESTS=OFF >/dev/null
  cmake --build build-bench >/dev/null
  build=$root/build-bench
fi
need=()
for tool in bsdiff xz zstd; do command -v $tool >/dev/null || need+=($tool); done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} from Debian" >&2
  apt-get update -qq && apt-get install -y -qq "${need[@]/xz/xz-utils}" >/dev/null
fi
command -v npm >/dev/null || { echo "npm is needed to fetch the release pairs" >&2; exit 1; }

# package|old version|new version
pairs=(
  "prettier|3.3.2|3.3.3"
  "typescript|5.5.4|5.6.2"
  "@esbuild/linux-x64|0.23.0|0.24.0"
  "@esbuild/linux-x64|0.24.0|0.24.1"
  "eslint|9.9.0|9.10.0"
  "lodash|4.17.20|4.17.21"
  "rxjs|7.8.0|7.8.1"
  "@babel/core|7.24.0|7.25.2"
  "three|0.165.0|0.166.0"
  "vite|5.4.10|5.4.11"
)

source bench/npm-fetch.sh

args=()
for p in "${pairs[@]}"; do
  IFS='|' read -r pkg v_old v_new <<<"$p"
  args+=("$(npm_fetch "$pkg" "$v_old")/package" "$(npm_fetch "$pkg" "$v_new")/package")
done
bash bench/trees.sh "$build" "${args[@]}"
