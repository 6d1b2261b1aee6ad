#!/usr/bin/env bash
# End-to-end test of how mox meets a person's terminal, in detached tmux
# panes whose raw output (every byte mox writes, through pipe-pane) is kept:
#   1. progress: an add of a 30 MB squeezed file on an 80 x 25 pane (no row
#      under the screen) shows its progress on row 22, which the workers
#      leave blank, rising from below 100% to 100% frame by frame (the row
#      played from mox's bytes by term_row.py), and sets no title;
#   2. TERM=dumb: no screen and not one escape sequence, plain lines and a
#      progress line that ends at 100%;
#   3. colour: NO_COLOR, and --color=never, paint the screen without a
#      colour; --color=always paints it in colour although NO_COLOR is set;
#   4. names that exist: add and extract of 200 names that exist already,
#      with --existing=replace and --existing=skip, each end with at most one
#      beep, every name replaced or skipped.
#
# Usage: scripts/tmux_terminal_test.sh BIN_DIR
#   BIN_DIR   directory holding mox, mox1 and mox2 (e.g. build/release/bin)
# Exit status 0 when every check passed, 1 otherwise, 2 on bad usage, 77
# (skipped) when tmux or python3 is not installed.
set -u

if [[ $# -lt 1 || ! -x "$1/mox" ]]; then
    echo "usage: $0 BIN_DIR   (BIN_DIR must hold mox)" >&2
    exit 2
fi
BIN=$(cd "$1" && pwd)
if ! command -v tmux >/dev/null || ! command -v python3 >/dev/null; then
    echo "tmux or python3 is not installed: skipped" >&2
    exit 77
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mox-term.XXXXXX")
SOCKET="mox-term-$$"
export LC_ALL=C.UTF-8
trap 'tmux -L "$SOCKET" kill-server 2>/dev/null; [[ -n ${KEEP:-} ]] || rm -rf "$WORK"' EXIT

source "$(dirname "$0")/checks.sh"

# run_pane NAME DIR COLS ROWS [VAR=VALUE ...] -- ARGS...: runs `mox ARGS` in
# DIR in a new pane of COLS x ROWS with the variables set, once the pane's
# output is being kept in WORK/NAME.raw. mox's bytes stand between the lines
# START and EXIT=<status>.
run_pane() {
    local name=$1 dir=$2 cols=$3 rows=$4
    shift 4
    local vars=()
    while [[ $1 != -- ]]; do
        vars+=("$1")
        shift
    done
    shift
    local runner=$WORK/$name.sh
    {
        echo "cd '$dir' || exit 1"
        echo "while [ ! -e '$WORK/$name.go' ]; do sleep 0.02; done"
        echo "echo START"
        printf 'env'
        printf " '%s'" "${vars[@]}" "$BIN/mox" "$@"
        echo
        echo 'echo "EXIT=$?"'
        echo 'exec sleep 600'
    } >"$runner"
    tmux -L "$SOCKET" new-session -d -x "$cols" -y "$rows" -s "$name" "bash '$runner'"
    tmux -L "$SOCKET" pipe-pane -t "$name" -o "cat >>'$WORK/$name.raw'"
    touch "$WORK/$name.go"
}

# finished NAME STATUS: waits (up to 120 s) for the pane's exit line; true
# when mox ended with STATUS.
finished() {
    local name=$1 status=$2 tries=2400
    while ((tries-- > 0)); do
        if grep -aq 'EXIT=[0-9]' "$WORK/$name.raw" 2>/dev/null; then
            local got
            got=$(grep -ao 'EXIT=[0-9]*' "$WORK/$name.raw" | head -1)
            [[ $got == "EXIT=$status" ]] && return 0
            fail "$name: expected exit status $status, got $got"
            return 1
        fi
        sleep 0.05
    done
    fail "$name: mox did not finish"
    return 1
}

# What mox wrote in pane NAME: the bytes between START and EXIT=.
written() {
    perl -0777 -ne 'print $1 if /START\r\n(.*?)EXIT=/s' "$WORK/$1.raw"
}

# Counts of what matters in mox's bytes, one "key value" per line: esc (ESC
# bytes), bel (BEL bytes outside title strings), colour (renditions with a
# colour), titles (the percentages of "mox add: N%" titles, in order),
# done (1 when a title says "100% done"), plain (the percentages of
# "all N% " progress lines, in order, as a terminal without a screen gets
# them: each line whole).
survey() {
    written "$1" | perl -0777 -ne '
        my @titles = /\e\][02];mox add: (\d+)%[^\a]*\a/g;
        (my $untitled = $_) =~ s/\e\][02];[^\a]*\a//g;
        my $colour = 0;
        for my $params (/\e\[([0-9;]*)m/g) {
            for my $p (split /;/, $params, -1) {
                my $v = $p eq "" ? 0 : $p;
                $colour++ if ($v >= 30 && $v <= 49) || ($v >= 90 && $v <= 107);
            }
        }
        my @plain = /all (\d+)% /g;
        print "esc ", tr/\e//, "\n";
        print "bel ", ($untitled =~ tr/\a//), "\n";
        print "colour $colour\n";
        print "titles @titles\n";
        print "done ", (/\e\][02];mox add: 100% done\a/ ? 1 : 0), "\n";
        print "plain @plain\n";'
}
value() { grep "^$2 " <<<"$1" | cut -d' ' -f2-; }

# The percentages of the "all N%" progress on row ROW (0-based) of pane NAME,
# COLS wide, each frame in order, as the terminal showed them: curses writes
# only the cells that change, so the row is played from mox's bytes
# (term_row.py) rather than looked for in them. Fails where the bytes hold a
# sequence the reader does not follow.
row_percentages() {
    local frames
    frames=$(written "$1" | python3 "$(dirname "$0")/term_row.py" "$2" "$3") || return 1
    grep -o 'all [0-9]*%' <<<"$frames" | tr -dc '0-9\n' | tr '\n' ' ' | sed 's/ $//'
}

# rises "N N N ...": not falling, ends at 100, with a step under 100 before.
rises() {
    local prev=-1 under=0 n=0 v
    for v in $1; do
        ((v < prev)) && return 1
        ((v < 100)) && under=1
        prev=$v
        n=$((n + 1))
    done
    ((n >= 2 && prev == 100 && under == 1))
}

# --- the files ------------------------------------------------------------
mkdir -p "$WORK/big" "$WORK/dumb" "$WORK/small"
seq 1 4000000 >"$WORK/big/BIG.TXT"
cp "$WORK/big/BIG.TXT" "$WORK/dumb/BIG.TXT"
# Long enough (a few ticks of the view) for the screen to be painted.
for i in 1 2 3; do seq 1 $((i * 200000)) >"$WORK/small/F$i.DAT"; done
for d in nocolour never always; do cp -r "$WORK/small" "$WORK/$d"; done

# 200 names in an archive and on disk, for add and for extract.
NAMES=$WORK/names
mkdir -p "$NAMES/src"
for i in $(seq -w 1 200); do echo "first $i" >"$NAMES/src/N$i.TXT"; done
(cd "$NAMES/src" && "$BIN/mox" add --store -q N.ARC >/dev/null) || fail "preparing N.ARC"
for i in $(seq -w 1 200); do echo "second, longer $i" >"$NAMES/src/N$i.TXT"; done
for kind in add-replace add-skip; do
    mkdir -p "$WORK/$kind"
    cp "$NAMES/src"/* "$WORK/$kind"/
done
for kind in extract-replace extract-skip; do
    mkdir -p "$WORK/$kind/out"
    cp "$NAMES/src/N.ARC" "$WORK/$kind"/
    cp "$NAMES/src"/N*.TXT "$WORK/$kind/out"/
done

# --- the runs, side by side ----------------------------------------------
run_pane progress "$WORK/big" 80 25 -- add --squeeze B.ARC BIG.TXT
run_pane dumb "$WORK/dumb" 80 25 TERM=dumb -- add D.ARC
run_pane nocolour "$WORK/nocolour" 80 28 NO_COLOR=1 -- add C.ARC
run_pane never "$WORK/never" 80 28 -- add --color=never C.ARC
run_pane always "$WORK/always" 80 28 NO_COLOR=1 -- add --color=always C.ARC
run_pane add-replace "$WORK/add-replace" 80 28 -- add --existing=replace N.ARC
run_pane add-skip "$WORK/add-skip" 80 28 -- add --existing=skip N.ARC
run_pane extract-replace "$WORK/extract-replace" 80 28 -- extract --existing=replace -C out N.ARC
run_pane extract-skip "$WORK/extract-skip" 80 28 -- extract --existing=skip -C out N.ARC

# --- 1: progress on row 22 -------------------------------------------------
if finished progress 0; then
    s=$(survey progress)
    lines=$(row_percentages progress 22 80)
    if rises "$lines" && [[ $lines == *" 100" ]] && [[ -z $(value "$s" titles) ]]; then
        pass "progress: row 22 rises to 100% ($(wc -w <<<"$lines") frames), no title"
    else
        fail "progress: row 22 does not rise to 100%: '$lines' (titles '$(value "$s" titles)')"
    fi
    if tmux -L "$SOCKET" capture-pane -p -t progress | grep -q '^added BIG.TXT (squeezed, 30888896 -> '; then
        pass "progress: the report after the screen"
    else
        fail "progress: no report"
        tmux -L "$SOCKET" capture-pane -p -t progress
    fi
fi

# --- 2: TERM=dumb ---------------------------------------------------------
if finished dumb 0; then
    s=$(survey dumb)
    if [[ $(value "$s" esc) == 0 ]]; then
        pass "dumb: not one escape sequence"
    else
        fail "dumb: $(value "$s" esc) escape bytes"
        written dumb | od -c | head -20
    fi
    if written dumb | tr '\r' '\n' | grep -aq '^added BIG.TXT (squeezed, 30888896 -> ' &&
        written dumb | tr '\r' '\n' | grep -aq '^1 file added$'; then
        pass "dumb: plain lines, then the summary"
    else
        fail "dumb: no plain lines"
        written dumb | tr '\r' '\n'
    fi
    if rises "$(value "$s" plain)"; then
        pass "dumb: the progress line rises to 100%"
    else
        fail "dumb: progress line percentages '$(value "$s" plain)'"
    fi
fi

# --- 3: colour --------------------------------------------------------------
for name in nocolour never always; do
    finished "$name" 0 || continue
    s=$(survey "$name")
    colour=$(value "$s" colour)
    if [[ $name == always ]]; then
        [[ $colour -gt 0 ]] && pass "$name: the screen in colour" || fail "$name: no colour"
    else
        [[ $colour == 0 ]] && pass "$name: no colour" || fail "$name: $colour coloured renditions"
    fi
    if [[ $(value "$s" esc) -gt 0 ]] && written "$name" | grep -aq 'Squeezing'; then
        pass "$name: the screen was painted"
    else
        fail "$name: no screen"
    fi
done

# --- 4: names that exist ----------------------------------------------------
entries() { "$BIN/mox" list "$1" 2>/dev/null | grep -Ec '^N[0-9]+\.TXT +stored +'"$2"' '; }
for name in add-replace add-skip extract-replace extract-skip; do
    case $name in
        *-replace) status=0 ;;
        *) status=1 ;;
    esac
    finished "$name" "$status" || continue
    bel=$(value "$(survey "$name")" bel)
    if [[ $bel -le 1 ]]; then
        pass "$name: $bel beep(s)"
    else
        fail "$name: $bel beeps"
    fi
done
dir=$WORK/add-replace
if [[ $(entries "$dir/N.ARC" 19) -eq 200 ]]; then
    pass "add-replace: 200 entries replaced"
else
    fail "add-replace: $(entries "$dir/N.ARC" 19) of 200 entries replaced"
fi
dir=$WORK/add-skip
if [[ $(entries "$dir/N.ARC" 10) -eq 200 ]] &&
    tmux -L "$SOCKET" capture-pane -p -t add-skip | grep -q '^0 files added, 200 not added$'; then
    pass "add-skip: 200 names skipped, each said"
else
    fail "add-skip: not as expected"
    tmux -L "$SOCKET" capture-pane -p -t add-skip
fi
dir=$WORK/extract-replace/out
if [[ $(cat "$dir"/N*.TXT | grep -c '^first') -eq 200 ]]; then
    pass "extract-replace: 200 files replaced"
else
    fail "extract-replace: $(cat "$dir"/N*.TXT | grep -c '^first') of 200 files replaced"
fi
dir=$WORK/extract-skip/out
if [[ $(cat "$dir"/N*.TXT | grep -c '^second') -eq 200 ]] &&
    tmux -L "$SOCKET" capture-pane -p -t extract-skip | grep -q '^0 files extracted, 200 skipped$'; then
    pass "extract-skip: 200 files kept"
else
    fail "extract-skip: not as expected"
    tmux -L "$SOCKET" capture-pane -p -t extract-skip
fi

checks_end terminal
