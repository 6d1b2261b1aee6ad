#!/usr/bin/env python3
"""Writes a generated source-like tree for the tree benchmarks.

    make_tree.py DIR FILES PER_FOLDER [SEED]

FILES files, PER_FOLDER to a folder, folders nested two levels deep (folders
of up to 50 subfolders), names a mix of 8.3 names and longer ones, contents
of text lines (most files a few KB, some tens of KB), the same for a seed.
"""
import os
import random
import sys


def main():
    root, files, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    words = [
        "static", "int", "return", "struct", "void", "if", "else", "for", "while", "const",
        "unsigned", "long", "char", "buffer", "length", "count", "index", "device", "driver",
        "error", "status", "value", "offset", "table", "entry", "lock", "page", "queue",
    ]
    folders = (files + per - 1) // per
    made = 0
    for f in range(folders):
        d = os.path.join(root, "part%02d" % (f // 50 % 100), "sub%04d" % f)
        os.makedirs(d, exist_ok=True)
        for i in range(min(per, files - made)):
            name = ("f%05d.c" % made) if made % 3 else ("long_file_name_%d.txt" % made)
            size = int(rng.expovariate(1 / 6000)) + 50
            lines = []
            total = 0
            while total < size:
                line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + ";\n"
                lines.append(line)
                total += len(line)
            with open(os.path.join(d, name), "w") as out:
                out.write("".join(lines))
            made += 1


if __name__ == "__main__":
    main()
