#!/usr/bin/env bash
# End-to-end test of the live view: runs `mox add` in detached tmux panes of
# 80 x 28 and checks what a user sees and does there:
#   1. the panel, the status line and the progress line appear, the question
#      about a name already in the archive appears and R replaces the entry;
#   2. Q at the question stops the run (status 3, stopped by the user);
#   3. Esc during a long run stops the walk (status 3, not every file added);
#   4. Ctrl-C during a long run ends it with status 130;
#   5. SIGTERM to mox alone during a long run: passed on to the worker,
#      status 143;
#   6. extract --map onto a file that exists at the entry's path: the
#      question names that path, not the entry's name, and R replaces it;
# and after each exit the pane shows the normal screen (no panel) with the
# terminal modes back (icanon, echo), and after 3-5 the archive is whole.
#
# Usage: scripts/tmux_live_test.sh BIN_DIR [WORK_DIR]
#   BIN_DIR   directory holding mox, mox1 and mox2 (e.g. build/release/bin)
#   WORK_DIR  scratch directory (default: a new one under ${TMPDIR:-/tmp},
#             removed at the end)
# Exit status 0 when every check passed, 1 otherwise, 2 on bad usage, 77
# (skipped) when tmux is not installed.
set -u

if [[ $# -lt 1 || ! -x "$1/mox" ]]; then
    echo "usage: $0 BIN_DIR [WORK_DIR]   (BIN_DIR must hold mox)" >&2
    exit 2
fi
BIN=$(cd "$1" && pwd)
if ! command -v tmux >/dev/null; then
    echo "tmux is not installed: skipped" >&2
    exit 77
fi
if [[ $# -ge 2 ]]; then
    WORK=$2
    mkdir -p "$WORK"
    KEEP_WORK=1
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/mox-live.XXXXXX")
    KEEP_WORK=0
fi
WORK=$(cd "$WORK" && pwd)
rm -rf "$WORK"/small "$WORK"/mapped "$WORK"/quit "$WORK"/big "$WORK"/esc "$WORK"/ctrlc "$WORK"/term
SOCKET="mox-live-$$"
export LC_ALL=C.UTF-8

cleanup() {
    tmux -L "$SOCKET" kill-server 2>/dev/null
    [[ $KEEP_WORK -eq 0 ]] && rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "$0")/checks.sh"

capture() { tmux -L "$SOCKET" capture-pane -p -t "$1"; }

# wait_for PANE PATTERN [SECONDS]: true once the pane shows PATTERN (an
# extended regular expression).
wait_for() {
    local pane=$1 pattern=$2 limit=${3:-30}
    local tries=$((limit * 20))
    while ((tries-- > 0)); do
        if capture "$pane" | grep -Eq -- "$pattern"; then return 0; fi
        sleep 0.05
    done
    return 1
}

# start_pane NAME DIR ARGS...: runs `mox ARGS...` in DIR in a new 80 x 28
# pane; after it exits the pane prints EXIT=<status>, the terminal modes and
# DONE, and stays.
start_pane() {
    local name=$1 dir=$2
    shift 2
    local runner="$WORK/$name.sh"
    {
        echo "cd '$dir' || exit 1"
        printf "'%s/mox'" "$BIN"
        printf " '%s'" "$@"
        echo
        echo 'echo "EXIT=$?"'
        echo "echo \"MODES=\$(stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)' | tr '\n' ' ')\""
        echo 'echo DONE'
        echo 'exec sleep 600'
    } >"$runner"
    tmux -L "$SOCKET" new-session -d -x 80 -y 28 -s "$name" "bash '$runner'"
}

# Row r (0-based) of the pane as captured.
row() { capture "$1" | sed -n "$(($2 + 1))p"; }

# check_restored PANE STATUS: the run ended with STATUS and the normal screen
# and modes are back.
check_restored() {
    local pane=$1 status=$2 screen
    if ! wait_for "$pane" '^DONE$' 60; then
        fail "$pane: mox did not finish"
        capture "$pane"
        return
    fi
    screen=$(capture "$pane")
    if grep -q "^EXIT=$status\$" <<<"$screen"; then
        pass "$pane: exit status $status"
    else
        fail "$pane: expected exit status $status, got $(grep -o 'EXIT=[0-9]*' <<<"$screen")"
    fi
    if grep -q 'MODES=icanon echo' <<<"$screen"; then
        pass "$pane: terminal modes restored"
    else
        fail "$pane: terminal modes not restored: $(grep MODES= <<<"$screen")"
    fi
    if grep -Eq 'Squeezing :|       To :|Replace "|►' <<<"$screen"; then
        fail "$pane: the panel is still on the screen after the exit"
        echo "$screen"
    else
        pass "$pane: normal screen back"
    fi
}

entries() { "$BIN/mox" list "$1" 2>/dev/null | grep -Ec '^[^ ]+ +(stored|squeezed) '; }

# --- 1: panel, status line, question, Replace ------------------------------
SMALL="$WORK/small"
mkdir -p "$SMALL"
for i in 1 2 3 4 5; do seq 1 $((i * 400)) >"$SMALL/F$i.DAT"; done
echo hello >"$SMALL/NOTE.TXT"
(cd "$SMALL" && "$BIN/mox" add --store A.ARC NOTE.TXT >/dev/null) || fail "preparing A.ARC"
echo "hello again" >"$SMALL/NOTE.TXT"

start_pane ask "$SMALL" add --existing=ask A.ARC
if wait_for ask 'Replace "NOTE\.TXT"\? \[R\]eplace \[S\]kip replace \[A\]ll \[Q\]uit'; then
    pass "ask: the question names NOTE.TXT"
    screen=$(capture ask)
    if [[ $(row ask 3) == *F1.DAT*F2.DAT*F3.DAT*F4.DAT* ]] && [[ $(row ask 4) == *F5.DAT*NOTE.TXT* ]]; then
        pass "ask: panel rows 3-4 show the selected names"
    else
        fail "ask: panel not as expected"
        echo "$screen"
    fi
    # Line 1 holds the directory only while its text is shorter than 53.
    if [[ $(row ask 23) == "Squeezing :  "*F5.DAT* && $(row ask 24) == "       To :  A.ARC"* ]]; then
        pass "ask: status line on rows 23-24"
    else
        fail "ask: status line not as expected: '$(row ask 23)' / '$(row ask 24)'"
    fi
    if [[ $(row ask 25) == *"all "*/* ]]; then
        pass "ask: progress line under the screen"
    else
        fail "ask: no progress line: '$(row ask 25)'"
    fi
    tmux -L "$SOCKET" send-keys -t ask r
else
    fail "ask: no question appeared"
    capture ask
fi
check_restored ask 0
listing=$("$BIN/mox" list "$SMALL/A.ARC")
if [[ $(grep -c '^NOTE.TXT ' <<<"$listing") -eq 1 ]] &&
    grep -Eq '^NOTE.TXT +stored +12 +12 ' <<<"$listing" && [[ $(entries "$SMALL/A.ARC") -eq 6 ]]; then
    pass "ask: R replaced NOTE.TXT, all six names in the archive"
else
    fail "ask: archive after Replace not as expected"
    echo "$listing"
fi

# --- 2: Q at the question stops the run --------------------------------------
QUIT="$WORK/quit"
mkdir -p "$QUIT"
cp "$SMALL"/F1.DAT "$SMALL"/NOTE.TXT "$QUIT"/
(cd "$QUIT" && "$BIN/mox" add --store Q.ARC NOTE.TXT >/dev/null) || fail "preparing Q.ARC"
start_pane quit "$QUIT" add --existing=ask Q.ARC
if wait_for quit 'Replace "NOTE\.TXT"\?'; then
    tmux -L "$SOCKET" send-keys -t quit q
else
    fail "quit: no question appeared"
fi
check_restored quit 3

# --- 3 and 4: Esc and Ctrl-C during a long run ----------------------------
BIG="$WORK/big"
mkdir -p "$BIG"
for i in $(seq -w 1 200); do seq "$i" $((10#$i + 45000)) >"$BIG/T$i.TXT"; done

long_run() {
    local name=$1 key=$2 status=$3
    local dir="$WORK/$name"
    mkdir -p "$dir"
    cp "$BIG"/*.TXT "$dir"/
    # One worker (-j 1): side by side the walk may end before the key;
    # tests/terminal/side_by_side_test.cpp stops workers side by side.
    start_pane "$name" "$dir" add --squeeze -j 1 L.ARC
    if wait_for "$name" '^Squeezing :'; then
        if [[ $key == signal:* ]]; then
            # A signal to mox alone, not through the terminal.
            local pane_pid mox_pid
            pane_pid=$(tmux -L "$SOCKET" display -p -t "$name" '#{pane_pid}')
            mox_pid=$(pgrep -P "$pane_pid" -x mox)
            kill -"${key#signal:}" "$mox_pid"
        else
            tmux -L "$SOCKET" send-keys -t "$name" "$key"
        fi
    else
        fail "$name: the run did not show its status line"
    fi
    check_restored "$name" "$status"
    local n
    n=$(entries "$dir/L.ARC")
    if [[ -n $n && $n -lt 200 ]]; then
        pass "$name: the walk stopped early ($n of 200 files added)"
    else
        fail "$name: the walk did not stop (${n:-no} entries of 200)"
    fi
    if "$BIN/mox" list "$dir/L.ARC" >/dev/null 2>&1; then
        pass "$name: the archive is whole"
    else
        fail "$name: the archive is not whole: $("$BIN/mox" list "$dir/L.ARC" 2>&1 >/dev/null)"
    fi
}
long_run esc Escape 3
long_run ctrlc C-c 130
long_run term signal:TERM 143

# --- 6: the question of an extract through a map names the path ----------
MAPPED="$WORK/mapped"
mkdir -p "$MAPPED/out/Notes for me"
printf 'NOTE.TXT\tNotes for me/n\xc3\xb6te.txt\n' >"$MAPPED/M.MAP"
echo "old text" >"$MAPPED/out/Notes for me/"$'n\xc3\xb6te.txt'
cp "$SMALL/A.ARC" "$MAPPED/A.ARC"
start_pane mapped "$MAPPED" extract --existing=ask --map M.MAP -C out A.ARC NOTE.TXT
if wait_for mapped 'Replace "Notes for me/nöte\.txt"\? \[R\]eplace'; then
    pass "mapped: the question names the file's path"
    tmux -L "$SOCKET" send-keys -t mapped r
else
    fail "mapped: no question naming the path appeared"
    capture mapped
fi
check_restored mapped 0
if [[ $(cat "$MAPPED/out/Notes for me/nöte.txt" 2>/dev/null) == "hello again" ]]; then
    pass "mapped: R replaced the file at its path"
else
    fail "mapped: the file at the path was not replaced"
fi

checks_end "live view"
