#!/usr/bin/env python3
"""Reads every file of an HFS+ image with two independent readers and
compares each file's SHA-256 and each link's target with a manifest.

  check_hfs_image.py IMAGE MANIFEST

sleuthkit reads each catalog record by its number (istat for the path,
icat for the bytes): its recursive listing (fls -r) gives up on volumes
whose hard links carry inode numbers that are not catalog record numbers,
as the sample images' do. 7-Zip extracts the whole volume. Neither follows
a hard link to its inode file, so a hard link counts as read when the
reader finds its bytes in the private folder's inode files. Every file and
link must be read as the manifest has it by both. Prints what each reader
found; exits 1 when the image fails."""
import concurrent.futures
import hashlib
import os
import subprocess
import sys
import tempfile

# Files of the private hard-link folder are listed under this prefix: a hard
# link's bytes are those of its inode file there.
PRIVATE = "private:"


def manifest_entries(path):
    entries = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            kind, name, size, sha, extra = line.rstrip("\n").split("\t")
            if kind in ("F", "L"):
                entries[name] = (kind, size, sha, extra)
    return entries


def sleuthkit_record(image, cnid):
    r = subprocess.run(["istat", image, str(cnid)], capture_output=True, text=True)
    fields = {}
    for line in r.stdout.splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            fields.setdefault(key, value.strip())
    path, mode = fields.get("File Path", ""), fields.get("Mode", "")
    if r.returncode != 0 or not path:
        return None
    # The mode's first letter: "r" a regular file, "l" a symbolic link.
    if mode[:1] not in ("r", "l"):
        return (path, None)
    data = subprocess.run(["icat", image, str(cnid)], capture_output=True).stdout
    if "Private Data" in path:
        path = PRIVATE + path
    if mode.startswith("r"):
        return (path, ("F", hashlib.sha256(data).hexdigest()))
    return (path, ("L", data.decode("utf-8", "replace")))


def sleuthkit(image):
    """path -> ("F", sha256) or ("L", target), by catalog record number:
    numbers from 16 on, until a run of 64 is free."""
    found, first = {}, 16
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        while True:
            batch = list(pool.map(lambda c: sleuthkit_record(image, c), range(first, first + 64)))
            first += 64
            if not any(batch):
                return found
            for record in batch:
                if record and record[1]:
                    found[record[0]] = record[1]


def sevenzip(image):
    found = {}
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["7zz", "x", "-y", "-snl", "-o" + out, image], capture_output=True)
        tops = [d for d in os.listdir(out) if os.path.isdir(os.path.join(out, d))]
        if len(tops) != 1:
            return found
        root = os.path.join(out, tops[0])
        for folder, dirs, files in os.walk(root):
            for name in files:
                full = os.path.join(folder, name)
                path = "/" + os.path.relpath(full, root)
                if path.startswith("/[HFS+ Private Data]"):
                    path = PRIVATE + path
                if os.path.islink(full):
                    target = os.readlink(full)
                    # 7-Zip roots absolute targets in its output folder.
                    if target.startswith(out + "/" + tops[0]):
                        target = target[len(out) + len(tops[0]) + 1:]
                    elif target.startswith(out):
                        target = target[len(out):]
                    found[path] = ("L", target)
                else:
                    with open(full, "rb") as f:
                        found[path] = ("F", hashlib.sha256(f.read()).hexdigest())
    return found


def findings(reader, entries):
    """What the reader gets wrong, one line each, and the paths it confirms."""
    wrong, right = set(), set()
    inodes = {value for path, value in reader.items() if path.startswith(PRIVATE)}
    for path, (kind, size, sha, extra) in entries.items():
        want = ("F", sha) if kind == "F" else ("L", extra)
        got = reader.get(path)
        if got == want or (kind == "F" and extra != "1" and want in inodes):
            right.add(path)
        else:
            wrong.add(f"{path}: {'missing' if got is None else 'differs'}")
    return wrong, right


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    image, manifest = sys.argv[1:]
    entries = manifest_entries(manifest)
    failed = False
    for name, read in (("sleuthkit", sleuthkit), ("7zz", sevenzip)):
        wrong, right = findings(read(image), entries)
        print(f"{name}: {len(right)} of {len(entries)} files and links as in the manifest")
        for line in sorted(wrong):
            print(f"  {name}: {line}")
        failed = failed or bool(wrong)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
