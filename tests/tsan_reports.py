#!/usr/bin/env python3
"""Fails when ThreadSanitizer wrote any report into the folder given, and
prints each one. Run after every test of the ThreadSanitizer tree."""

import pathlib
import sys


def main(folder):
    reports = sorted(p for p in pathlib.Path(folder).glob("report*") if p.is_file())
    for path in reports:
        print(f"==== {path.name}")
        print(path.read_text(encoding="utf-8", errors="replace"))
    if reports:
        print(f"ThreadSanitizer: {len(reports)} report file(s) in {folder}")
        return 1
    print("ThreadSanitizer: no reports")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
