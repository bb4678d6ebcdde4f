#!/usr/bin/env bash
# Makes base.img.zst, the 2 MiB volume the open fuzzer mutates: mkntfs
# (512-byte sectors, 1 KiB clusters) with a resident file, a non-resident
# file with a named stream, and a sparse file. Needs ntfs-3g and zstd.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/base.img
truncate -s 2M "$img"
mkntfs -F -f -q -s 512 -c 1024 -L Fuzz "$img" >/dev/null 2>&1
printf 'small' > "$work/a"; ntfscp -f -q "$img" "$work/a" /a.txt
head -c 9000 /dev/zero | tr '\0' 'q' > "$work/b"; ntfscp -f -q "$img" "$work/b" /b.bin
ntfscp -f -q -N side "$img" "$work/a" /b.bin
ntfscp -f -q "$img" "$work/b" /c.bin
ntfstruncate -f "$img" 66 0x80 "" 60000 >/dev/null 2>&1
zstd -q -19 -f "$img" -o base.img.zst
