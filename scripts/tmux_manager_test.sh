#!/usr/bin/env bash
# End-to-end test of the manager (`mox` alone on a terminal) in detached tmux
# panes, each screen taken as cells (text and PC attributes, through
# screen_cells.py) and compared with its golden screen in tests/manager/golden:
#   1. at 80 x 25: open, move, tag (Space, + pattern), add into a new archive,
#      the archive's list, extract into a folder, delete after the question,
#      test; the archive and the folder checked after each job;
#   2. the worker's first screen over the list, at 80 x 25 and centred on
#      100 x 30: the worker paints its panel on the manager's screen, cell for
#      cell in the list's place, everything else left as the manager drew it;
#   3. every way out: Esc, F10, Ctrl-C on the lists, Ctrl-C at a worker's
#      question, SIGTERM, SIGHUP, and the terminal closed: `stty -a` the
#      same before and after, no process left; NO_COLOR sends no colour; a
#      small terminal and no terminal refused in one line.
#
# Usage: scripts/tmux_manager_test.sh BIN_DIR
#   MOX_GOLDEN_UPDATE=1 writes the golden screens anew instead of comparing.
# Exit status 0 when every check passed, 1 otherwise, 2 on bad usage, 77
# (skipped) when tmux or python3 is not installed.
set -u

