#!/usr/bin/env bash
# Makes windows-ntfs.img.zst: a 4 MiB NTFS volume (512-byte sectors, 4 KiB
# clusters) laid out like a Windows system volume, with the folders the boot
# fix-ups walk. Names are stored in mixed case so lookups must fold case.
#   /Boot/bcd                             20 KiB, non-resident
#   /WINDOWS/system32/config/SYSTEM       24 KiB, non-resident
#   /boot.ini                             small, resident
#   /Boot/bcd:side                        a named stream beside the data
#   /Only-streams                         a file with a named stream only
# Folders need a real file-system driver, so the volume is mounted through
# FUSE with ntfs-3g. Needs ntfs-3g, fuse and zstd.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
cleanup() { fusermount -u "$work/m" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
img=$work/windows.img
truncate -s 4M "$img"
mkntfs -F -f -q -s 512 -c 4096 -L "Windows XP" "$img" >/dev/null 2>&1
mkdir "$work/m"
ntfs-3g -o streams_interface=windows "$img" "$work/m"
mkdir -p "$work/m/Boot" "$work/m/WINDOWS/system32/config"
head -c 20480 /dev/zero | tr '\0' 'b' > "$work/m/Boot/bcd"
head -c 24576 /dev/zero | tr '\0' 's' > "$work/m/WINDOWS/system32/config/SYSTEM"
printf '[boot loader]\r\ntimeout=30\r\n' > "$work/m/boot.ini"
printf 'side' > "$work/m/Boot/bcd:side"
: > "$work/m/Only-streams"
printf 'named only' > "$work/m/Only-streams:alt"
fusermount -u "$work/m"
zstd -q -19 -f "$img" -o windows-ntfs.img.zst
