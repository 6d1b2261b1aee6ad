# Timing helpers shared by the benchmark scripts (sourced, not run).
#
# race KEY PREP COMMAND...: runs PREP (untimed, through eval), then COMMAND
# once, and keeps in best[KEY] the smaller of best[KEY] and its wall time in
# seconds. Callers run each command once per round, so that the machine's
# slow and fast spells fall on all of them alike.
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
