# Timing helpers shared by the benchmark scripts (sourced, not run).
#
# whole_process_setup BUILD_DIR: the set-up of the scripts that time whole
# mox runs against compress: bin= the build's bin directory (mox, mox1 and
# mox2 checked), corpus= bench/corpus (built when missing), work= a scratch
# directory removed at exit. Run from the repository's root.
#
# race KEY PREP COMMAND...: runs PREP (untimed, through eval), then COMMAND
# once, and keeps in best[KEY] the smaller of best[KEY] and its wall time in
# seconds. Callers run each command once per round, so that the machine's
# slow and fast spells fall on all of them alike.
whole_process_setup() {
    bin=$(cd "$1/bin" && pwd)
    for p in mox mox1 mox2; do
        [ -x "$bin/$p" ] || { echo "missing $bin/$p (cmake --workflow --preset release)" >&2; exit 1; }
    done
    command -v compress >/dev/null || { echo "compress (ncompress) is needed" >&2; exit 1; }
    corpus=$(pwd)/bench/corpus
    [ -f "$corpus/text.bin" ] || bash scripts/make_corpus.sh >/dev/null
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

declare -A best
race() {
    local key=$1 prep=$2
    shift 2
    eval "$prep"
    local s e t
    s=$(date +%s.%N)
    "$@"
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "${best[$key]:-}" ] || [ "$(echo "$t < ${best[$key]}" | bc -l)" = 1 ]; then
        best[$key]=$t
    fi
}

# MB/s of $1 bytes in $2 seconds, and the ratio of two times.
mbps() { echo "scale=1; $1 / 1048576 / $2" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
