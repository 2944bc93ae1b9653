#!/usr/bin/env bash
# The main job on the bundled example: builds brindlex when needed, copies
# the example installation (examples/install) and its patch (update.bdf)
# into a temporary directory, applies the patch there, and compares the
# result with the new release in examples/expected. What a fresh Debian
# machine lacks is installed first (scripts/deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/deps.sh
brindlex_install_deps || exit 1
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja
fi
cmake --build build --target brindlex

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/install/* examples/update.bdf "$work"/
cd "$work"

echo "--- in $work, before:"
ls -l
echo "--- \$ brindlex update"
status=0
"$root/build/bin/brindlex" update || status=$?
echo "--- exit status $status; after:"
ls -l
for f in "$root"/examples/expected/*; do
  name=$(basename "$f")
  if cmp -s "$name" "$f"; then
    echo "$name: the new release, as in examples/expected/$name"
  else
    echo "$name: DIFFERS from examples/expected/$name"
    status=1
  fi
done
exit "$status"
