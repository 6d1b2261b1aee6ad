# The pass and fail lines of the check scripts (sourced, not run).
#
# pass WHAT: says "ok: WHAT". fail WHAT: says "FAIL: WHAT" and counts it.
# checks_end KIND: says "all KIND checks passed" and exits 0, or "N KIND
# check(s) failed" and exits 1.
FAILURES=0
fail() {
    echo "FAIL: $*"
    FAILURES=$((FAILURES + 1))
}
pass() { echo "ok: $*"; }

checks_end() {
    if ((FAILURES == 0)); then
        echo "all $1 checks passed"
        exit 0
    fi
    echo "$FAILURES $1 check(s) failed"
    exit 1
}