if [[ $# -lt 1 || ! -x "$1/mox" ]]; then
    echo "usage: $0 BIN_DIR   (BIN_DIR must hold mox)" >&2
    exit 2
fi
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
GOLDEN="$HERE/../tests/manager/golden"
for tool in tmux python3; do
    if ! command -v $tool >/dev/null; then
        echo "$tool is not installed: skipped" >&2
        exit 77
    fi
done
# Under /tmp, whatever TMPDIR says: the worker's status line shows the
# folder only while its path is shorter than 53, and the goldens hold it.
WORK=$(mktemp -d /tmp/mox-mgr.XXXXXX)
WORK=$(cd "$WORK" && pwd)
SOCKET="mox-mgr-$$"
export LC_ALL=C.UTF-8 TZ=UTC
unset NO_COLOR
trap 'tmux -L "$SOCKET" kill-server 2>/dev/null; rm -rf "$WORK"' EXIT

source "$HERE/checks.sh"

capture() { tmux -L "$SOCKET" capture-pane -p -e -N -t "$1"; }
plain() { tmux -L "$SOCKET" capture-pane -p -t "$1"; }

# wait_for PANE PATTERN [SECONDS]: true once the pane shows PATTERN.
wait_for() {
    local pane=$1 pattern=$2 tries=$((${3:-20} * 20))
    while ((tries-- > 0)); do
        plain "$pane" | grep -Eq -- "$pattern" && return 0
        sleep 0.05
    done
    return 1
}

# keys PANE KEY...: each key sent on its own, as a person types.
keys() {
    local pane=$1
    shift
    for k in "$@"; do
        tmux -L "$SOCKET" send-keys -t "$pane" "$k"
        sleep 0.05
    done
}

# settle PANE: waits until the pane's screen stays the same for 0.2 s.
settle() {
    local last now tries=100
    last=$(capture "$1")
    while ((tries-- > 0)); do
        sleep 0.2
        now=$(capture "$1")
        [[ $now == "$last" ]] && return 0
        last=$now
    done
}

# cells PANE TOP LEFT: the 80 x 25 screen at (TOP, LEFT) of the pane as
# cells, with what differs from machine to machine in its text put as words:
# the scratch folder's path and the free space.
cells() {
    capture "$1" | python3 "$HERE/screen_cells.py" "$2" "$3" |
        perl -pe 'BEGIN { $w = shift; ($d = "C:$w") =~ s#/#\\#g }
                  if ($. <= 25) { s/\Q$w\E/WORK/g; s/\Q$d\E/WORK/g; s/[0-9,]+ KB free/N KB free/ }' "$WORK"
}
# raw_cells PANE TOP LEFT: the same, nothing put as words.
raw_cells() { capture "$1" | python3 "$HERE/screen_cells.py" "$2" "$3"; }

# golden PANE NAME [TOP LEFT]: the screen is the golden screen NAME.
golden() {
    local pane=$1 name=$2 top=${3:-0} left=${4:-0} file="$GOLDEN/$2.screen"
    settle "$pane"
    cells "$pane" "$top" "$left" >"$WORK/$name.screen"
    if [[ -n ${MOX_GOLDEN_UPDATE:-} ]]; then
        mkdir -p "$GOLDEN"
        cp "$WORK/$name.screen" "$file"
        pass "$name: golden screen written"
    elif diff -u "$file" "$WORK/$name.screen" >"$WORK/$name.diff"; then
        pass "$name: the screen is the golden one, text and attributes"
    else
        fail "$name: the screen differs from $file"
        cat "$WORK/$name.diff"
    fi
}

# start_pane NAME DIR COLS ROWS ARGS...: `mox ARGS` in DIR in a new pane,
# with `stty -a` kept before and after it in WORK/NAME.before and .after
# (and the variables of PANE_ENV set for mox).
start_pane() {
    local name=$1 dir=$2 cols=$3 rows=$4
    shift 4
    local runner="$WORK/$name.sh"
    {
        echo "cd '$dir' || exit 1"
        echo "stty -a >'$WORK/$name.before'"
        [[ -z ${PANE_ENV:-} ]] || printf 'env %s ' "$PANE_ENV"
        printf "'%s/mox'" "$BIN"
        (($# == 0)) || printf " '%s'" "$@"
        echo
        echo 'status=$?'
        echo "stty -a >'$WORK/$name.after'"
        echo 'echo "EXIT=$status"'
        echo 'exec sleep 600'
    } >"$runner"
    tmux -L "$SOCKET" new-session -d -x "$cols" -y "$rows" -s "$name" "bash '$runner'"
}

# ended PANE STATUS: mox ended with STATUS and left the terminal's modes as
# they were.
ended() {
    local pane=$1 status=$2
    if ! wait_for "$pane" '^EXIT=[0-9]+$' 20; then
        fail "$pane: mox did not end"
        plain "$pane"
        return
    fi
    local got
    got=$(plain "$pane" | grep -Eo '^EXIT=[0-9]+$')
    [[ $got == "EXIT=$status" ]] && pass "$pane: exit status $status" ||
        fail "$pane: expected exit status $status, got $got"
    if cmp -s "$WORK/$pane.before" "$WORK/$pane.after"; then
        pass "$pane: stty -a the same before and after"
    else
        fail "$pane: the terminal's modes changed"
        diff "$WORK/$pane.before" "$WORK/$pane.after"
    fi
}

names() { "$BIN/mox" list "$1" 2>/dev/null | awk '$2 == "stored" || $2 == "squeezed" {print $1}' | tr '\n' ' '; }

# The folder: the same names, sizes and dates on every machine.
make_folder() {
    local dir=$1
    mkdir -p "$dir/SUB"
    seq 1 900 >"$dir/A.TXT"
    seq 1 20 >"$dir/B.TXT"
    seq 1000 1400 >"$dir/C.DAT"
    printf 'binary\0\1\2' >"$dir/D.DAT"
    echo "an archive of old" >"$dir/OLD.ARK"
    touch -d "2026-12-22 10:31:12" "$dir"/*.* "$dir/SUB"
}

# --- 1: the lists and the jobs at 80 x 25 --------------------------------
F="$WORK/main"
make_folder "$F"
start_pane main "$F" 80 25
if wait_for main '^ Folder: '; then
    golden main open
    keys main Right Right Down
    wait_for main ' 7 of 7 ' || fail "main: the cursor did not reach OLD.ARK"
    golden main moved
    keys main Home Right Right Right Space + '*' . D A T Enter
    wait_for main '3 tagged, 2,065 bytes' || fail "main: not tagged"
    golden main tagged
    keys main a
    wait_for main 'New archive: _' || fail "main: A without an archive asks for one"
    keys main T . A R C Enter
    wait_for main 'mox add: done' || fail "main: the add did not report"
    golden main added
    [[ $(names "$F/T.ARC") == "B.TXT C.DAT D.DAT " ]] && pass "main: the tagged files added" ||
        fail "main: the archive holds: $(names "$F/T.ARC")"
    keys main Escape Tab
    wait_for main '^ Archive: ' || fail "main: Tab did not show the archive"
    golden main archive_list
    # Into SUB, and every entry extracted there.
    keys main Tab Home Right Enter Tab '*' e
    wait_for main 'mox extract: done' || fail "main: the extract did not report"
    golden main extracted
    if cmp -s "$F/B.TXT" "$F/SUB/B.TXT" && cmp -s "$F/C.DAT" "$F/SUB/C.DAT" &&
        cmp -s "$F/D.DAT" "$F/SUB/D.DAT" && [[ ! -e $F/SUB/A.TXT ]]; then
        pass "main: the entries extracted into SUB, byte for byte"
    else
        fail "main: SUB holds: $(ls "$F/SUB")"
    fi
    # Delete the highlighted entry, after the question.
    keys main Escape - '*' Enter Home d
    wait_for main 'Delete B.TXT from the archive\?' || fail "main: D does not ask"
    golden main delete_question
    keys main y
    wait_for main 'mox delete: done' || fail "main: the delete did not report"
    [[ $(names "$F/T.ARC") == "C.DAT D.DAT " ]] && pass "main: B.TXT deleted" ||
        fail "main: after delete the archive holds: $(names "$F/T.ARC")"
    keys main Escape t
    wait_for main 'mox test: done' || fail "main: the test did not report"
    golden main tested
    keys main Escape F1
    wait_for main 'F10 +leave mox' || fail "main: F1 shows no help"
    golden main help
    keys main Escape Escape
    ended main 0
else
    fail "main: the manager did not come up"
    plain main
fi

# --- 2: the worker's panel over the list ----------------------------------
over_list() {
    local name=$1 cols=$2 rows=$3 top=$4 left=$5
    local dir="$WORK/$name"
    make_folder "$dir"
    (cd "$dir" && "$BIN/mox" add -q --store T.ARC C.DAT >/dev/null) || fail "$name: preparing T.ARC"
    start_pane "$name" "$dir" "$cols" "$rows" T.ARC
    if ! wait_for "$name" 'Archive: '; then
        fail "$name: the manager did not come up"
        return
    fi
    keys "$name" Tab + '*' Enter Home Right Right Right Right
    wait_for "$name" '6 tagged.* 5 of 8 ' || fail "$name: not tagged"
    settle "$name"
    raw_cells "$name" "$top" "$left" >"$WORK/$name.lists"
    keys "$name" a
    if ! wait_for "$name" 'Replace "C\.DAT"\?'; then
        fail "$name: the worker did not ask about C.DAT"
        plain "$name"
        return
    fi
    golden "$name" "$name" "$top" "$left"
    raw_cells "$name" "$top" "$left" >"$WORK/$name.worker"
    # Outside the panel and the status rows, the worker left the manager's
    # screen as it was: it paints on the screen the launcher leaves.
    python3 - "$WORK/$name.lists" "$WORK/$name.worker" <<'PY' && pass "$name: outside its panel the worker's screen is the manager's, cell for cell" || fail "$name: the worker's screen differs from the manager's outside the panel"
import sys
a = open(sys.argv[1]).read().split("\n")
b = open(sys.argv[2]).read().split("\n")
bad = 0
for r in range(23):
    for c in range(80):
        inside = 3 <= r <= 16 and 23 <= c <= 78
        if inside:
            continue
        if a[r][c] != b[r][c] or a[25 + r][2 * c:2 * c + 2] != b[25 + r][2 * c:2 * c + 2]:
            print("cell", r, c, repr(a[r][c]), repr(b[r][c]))
            bad += 1
sys.exit(1 if bad else 0)
PY
    keys "$name" r
    wait_for "$name" 'mox add: done' || fail "$name: the add did not report"
    # .ARK files wait for B, and the archive never goes into itself.
    [[ $(names "$dir/T.ARC") == "A.TXT B.TXT C.DAT D.DAT " ]] &&
        pass "$name: every tagged file added, C.DAT replaced" ||
        fail "$name: the archive holds: $(names "$dir/T.ARC")"
    keys "$name" Escape F10
    ended "$name" 0
}
over_list over_list 80 25 0 0
over_list over_list_centred 100 30 2 10

# --- 3: every way out -------------------------------------------------------
way_out() {
    local name=$1 status=$2 how=$3
    local dir="$WORK/$name"
    make_folder "$dir"
    start_pane "$name" "$dir" 80 25
    wait_for "$name" '^ Folder: ' || fail "$name: the manager did not come up"
    local pid
    pid=$(pgrep -P "$(tmux -L "$SOCKET" display -p -t "$name" '#{pane_pid}')" -x mox)
    case $how in
        keys:*) keys "$name" ${how#keys:} ;;
        signal:*) kill -"${how#signal:}" "$pid" ;;
    esac
    ended "$name" "$status"
    if plain "$name" | grep -q 'Keys'; then
        fail "$name: the manager's screen is still up"
    else
        pass "$name: the normal screen is back"
    fi
}
way_out esc 0 keys:Escape
way_out f10 0 keys:F10
way_out ctrl_c 130 keys:C-c
way_out sigterm 143 signal:TERM
way_out sighup 129 signal:HUP

# Ctrl-C while the worker asks: the job ends as the command's would, the
# archive whole, and the manager with it.
dir="$WORK/job_ctrl_c"
make_folder "$dir"
(cd "$dir" && "$BIN/mox" add -q --store T.ARC C.DAT >/dev/null)
start_pane job_ctrl_c "$dir" 80 25 T.ARC
if wait_for job_ctrl_c 'Archive: '; then
    keys job_ctrl_c Tab + '*' Enter a
    wait_for job_ctrl_c 'Replace "C\.DAT"\?' || fail "job_ctrl_c: no question"
    keys job_ctrl_c C-c
    ended job_ctrl_c 130
    "$BIN/mox" test "$dir/T.ARC" >/dev/null && pass "job_ctrl_c: the archive is whole" ||
        fail "job_ctrl_c: mox test fails on the archive"
fi

# The terminal closed under the manager: it ends, and leaves no process.
dir="$WORK/closed"
make_folder "$dir"
start_pane closed "$dir" 80 25
if wait_for closed '^ Folder: '; then
    pid=$(pgrep -P "$(tmux -L "$SOCKET" display -p -t closed '#{pane_pid}')" -x mox)
    tmux -L "$SOCKET" kill-session -t closed
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && fail "closed: mox still runs after its terminal closed" ||
        pass "closed: mox ended with its terminal"
fi

# NO_COLOR: the screen in the monochrome styles, not one colour sent.
dir="$WORK/mono"
make_folder "$dir"
PANE_ENV=NO_COLOR=1 start_pane mono "$dir" 80 25
if wait_for mono '^ Folder: '; then
    settle mono
    if capture mono | grep -Eq $'\e\\[([0-9;]*;)?(3[0-7]|4[0-7]|9[0-7]|10[0-7]|38;5|48;5)[;m]'; then
        fail "mono: NO_COLOR, and a colour was sent"
    else
        pass "mono: NO_COLOR: no colour sent"
    fi
    capture mono | grep -q $'\e\\[7m' && pass "mono: the highlight in reverse video" ||
        fail "mono: no reverse video for the highlight"
    keys mono Escape
    ended mono 0
fi

# Refused: a terminal smaller than 80 x 25, and no terminal at all.
start_pane small "$WORK" 79 25
if wait_for small '^EXIT=2$'; then
    plain small | grep -q 'mox: the manager needs a terminal of 80 x 25 at least, this one is 79 x 25' &&
        pass "small: refused in one line" || fail "small: $(plain small | head -3)"
else
    fail "small: not refused"
    plain small
fi
# A mistyped command on a terminal is a usage error, not a new archive.
start_pane typo "$WORK" 80 25 lsit
if wait_for typo '^EXIT=64$'; then
    plain typo | grep -q 'mox: no command lsit' && pass "typo: said as a usage error" ||
        fail "typo: $(plain typo | head -3)"
else
    fail "typo: mox lsit did not end with 64"
    plain typo
fi
out=$("$BIN/mox" </dev/null 2>&1)
status=$?
[[ $status -eq 64 && $out == *"on a terminal, mox alone opens the manager"* ]] &&
    pass "no terminal: the usage line says the manager needs one" ||
    fail "no terminal: status $status: $out"

checks_end manager
