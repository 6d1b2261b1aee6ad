#!/usr/bin/env bash
# Checks the man page or one shell completion that the build wrote (into
# BUILD_DIR/share, as installed) against what the program's own help says:
#   man   `man -l` renders mox(1) without a warning, and the page names every
#         command and every option of each;
#   bash  the script loads in bash and completes the commands, each
#         command's options, the values of a choice, and directories for -C;
#   zsh   the function loads through compinit in an interactive zsh (in a
#         tmux pane) and offers the commands and each command's options;
#   fish  the script loads in fish and completes the commands, each
#         command's options and the values of a choice.
#
# Usage: scripts/docs_test.sh man|bash|zsh|fish BUILD_DIR
# Exit status 0 when every check passed, 1 otherwise, 2 on bad usage, 77
# (skipped) when the shell, man or tmux is not installed.
set -u

if [[ $# -ne 2 || ! -x "$2/bin/mox" ]]; then
    echo "usage: $0 man|bash|zsh|fish BUILD_DIR   (BUILD_DIR/bin must hold mox)" >&2
    exit 2
fi
KIND=$1
BUILD=$(cd "$2" && pwd)
MOX=$BUILD/bin/mox
SHARE=$BUILD/share
export LC_ALL=C.UTF-8

need() {
    if ! command -v "$1" >/dev/null; then
        echo "$1 is not installed: skipped" >&2
        exit 77
    fi
}

source "$(dirname "$0")/checks.sh"

# What the help says: the commands, and each command's long options (its
# own and the common ones), one per line.
mapfile -t COMMANDS < <("$MOX" --help | sed -n '/^Commands:/,/^$/p' | grep -oE '^  [[:alnum:]-]+' | tr -d ' ')
options_of() {
    "$MOX" help "$1" | grep -oE -- '^  (-[[:alnum:]], |    )--[[:alnum:]-]+' | grep -oE -- '--[[:alnum:]-]+'
}
if ((${#COMMANDS[@]} < 2)); then
    echo "FAIL: mox --help lists no commands"
    exit 1
fi

# expect_all WHAT TEXT WORD...: every WORD is a whole word (or WORD=) of TEXT.
expect_all() {
    local what=$1 text=$2 missing=()
    shift 2
    for w in "$@"; do
        grep -qE -- "(^|[[:space:]])$w(=|[[:space:]]|\$)" <<<"$text" || missing+=("$w")
    done
    if ((${#missing[@]})); then
        fail "$what: missing ${missing[*]}"
        echo "$text" | head -40
    else
        pass "$what"
    fi
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mox-docs.XXXXXX")
trap 'rm -rf "$WORK"; [[ -n ${SOCKET:-} ]] && tmux -L "$SOCKET" kill-server 2>/dev/null' EXIT
mkdir -p "$WORK/adir" "$WORK/bdir"
touch "$WORK/afile"

case $KIND in
man)
    need man
    page=$SHARE/man/man1/mox.1
    text=$(MANWIDTH=100 man --warnings -l "$page" 2>"$WORK/warnings" | col -b)
    if [[ -s $WORK/warnings ]]; then
        fail "man: warnings while rendering"
        cat "$WORK/warnings"
    else
        pass "man: renders without warnings"
    fi
    grep -q '^NAME' <<<"$text" && grep -q '^SYNOPSIS' <<<"$text" ||
        fail "man: no NAME or SYNOPSIS section"
    headings=$(grep -E '^   [a-z]+$' <<<"$text")
    expect_all "man: a section per command" "$headings" "${COMMANDS[@]}"
    for c in "${COMMANDS[@]}"; do
        mapfile -t opts < <(options_of "$c")
        expect_all "man: the options of $c" "$text" "${opts[@]}"
    done
    ;;
bash)
    need bash
    script=$SHARE/bash-completion/completions/mox
    # complete WORDS...: the completions bash offers for the last word.
    complete_words() {
        (cd "$WORK" && bash --norc -c 'source "$1" || exit 1; shift
            COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _mox
            printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@")
    }
    if bash --norc -c "source '$script' && complete -p mox" >/dev/null 2>&1; then
        pass "bash: the script loads and completes mox"
    else
        fail "bash: the script does not load"
    fi
    expect_all "bash: the commands" "$(complete_words mox '')" "${COMMANDS[@]}"
    for c in "${COMMANDS[@]}"; do
        mapfile -t opts < <(options_of "$c")
        expect_all "bash: the options of $c" "$(complete_words mox "$c" --)" "${opts[@]}"
    done
    expect_all "bash: the values of --color" "$(complete_words mox list --color = '')" auto always never
    expect_all "bash: --existing=re" "$(complete_words mox add --existing = re)" replace replace-all
    dirs=$(complete_words mox extract -C '')
    if expect_all "bash: directories for -C" "$dirs" adir bdir && grep -qx afile <<<"$dirs"; then
        fail "bash: -C offers a file"
    fi
    ;;
fish)
    need fish
    script=$SHARE/fish/vendor_completions.d/mox.fish
    complete_line() {
        (cd "$WORK" && fish --no-config -c "source '$script'; and complete -C '$1'" | cut -f1)
    }
    if fish --no-config -c "source '$script'" 2>"$WORK/err" && [[ ! -s $WORK/err ]]; then
        pass "fish: the script loads"
    else
        fail "fish: the script does not load: $(cat "$WORK/err")"
    fi
    expect_all "fish: the commands" "$(complete_line 'mox ')" "${COMMANDS[@]}"
    for c in "${COMMANDS[@]}"; do
        mapfile -t opts < <(options_of "$c")
        expect_all "fish: the options of $c" "$(complete_line "mox $c --")" "${opts[@]}"
    done
    expect_all "fish: the values of --color" "$(complete_line 'mox list --color ')" auto always never
    ;;
zsh)
    need zsh
    need tmux
    SOCKET="mox-docs-$$"
    # An interactive zsh without start-up files, the completion directory in
    # fpath; each check types a line and a Tab and polls the pane.
    rc=$WORK/zshrc
    cat >"$rc" <<EOF
fpath=('$SHARE/zsh/site-functions' \$fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-rows-first true
PS1='READY> '
EOF
    tmux -L "$SOCKET" new-session -d -x 200 -y 60 -s zsh \
        "cd '$WORK' && env -i HOME='$WORK' TERM=screen PATH=/usr/bin:/bin zsh -f -i"
    tmux -L "$SOCKET" send-keys -t zsh "source '$rc'" Enter
    pane() { tmux -L "$SOCKET" capture-pane -p -t zsh; }
    # wait_pane SECONDS COMMAND...: polls until COMMAND succeeds on the pane's text.
    wait_pane() {
        local tries=$(($1 * 20))
        shift
        while ((tries-- > 0)); do
            "$@" "$(pane)" && return 0
            sleep 0.05
        done
        return 1
    }
    fresh_prompt() { [[ $(grep -v '^$' <<<"$1") == READY\> ]]; }
    shows_line() { [[ $(head -1 <<<"$1") == "READY> ${LINE% }"* ]] && shows_words "$1"; }
    shows_words() {
        local w
        for w in "${WORDS[@]}"; do
            grep -qE -- "(^|[[:space:]])$w(=|[[:space:]]|\$)" <<<"$1" || return 1
        done
    }
    # offers WHAT LINE WORD...: on a cleared screen, types LINE and a Tab and
    # waits (up to 60 s) until the completions under it show every WORD.
    offers() {
        local what=$1
        LINE=$2
        shift 2
        WORDS=("$@")
        # A Ctrl-C that comes while zsh still lists the last completions can
        # be taken by the listing, and the clear typed after it with it:
        # asked again, up to three times.
        local asked=0
        until ((asked == 3)); do
            tmux -L "$SOCKET" send-keys -t zsh C-c
            tmux -L "$SOCKET" send-keys -t zsh clear Enter
            wait_pane 20 fresh_prompt && break
            ((++asked))
        done
        if ((asked == 3)); then
            fail "$what: the screen was not cleared"
            pane
            return
        fi
        tmux -L "$SOCKET" send-keys -t zsh -l "$LINE"
        tmux -L "$SOCKET" send-keys -t zsh Tab
        wait_pane 60 shows_line
        expect_all "$what" "$(pane)" "$@"
    }
    tries=1200
    until pane | grep -q '^READY>'; do
        ((tries-- > 0)) || { fail "zsh: no prompt after loading compinit"; pane; exit 1; }
        sleep 0.05
    done
    offers "zsh: the commands" "mox " "${COMMANDS[@]}"
    for c in "${COMMANDS[@]}"; do
        mapfile -t opts < <(options_of "$c")
        offers "zsh: the options of $c" "mox $c --" "${opts[@]}"
    done
    ;;
*)
    echo "usage: $0 man|bash|zsh|fish BUILD_DIR" >&2
    exit 2
    ;;
esac

checks_end "$KIND"
