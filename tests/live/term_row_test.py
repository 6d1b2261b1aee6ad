#!/usr/bin/env python3
"""Checks scripts/term_row.py, the reader of one terminal row frame by frame
that the terminal test reads the progress row with: a table of raw byte
strings as curses writes them, and the rows a terminal showed.

Usage: term_row_test.py SCRIPTS_DIR
"""
import subprocess
import sys

ROW_23 = b"\x1b[23;1H"  # row 22, 0-based
CASES = [
    # curses rewrites only the cells that changed: "35%" becomes "100%" with
    # the cursor moved past "all ", so the bytes never hold "all 100% ".
    ("only the changed cells",
     ROW_23 + b"all 35% 1/2\x1b[H" + b"\x1b[23;5H100% 2/2\x1b[H",
     ["all 35% 1/2", "all 100% 2/2"]),
    # A row rewritten in several steps is read once, when the cursor leaves.
    ("one frame in steps",
     ROW_23 + b"all 35%\x1b[23;5H1\x1b[23;6H00%\x1b[24;1Hstatus",
     ["all 100%"]),
    ("insert mode and inserted cells",
     ROW_23 + b"abcd\r\x1b[4hX\x1b[4l\x1b[2CY\x1b[2@\x1b[1P\x1b[H",
     ["XabY d"]),
    ("erased to the end of the row and repeated",
     ROW_23 + b"all 99% 12345\x1b[23;9H\x1b[K7\x1b[2b\n",
     ["all 99% 777"]),
    ("row positioned by line and column",
     b"\x1b[23d\x1b[3Gxy\x1b[1;1H\x1b[23d\x1b[1Gz\x1b[24d", ["  xy", "z xy"]),
    ("the wrap of the last column",
     b"\x1b[22;79Habcd\x1b[H", ["cd"]),
    ("rows that are not the row",
     b"\x1b[22;1Hone\x1b[24;1Htwo\x1b[H", []),
    ("the end of the alternate screen",
     ROW_23 + b"all 50%\x1b[H\x1b[?1049l" + ROW_23 + b"after", ["all 50%"]),
    ("the last frame, the cursor still on the row",
     ROW_23 + b"all 10%\x1b[H" + ROW_23 + b"all 100%", ["all 10%", "all 100%"]),
]


def run(scripts, data):
    return subprocess.run([sys.executable, scripts + "/term_row.py", "22", "80"], input=data,
                          capture_output=True)


def main():
    scripts = sys.argv[1]
    failures = 0
    for name, data, rows in CASES:
        got = run(scripts, data)
        lines = got.stdout.decode().splitlines()
        if got.returncode != 0 or lines != rows:
            print("FAIL: %s: status %d, rows %r, expected %r %s" %
                  (name, got.returncode, lines, rows, got.stderr.decode()))
            failures += 1
        else:
            print("ok: %s" % name)
    # A sequence that moves the row's text in a way the reader does not
    # follow (lines inserted) ends it with status 1, naming the sequence.
    got = run(scripts, ROW_23 + b"all 1%\x1b[2L\x1b[H")
    if got.returncode == 1 and b"ESC [ 2L" in got.stderr:
        print("ok: a sequence not followed is said")
    else:
        print("FAIL: a sequence not followed: status %d, %r" % (got.returncode, got.stderr))
        failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
