#!/usr/bin/env bash
# Installs a build and runs the README's round trip from the installed tree:
#   install  `cmake --install` into a staging prefix: mox alone in bin/, the
#            workers in libexec/mox/, mox(1) and the three completions in
#            their places; the round trip (scripts/round_trip.sh) runs with
#            the staged mox, which finds its workers there (no
#            MOX_WORKER_DIR), also after the whole tree moved; `man -l`
#            renders the staged page; MOX_WORKER_DIR still comes first;
#   deb      `cpack -G DEB` builds the Debian package: its name, version and
#            dependencies, the same layout under /usr (zsh's completion in
#            Debian's vendor-completions), and the round trip from the
#            package's files unpacked; the copyright file and changelog;
#            lintian clean (where installed); cpack run from another folder
#            writes into the build tree alone.
#
# Usage: scripts/install_test.sh install|deb BUILD_DIR
# Exit status 0 when every check passed, 1 otherwise, 2 on bad usage, 77
# (skipped) when a tool the check needs is missing.
set -u

if [[ $# -ne 2 || ! -f "$2/CMakeCache.txt" ]]; then
    echo "usage: $0 install|deb BUILD_DIR   (a configured and built tree)" >&2
    exit 2
fi
KIND=$1
BUILD=$(cd "$2" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export LC_ALL=C.UTF-8
unset MOX_WORKER_DIR

source "$(dirname "$0")/checks.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mox-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# layout ROOT ZSH_DIR MAN_PAGE: the installed files under ROOT (a prefix).
layout() {
    local root=$1 zsh_dir=$2 man_page=$3 missing=()
    for f in bin/mox libexec/mox/mox1 libexec/mox/mox2 "$man_page" \
        share/bash-completion/completions/mox "$zsh_dir/_mox" \
        share/fish/vendor_completions.d/mox.fish; do
        [[ -f $root/$f ]] || missing+=("$f")
    done
    if ((${#missing[@]})); then
        fail "layout: missing ${missing[*]}"
        (cd "$root" && find . -type f | sort)
    else
        pass "layout: bin, libexec/mox, man1 and the completions"
    fi
    if [[ $(ls "$root/bin") == mox ]]; then
        pass "layout: mox alone in bin/"
    else
        fail "layout: bin/ holds $(ls "$root/bin" | tr '\n' ' ')"
    fi
}

# renders PAGE WHAT: man -l renders PAGE (plain or compressed) without a
# warning.
renders() {
    command -v man >/dev/null || return 0
    local text
    text=$(MANWIDTH=80 man --warnings -l "$1" 2>"$WORK/warnings")
    if [[ ! -s $WORK/warnings ]] && grep -q '^NAME' <<<"$text"; then
        pass "man -l renders the $2 page"
    else
        fail "man -l ($2): $(cat "$WORK/warnings")"
    fi
}

# round_trip MOX WHAT: the README's round trip with that mox.
round_trip() {
    if bash "$ROOT/scripts/round_trip.sh" "$1" >"$WORK/round_trip.log" 2>&1; then
        pass "$2: the round trip"
    else
        fail "$2: the round trip"
        cat "$WORK/round_trip.log"
    fi
}

case $KIND in
install)
    stage=$WORK/stage
    if ! cmake --install "$BUILD" --prefix "$stage" >"$WORK/install.log" 2>&1; then
        fail "cmake --install"
        cat "$WORK/install.log"
        exit 1
    fi
    layout "$stage" share/zsh/site-functions share/man/man1/mox.1
    round_trip "$stage/bin/mox" "staged"
    mv "$stage" "$WORK/moved"
    round_trip "$WORK/moved/bin/mox" "staged and moved"
    renders "$WORK/moved/share/man/man1/mox.1" installed
    # MOX_WORKER_DIR comes before the installed workers.
    mkdir -p "$WORK/empty" "$WORK/src"
    echo x >"$WORK/src/A.TXT"
    err=$(cd "$WORK/src" && MOX_WORKER_DIR="$WORK/empty" "$WORK/moved/bin/mox" add T.ARK 2>&1 >/dev/null)
    if [[ $err == *"$WORK/empty/mox1"* ]]; then
        pass "MOX_WORKER_DIR is looked in first"
    else
        fail "MOX_WORKER_DIR: $err"
    fi
    ;;
deb)
    for tool in cpack dpkg-deb; do
        command -v $tool >/dev/null || { echo "$tool is not installed: skipped" >&2; exit 77; }
    done
    if ! cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1; then
        fail "cpack -G DEB"
        cat "$WORK/cpack.log"
        exit 1
    fi
    debs=("$WORK"/pkg/*.deb)
    if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
        fail "cpack made no single .deb: ${debs[*]}"
        exit 1
    fi
    deb=${debs[0]}
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
    fields=$(dpkg-deb -f "$deb" Package Version Depends Architecture)
    if grep -qx 'Package: mox' <<<"$fields" && grep -qx "Version: $version" <<<"$fields" &&
        grep -q '^Depends: .*libc6' <<<"$fields"; then
        pass "deb: mox $version, depends on libc6"
    else
        fail "deb: control fields"
        echo "$fields"
    fi
    dpkg-deb -x "$deb" "$WORK/root"
    layout "$WORK/root/usr" share/zsh/vendor-completions share/man/man1/mox.1.gz
    # Debian's packages carry their man pages compressed, without a name or
    # time in the gzip header.
    page=$WORK/root/usr/share/man/man1/mox.1.gz
    if [[ -f $page ]] && gzip -t "$page" && [[ ! -e ${page%.gz} ]] &&
        [[ $(od -An -tx1 -j4 -N4 "$page" | tr -d ' ') == 00000000 ]]; then
        pass "deb: mox.1.gz alone, compressed without a time stamp"
    else
        fail "deb: the man page is not mox.1.gz alone, compressed with gzip -n"
    fi
    renders "$page" packaged
    round_trip "$WORK/root/usr/bin/mox" "deb"
    # The copyright file in Debian's machine-readable format, and a changelog.
    if [[ $(head -1 "$WORK/root/usr/share/doc/mox/copyright" 2>/dev/null) == \
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] &&
        gzip -t "$WORK/root/usr/share/doc/mox/changelog.gz"; then
        pass "deb: usr/share/doc/mox holds copyright and changelog.gz"
    else
        fail "deb: no copyright file or changelog in usr/share/doc/mox"
    fi
    # lintian finds no error and no warning (the overrides it reads from the
    # package are explained in docs/packaging.md).
    if command -v lintian >/dev/null; then
        if lintian --fail-on error,warning "$deb" >"$WORK/lintian.log" 2>&1; then
            pass "deb: lintian reports no error or warning"
        else
            fail "deb: lintian"
            cat "$WORK/lintian.log"
        fi
    fi
    # Run from anywhere, cpack writes into the build tree alone.
    mkdir -p "$WORK/elsewhere"
    if (cd "$WORK/elsewhere" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" \
        >"$WORK/cpack2.log" 2>&1) && [[ -z $(ls -A "$WORK/elsewhere") ]] &&
        [[ -f $BUILD/$(basename "$deb") && -d $BUILD/_CPack_Packages ]]; then
        pass "deb: cpack leaves the package and its work tree in the build tree only"
    else
        fail "deb: cpack wrote outside the build tree: $(ls -A "$WORK/elsewhere")"
        cat "$WORK/cpack2.log"
    fi
    ;;
*)
    echo "usage: $0 install|deb BUILD_DIR" >&2
    exit 2
    ;;
esac

checks_end "$KIND"
