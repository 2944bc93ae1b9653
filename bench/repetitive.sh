#!/usr/bin/env bash
# brindlex-make --classic on repetitive images, where every long match occurs in many
# places: a random 4 KiB block repeated, a copy of /usr/bin/diff repeated,
# zeros, and (for comparison) random bytes, each at 2, 8, 32 and 50 MB with
# five insertions of 100 bytes; the 4 KiB block also with one insertion at a
# quarter. Prints the patch size, wall time and peak memory (GNU time) with
# -j1 and with one thread per processor, and whether the two patches are
# the same file (they must be).
#
#   bench/repetitive.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
maker=$PWD/${1:-build}/bin/brindlex-make
[ -x "$maker" ] || { echo "no $maker; build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import random
r = random.Random(1)
blocks = {'block4k': r.randbytes(4096), 'diff': open('/usr/bin/diff', 'rb').read(), 'zeros': b'\0'}
for mb in (2, 8, 32, 50):
    size = mb * 1000000 if mb == 50 else mb << 20
    cases = {name: (b * (size // len(b) + 1))[:size] for name, b in blocks.items()}
    cases['random'] = r.randbytes(size)
    for name, old in cases.items():
        for tag, spots in (('5ins', [0.1, 0.3, 0.5, 0.7, 0.9]), ('1ins', [0.25])):
            if tag == '1ins' and name != 'block4k':
                continue
            new = bytearray(old)
            for f in spots:
                at = int(len(new) * f)
                new[at:at] = r.randbytes(100)
            open(f'{name}-{tag}-{mb}.old', 'wb').write(old)
            open(f'{name}-{tag}-{mb}.new', 'wb').write(new)
PY
printf '%-18s %4s %10s %8s %9s %10s %8s %9s %s\n' case MB 'bytes -j1' 's -j1' 'MiB -j1' 'bytes all' 's all' 'MiB all' same
for old in *.old; do
  base=${old%.old}
  row=()
  for j in -j1 ""; do
    /usr/bin/time -f '%e %M' -o t "$maker" -q -T --classic $j "$old" "$base.new" -o "p$j.bdf" 2>/dev/null
    read -r secs kb < t
    row+=("$(stat -c %s "p$j.bdf")" "$secs" "$((kb / 1024))")
  done
  same=no; cmp -s p-j1.bdf p.bdf && same=yes
  printf '%-18s %4s %10s %8s %9s %10s %8s %9s %s\n' "${base%-*}" "${base##*-}" "${row[@]}" "$same"
done | sort -k1,1 -k2,2n
