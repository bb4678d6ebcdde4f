#!/usr/bin/env python3
"""Bytes a run wrote, as the anchors count them: the 4 KiB blocks in which two
images of the same size differ, times 4096.

    changed_bytes.py BEFORE AFTER
"""
import sys

BLOCK = 4096
STEP = 256 * BLOCK


def main(before_path, after_path):
    changed = 0
    with open(before_path, "rb") as before, open(after_path, "rb") as after:
        while True:
            a = before.read(STEP)
            b = after.read(STEP)
            if not a and not b:
                break
            if a == b:
                continue
            for at in range(0, max(len(a), len(b)), BLOCK):
                if a[at:at + BLOCK] != b[at:at + BLOCK]:
                    changed += BLOCK
    print(changed)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: changed_bytes.py BEFORE AFTER")
    main(sys.argv[1], sys.argv[2])
