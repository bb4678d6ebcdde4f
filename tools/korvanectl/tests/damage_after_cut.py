#!/usr/bin/env python3
"""Leaves an HFS+ image as a cut could: marked not cleanly unmounted, with the
volume header's block marked free in the allocation bitmap.

    damage_after_cut.py IMAGE
"""
import struct
import sys

with open(sys.argv[1], "r+b") as f:
    f.seek(1024)
    header = bytearray(f.read(512))
    attributes = struct.unpack(">I", header[4:8])[0]
    block_size = struct.unpack(">I", header[40:44])[0]
    # The allocation file's fork starts at 112; its first extent at 128.
    bitmap_start = struct.unpack(">I", header[128:132])[0]
    header[4:8] = struct.pack(">I", attributes & ~0x100)  # the unmounted bit
    f.seek(1024)
    f.write(header)
    f.seek(bitmap_start * block_size)
    first = bytearray(f.read(1))
    first[0] &= 0x7F  # block 0
    f.seek(bitmap_start * block_size)
    f.write(first)
