#!/usr/bin/env bash
# Tree patches of whole package directories beside the peers, in one run:
#   bench/trees.sh [BUILD_DIR] OLDDIR NEWDIR [OLDDIR NEWDIR]...
# For each pair it makes a tree patch with brindlex-make, applies it in a
# copy of the old tree and compares the result with the new tree (diff -r
# and every file's permission bits), and sets its size beside
#   zstd --patch-from -19 --long of the new tree's tar against the old's, and
#   the sum of bsdiff patches of the changed files plus xz -9 of the new ones.
# Prints a Markdown table.
set -euo pipefail
build=build
if [ $# -gt 0 ] && [ -x "$1/bin/brindlex-make" ]; then build=$1; shift; fi
make_bin=$(realpath "$build/bin/brindlex-make")
apply_bin=$(realpath "$build/bin/brindlex")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "| pair | files changed / new / removed | brindlex tree patch | zstd --patch-from -19 --long (tar) | bsdiff + xz -9 | ratio to zstd | ratio to bsdiff + xz | applied tree equal |"
echo "|---|---:|---:|---:|---:|---:|---:|---|"
while [ $# -ge 2 ]; do
  old=$(realpath "$1") new=$(realpath "$2"); shift 2
  rm -rf "$work"/*
  "$make_bin" -q "$old" "$new" -o "$work/p.bdf"
  ours=$(stat -c %s "$work/p.bdf")

  tar --sort=name --mtime=@0 --owner=0 --group=0 -C "$old" -cf "$work/old.tar" .
  tar --sort=name --mtime=@0 --owner=0 --group=0 -C "$new" -cf "$work/new.tar" .
  zstd -q -19 --long=31 --patch-from="$work/old.tar" "$work/new.tar" -o "$work/z.zst"
  zst=$(stat -c %s "$work/z.zst")

  peers=0 changed=0 created=0 removed=0
  while IFS= read -r rel; do
    if [ -f "$old/$rel" ]; then
      if ! cmp -s "$old/$rel" "$new/$rel"; then
        bsdiff "$old/$rel" "$new/$rel" "$work/one.bsdiff"
        peers=$((peers + $(stat -c %s "$work/one.bsdiff")))
        changed=$((changed + 1))
      fi
    else
      xz -9 -c "$new/$rel" > "$work/one.xz"
      peers=$((peers + $(stat -c %s "$work/one.xz")))
      created=$((created + 1))
    fi
  done < <(cd "$new" && find . -type f | sed 's|^\./||' | sort)
  removed=$(cd "$old" && find . -type f | sed 's|^\./||' | while IFS= read -r rel; do
    [ -e "$new/$rel" ] || echo x; done | wc -l)

  cp -a "$old" "$work/run"
  (cd "$work/run" && "$apply_bin" "$work/p.bdf" >/dev/null 2>&1)
  equal=no
  if diff -r "$work/run" "$new" >/dev/null &&
     [ "$(cd "$work/run" && find . -printf '%P %m\n' | sort)" = "$(cd "$new" && find . -printf '%P %m\n' | sort)" ]; then
    equal=yes
  fi
  printf '| %s → %s | %d / %d / %d | %d | %d | %d | %.2f | %.2f | %s |\n' \
    "$(basename "$(dirname "$old")")" "$(basename "$(dirname "$new")")" "$changed" "$created" \
    "$removed" "$ours" "$zst" "$peers" "$(echo "$ours / $zst" | bc -l)" \
    "$(echo "$ours / $peers" | bc -l)" "$equal"
done
