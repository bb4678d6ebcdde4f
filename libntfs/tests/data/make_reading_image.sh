#!/usr/bin/env bash
# Makes reading.img.zst and reading.manifest: a 24 MiB NTFS volume (512-byte
# sectors, 4 KiB clusters) made by mkntfs and filled by ntfs-3g's tools:
# resident and non-resident files, a sparse file, a file whose named streams need an attribute list, and
# 2500 long names in the root directory (an index of several levels).
# The manifest lists "path<TAB>stream<TAB>size<TAB>sha256" of what was copied
# in, computed from the host files. Needs ntfs-3g (no root, no mount).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/reading.img
truncate -s 24M "$img"
mkntfs -F -f -q -s 512 -c 4096 -L Reading "$img" >/dev/null 2>&1
manifest=$work/manifest

gen() { # size seed -> file
  python3 -c "import random,sys; r=random.Random($2); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range($1)))" > "$3"
}
put() { # host path stream
  if [ -n "$3" ]; then ntfscp -f -q -N "$3" "$img" "$1" "$2"; else ntfscp -f -q "$img" "$1" "$2"; fi
  printf '%s\t%s\t%s\t%s\n' "$2" "$3" "$(stat -c %s "$1")" "$(sha256sum "$1" | cut -d' ' -f1)" >> "$manifest"
}

: > "$work/empty"; put "$work/empty" /empty ""
gen 1 1 "$work/f"; put "$work/f" /tiny ""
printf 'hello, world' > "$work/f"; put "$work/f" /twelve ""
gen 600 2 "$work/f"; put "$work/f" /resident ""
gen 5000 3 "$work/f"; put "$work/f" /small.bin ""
gen 262144 4 "$work/f"; put "$work/f" /big.bin ""

# Sparse: 5000 bytes, then grown to 300000 with a hole after them.
gen 5000 5 "$work/f"; ntfscp -f -q "$img" "$work/f" /sparse.bin
ntfstruncate -f "$img" "$(ntfsinfo -F /sparse.bin "$img" | awk '/Dumping Inode/{print $3; exit}')" 0x80 "" 300000 >/dev/null 2>&1 || true
python3 - "$work/f" "$work/sparse" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(d + bytes(300000 - len(d)))
PY
printf '%s\t%s\t%s\t%s\n' /sparse.bin "" 300000 "$(sha256sum "$work/sparse" | cut -d' ' -f1)" >> "$manifest"

# Named streams: enough of them to move attributes into extension records.
gen 3000 8 "$work/f"; put "$work/f" /streams.bin ""
for i in $(seq 1 24); do gen $((100 + i * 37)) $((100 + i)) "$work/f"; put "$work/f" /streams.bin "s$i"; done

# Many long names in the root directory: several index levels.
printf 'x' > "$work/x"
for i in $(seq 1 2500); do
  ntfscp -f -q "$img" "$work/x" "/Name_$(printf %05d "$i")_with_a_rather_long_tail_for_index_depth.txt"
done
printf '%s\t%s\t%s\t%s\n' "/Name_00777_with_a_rather_long_tail_for_index_depth.txt" "" 1 "$(sha256sum "$work/x" | cut -d' ' -f1)" >> "$manifest"

ntfsfix -n "$img" >/dev/null
zstd -q -19 -f "$img" -o reading.img.zst
cp "$manifest" reading.manifest
