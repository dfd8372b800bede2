#!/bin/sh
# Model-checks the thread protocols of both programs with spin: exhaustive
# search of each model, and of each fault put in on purpose, which must be
# found.
#
#   sh model/verify.sh              every check
#   sh model/verify.sh NAME...      only these
#   sh model/verify.sh --list       the names
#
# One line per check: the outcome, the error count, states stored,
# transitions and search depth. Exit status 1 when a check comes out other
# than expected: an error in a model that must hold, a fault that is not
# found, a search cut short by its depth or left with code it never reached;
# 2 for an unknown name; 77 when spin or cc is missing (CTest counts that as
# skipped), and 1 for that under CI=true, where every check must run.
# --list is the one list of checks: tests/model makes a CTest row of each
# name, so make test runs every check once.
# KEEP=1 keeps the work directory (pan sources, trails) and prints its path.
set -u

here=$(cd "$(dirname "$0")" && pwd)

# name | model | what is searched | expected: pass, or the error pan must
# report | spin -D switches. "safety" is assertions and end states (no
# deadlock); quit_ends and stop_ends are the models' LTL claims, searched
# for acceptance cycles under weak fairness.
checks='
barrier|barrier.pml|safety|pass|
barrier-no-loop|barrier.pml|safety|assertion violated (arrivals>=|-DBROKEN_BARRIER_IF
alarm-safety|alarm.pml|safety|pass|
alarm-quit-ends|alarm.pml|quit_ends|pass|
alarm-stop-ends|alarm.pml|stop_ends|pass|-DSLOW_STEPS
alarm-wait-no-test|alarm.pml|safety|invalid end state|-DBROKEN_WAIT_NO_TEST
alarm-wait-no-test-quit-ends|alarm.pml|quit_ends|acceptance cycle|-DBROKEN_WAIT_NO_TEST
alarm-stale-quit|alarm.pml|safety|assertion violated  !(quit_at_release)|-DBROKEN_STALE_QUIT
alarm-fail-no-quit|alarm.pml|stop_ends|acceptance cycle|-DSLOW_STEPS -DBROKEN_FAIL_NO_QUIT
alarm-strict-stop|alarm.pml|safety|assertion violated  !(stop_taken)|-DSTRICT_STOP
control-safety|control.pml|safety|pass|
control-quit-ends|control.pml|quit_ends|pass|
control-stop-ends|control.pml|stop_ends|pass|-DSLOW_STEPS
control-wait-no-test|control.pml|safety|invalid end state|-DBROKEN_WAIT_NO_TEST
control-no-quit-broadcast|control.pml|quit_ends|acceptance cycle|-DBROKEN_NO_QUIT_BROADCAST
control-fail-no-quit|control.pml|stop_ends|acceptance cycle|-DSLOW_STEPS -DBROKEN_FAIL_NO_QUIT
'

depth=100000    # far above any depth reached; a cut search is an error

names() {
    printf '%s\n' "$checks" | sed -n 's/^\([^|][^|]*\)|.*/\1/p'
}

if [ "${1:-}" = "--list" ]; then
    names
    exit 0
fi

# Under CI=true every check must run: a missing tool fails the run.
for tool in spin cc; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        if [ "${CI:-}" = true ]; then
            echo "verify: cannot run under CI=true: $tool is not installed (Debian: spin, gcc)" >&2
            exit 1
        fi
        echo "verify: $tool is not installed (Debian: spin, gcc); checks skipped" >&2
        exit 77
    fi
done

for want in "$@"; do
    if ! names | grep -qx -- "$want"; then
        echo "verify: no check named $want; see --list" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qox-model.XXXXXX") || exit 1
if [ "${KEEP:-0}" = 1 ]; then
    echo "verify: work directory $work"
else
    trap 'rm -rf "$work"' EXIT
fi
trap 'exit 1' HUP INT TERM

# Pulls "<label>" out of pan's statistics: the number in front of it.
figure() {
    sed -n "s/^ *\([0-9.e+]*\) $1.*/\1/p" "$2" | head -n 1
}

# run_check NAME MODEL KIND EXPECT DEFINES: one line of report; status 0 when
# the outcome is the expected one.
run_check() {
    name=$1 model=$2 kind=$3 expect=$4 defines=$5
    dir=$work/$name
    mkdir -p "$dir" && cp "$here"/*.pml "$dir"/ || return 1
    log=$dir/pan.out
    # shellcheck disable=SC2086 # the switches are words
    if ! (cd "$dir" && spin $defines -a "$model" >spin.out 2>&1); then
        printf '%-28s FAILED  spin -a did not translate the model\n' "$name"
        sed 's/^/    /' "$dir/spin.out"
        return 1
    fi
    if [ "$kind" = safety ]; then
        ccflags="-DSAFETY -DNOCLAIM" panflags=""
    else
        ccflags="" panflags="-a -f -N $kind"
    fi
    # shellcheck disable=SC2086
    if ! (cd "$dir" && cc -O2 -w $ccflags -o pan pan.c >cc.out 2>&1); then
        printf '%-28s FAILED  pan did not build\n' "$name"
        sed 's/^/    /' "$dir/cc.out"
        return 1
    fi
    # shellcheck disable=SC2086
    (cd "$dir" && ./pan -m$depth -w22 $panflags >"$log" 2>&1)

    errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
    reached=$(sed -n 's/.*depth reached \([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
    states=$(figure 'states, stored' "$log")
    transitions=$(figure 'transitions' "$log")
    found=$(sed -n 's/^pan:[0-9]*: *\(.*\) (at depth.*/\1/p' "$log" | head -n 1)
    figures="errors ${errors:-?}  states ${states:-?}  transitions ${transitions:-?}  depth ${reached:-?}"

    problem=""
    if [ -z "$errors" ]; then
        problem="pan gave no result"
    elif grep -q 'max search depth too small' "$log"; then
        problem="search cut short at depth $depth"
    elif [ "$expect" = pass ]; then
        if [ "$errors" != 0 ]; then
            problem="found: $found"
        elif awk '/^unreached in proctype/ { p = 1; next }
                  /^unreached in (init|claim)/ { p = ($3 == "init"); next }
                  p && /^\t\([0-9]+ of/ { if ($1 != "(0") bad = 1; p = 0 }
                  END { exit !bad }' "$log"; then
            problem="code left unreached"
        fi
    elif [ "$errors" = 0 ]; then
        problem="the fault was not found"
    else
        case $found in
        "$expect"*) ;;
        *) problem="found \"$found\" where \"$expect\" was expected" ;;
        esac
    fi

    if [ -n "$problem" ]; then
        printf '%-28s FAILED  %s  (%s %s)\n' "$name" "$figures" "$kind" "$problem"
        sed -n '/^pan:/p; /^unreached/,$p' "$log" | sed 's/^/    /'
        return 1
    fi
    if [ "$expect" = pass ]; then
        printf '%-28s holds   %s  (%s)\n' "$name" "$figures" "$kind"
    else
        printf '%-28s found   %s  (%s: %s, as expected)\n' "$name" "$figures" "$kind" "$found"
    fi
    return 0
}

failed=0
printf '%s\n' "$checks" | {
    while IFS='|' read -r name model kind expect defines; do
        [ -n "$name" ] || continue
        if [ $# -gt 0 ]; then
            selected=0
            for want in "$@"; do
                [ "$want" = "$name" ] && selected=1
            done
            [ $selected = 1 ] || continue
        fi
        run_check "$name" "$model" "$kind" "$expect" "$defines" || failed=1
    done
    if [ $failed = 0 ]; then
        echo "verify: all checks came out as expected"
    else
        echo "verify: some checks did not come out as expected" >&2
    fi
    exit $failed
}
