#!/usr/bin/env python3
"""One row of a terminal as it stood each time the cursor left it.

Reads the raw bytes a program wrote to a terminal (what tmux pipe-pane
keeps) on standard input, plays them on a terminal of COLS columns, and
writes the text of row ROW (0-based) once each time the cursor moves off
that row after writing on it, and once at the end: one line each. A curses
program updates a row in one visit, so what the row holds when the cursor
leaves it is what the terminal showed for that frame; the bytes of a single
update may leave partial text in between (curses writes only the cells that
changed, and may insert or delete cells), which is never sampled.

Only the alternate screen is played: reading stops where the program leaves
it (ESC [ ? 1049 l). A sequence that would change the row in a way this
reader does not follow (scrolling, lines inserted or deleted) ends it with
status 1 and says which, rather than give a row that was never shown.

Usage: term_row.py ROW COLS < raw
"""
import re
import sys

TOKEN = re.compile(
    rb"\x1b\[([0-9;?>=<!]*)([ -/]*)([@-~])"  # control sequence
    rb"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # operating system command (title)
    rb"|\x1b[()*+-./].|\x1b[^\[\]]"  # charsets, keypad modes, save/restore
    rb"|[\x00-\x1f\x7f]"  # control characters
    rb"|[\xc0-\xff][\x80-\xbf]*|[\x20-\x7e]|[\x80-\xbf]",  # one cell's character
    re.S,
)


class Row:
    def __init__(self, row, cols):
        self.target = row
        self.cols = cols
        self.cells = [" "] * cols
        self.row = 0
        self.col = 0
        self.saved = (0, 0)
        self.insert = False
        self.last = " "
        self.touched = False
        self.frames = []

    def move(self, row, col):
        if self.row == self.target and row != self.target and self.touched:
            self.sample()
        self.row = max(row, 0)
        self.col = min(max(col, 0), self.cols - 1)

    def sample(self):
        self.frames.append("".join(self.cells).rstrip())
        self.touched = False

    def erase(self, first, end):
        if self.row == self.target:
            self.erase_row(first, end)

    def erase_row(self, first, end):
        for i in range(max(first, 0), min(end, self.cols)):
            self.cells[i] = " "
        self.touched = True

    def put(self, ch):
        if self.col >= self.cols:  # the pending wrap of the last column
            self.move(self.row + 1, 0)
        if self.row == self.target:
            if self.insert:
                self.cells.insert(self.col, ch)
                del self.cells[self.cols :]
            else:
                self.cells[self.col] = ch
            self.touched = True
        self.col += 1
        self.last = ch


def play(data, target, cols):
    t = Row(target, cols)
    for m in TOKEN.finditer(data):
        tok = m.group(0)
        if m.group(3) is not None:
            params, inter, final = m.group(1).decode(), m.group(2), chr(m.group(3)[0])
            private = params.startswith("?")
            nums = [int(p) if p.isdigit() else 0 for p in params.lstrip("?>=<!").split(";")]
            n = nums[0] if nums[0] > 0 else 1
            if private and final == "l" and 1049 in nums:
                break
            if inter or private or final in "mtnqpc":
                continue
            if final in "Hf":
                col = nums[1] if len(nums) > 1 and nums[1] > 0 else 1
                t.move(n - 1, col - 1)
            elif final == "d":
                t.move(n - 1, t.col)
            elif final in "G`":
                t.move(t.row, n - 1)
            elif final == "A":
                t.move(t.row - n, t.col)
            elif final in "Be":
                t.move(t.row + n, t.col)
            elif final in "Ca":
                t.move(t.row, t.col + n)
            elif final == "D":
                t.move(t.row, t.col - n)
            elif final == "K":
                t.erase(*({0: (t.col, cols), 1: (0, t.col + 1)}.get(nums[0], (0, cols))))
            elif final == "J":
                mode = nums[0]
                if mode >= 2 or mode == 0 and t.row < t.target or mode == 1 and t.row > t.target:
                    t.erase_row(0, cols)
                elif t.row == t.target:
                    t.erase(*({0: (t.col, cols), 1: (0, t.col + 1)}[mode]))
            elif final == "X":
                t.erase(t.col, t.col + n)
            elif final == "@":
                if t.row == t.target:
                    t.cells[t.col : t.col] = [" "] * n
                    del t.cells[cols:]
                    t.touched = True
            elif final == "P":
                if t.row == t.target:
                    del t.cells[t.col : t.col + n]
                    t.cells += [" "] * (cols - len(t.cells))
                    t.touched = True
            elif final == "b":
                for _ in range(n):
                    t.put(t.last)
            elif final in "hl":
                if 4 in nums:
                    t.insert = final == "h"
            elif final == "r":
                t.move(0, 0)
            else:
                sys.exit("term_row: unknown sequence ESC [ %s%s" % (params, final))
        elif tok[0] == 0x1B:
            if tok in (b"\x1b7",):
                t.saved = (t.row, t.col)
            elif tok == b"\x1b8":
                t.move(*t.saved)
            elif tok in (b"\x1bD", b"\x1bE", b"\x1bM", b"\x1bc"):
                sys.exit("term_row: unknown sequence %r" % tok)
        elif len(tok) == 1 and (tok[0] < 0x20 or tok[0] == 0x7F):
            c = tok[0]
            if c == 0x0D:
                t.move(t.row, 0)
            elif c == 0x0A:
                t.move(t.row + 1, t.col)
            elif c == 0x08:
                t.move(t.row, t.col - 1)
            elif c == 0x09:
                t.move(t.row, (t.col // 8 + 1) * 8)
        elif tok[0] >= 0xC0 or tok[0] < 0x80:
            t.put(tok.decode("utf-8", "replace"))
    if t.touched:
        t.sample()
    return t.frames


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: term_row.py ROW COLS < raw")
    frames = play(sys.stdin.buffer.read(), int(sys.argv[1]), int(sys.argv[2]))
    for text in frames:
        print(text)


if __name__ == "__main__":
    main()
