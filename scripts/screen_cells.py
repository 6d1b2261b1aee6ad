#!/usr/bin/env python3
"""The cells of an 80 x 25 screen in a tmux pane, as text and PC attributes.

Reads `tmux capture-pane -p -e -N` output on standard input and writes the
80 x 25 rectangle whose top-left cell is (TOP, LEFT) of the pane: 25 lines
of its characters (UTF-8), then 25 lines of its attributes, two hex digits
a cell (background in the high digit, foreground in the low one, as the PC
text modes keep them), taken back from the colours the terminal was sent.

Usage: screen_cells.py TOP LEFT < capture
"""
import re
import sys

# Terminal colour numbers (black red green yellow blue magenta cyan white)
# as PC colours (black blue green cyan red magenta brown grey).
PC_OF = [0, 4, 2, 6, 1, 5, 3, 7]
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def pc_colour(n):
    return PC_OF[n % 8] + (8 if n >= 8 else 0)


def main():
    top, left = int(sys.argv[1]), int(sys.argv[2])
    fg, bg, bold = 7, 0, False
    rows = []
    for line in sys.stdin.read().split("\n"):
        cells = []
        at = 0
        while at < len(line):
            m = SGR.match(line, at)
            if m:
                codes = [int(c) if c else 0 for c in m.group(1).split(";")]
                i = 0
                while i < len(codes):
                    c = codes[i]
                    if c == 0:
                        fg, bg, bold = 7, 0, False
                    elif c == 1:
                        bold = True
                    elif c == 22:
                        bold = False
                    elif 30 <= c <= 37:
                        fg = c - 30
                    elif 90 <= c <= 97:
                        fg = c - 90 + 8
                    elif c == 39:
                        fg = 7
                    elif 40 <= c <= 47:
                        bg = c - 40
                    elif 100 <= c <= 107:
                        bg = c - 100 + 8
                    elif c == 49:
                        bg = 0
                    elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                        if c == 38:
                            fg = codes[i + 2]
                        else:
                            bg = codes[i + 2]
                        i += 2
                    i += 1
                at = m.end()
                continue
            f = pc_colour(fg) | (8 if bold and fg < 8 else 0)
            cells.append((line[at], (pc_colour(bg) & 7) << 4 | f))
            at += 1
        rows.append(cells)
    text, attrs = [], []
    for r in range(top, top + 25):
        cells = rows[r] if r < len(rows) else []
        cut = cells[left:left + 80]
        cut += [(" ", 0x07)] * (80 - len(cut))
        text.append("".join(c for c, _ in cut))
        attrs.append("".join("%02X" % a for _, a in cut))
    sys.stdout.write("\n".join(text + attrs) + "\n")


main()
