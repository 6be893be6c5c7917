# shellcheck shell=bash
# Helpers shared by the scripts of tools/ and the leg recipes under
# tools/legs/: sourced, not run.  A script sets SAY_AS (the name its
# messages carry) before it calls say.

TOOLS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# say WORDS...: one progress line on stderr, "[SAY_AS] WORDS"
say() { printf '[%s] %s\n' "${SAY_AS:-${0##*/}}" "$*" >&2; }

# elapsed T0 [T1]: the seconds from T0 to T1 (default: now), both
# $EPOCHREALTIME values, e.g. "12.3s"
elapsed() { awk -v a="$1" -v b="${2:-$EPOCHREALTIME}" 'BEGIN { printf "%.1fs", b - a }'; }

# The PyPI packages a leg built on a plain interpreter gets (cp314t,
# cp313t): the test dependencies (tools/wheels installs them offline too),
# and the modules a venv of them must import.
LEGS_PYPI_TEST_DEPS=(numpy meson-python meson ninja Cython pytest hypothesis)
LEGS_PYPI_TEST_IMPORTS=(numpy mesonpy pytest hypothesis Cython)
# Wheels only for numpy: its newest release may have no wheel for a given
# interpreter (numpy 2.5 has none for 3.13t) and a source build takes many
# minutes; pip then takes the newest release that has one.
LEGS_PIP_OPTS=(--prefer-binary --only-binary=numpy)

# logged LOG NAME COMMAND...: one timed stage of a step, its output appended
# to the file LOG; on failure the end of LOG is shown and the script stops.
# A stage that runs long (a compile) says every LEGS_HEARTBEAT seconds
# (default 30) how far it is, with the last line of its log, so that a
# newcomer never stares at a silent terminal.
LEGS_HEARTBEAT=${QUORVEL_HEARTBEAT:-30}
logged() {
    local log=$1 name=$2 t0=$EPOCHREALTIME pid rc=0 last
    shift 2
    say "  $name ..."
    mkdir -p "${log%/*}"
    "$@" >>"$log" 2>&1 &
    pid=$!
    while ! wait_for "$pid" "$LEGS_HEARTBEAT"; do
        # the end of a long line: what a compile line names last is its source
        last=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r')
        ((${#last} <= 100)) || last="...${last: -80}"
        say "  $name: $(elapsed "$t0") so far${last:+ ... $last}"
    done
    wait "$pid" || rc=$?
    if ((rc != 0)); then
        tail -n 40 "$log" >&2
        say "ERROR: $name failed (full log: $log)"
        exit 1
    fi
    say "  $name: $(elapsed "$t0")"
}

# wait_for PID SECONDS: true once PID has ended, false if it still runs
# after SECONDS
wait_for() {
    local pid=$1 n=$(($2 * 10))
    while ((n-- > 0)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$pid" 2>/dev/null
}

# legs_cache: the folder under which the legs and the tools' own caches live
legs_cache() { printf '%s\n' "${QUORVEL_LEGS:-${HOME:-/root}/.cache/quorvel/legs}"; }

# checkout_root: the project checkout the tools work on (from the current directory)
checkout_root() { git rev-parse --show-toplevel 2>/dev/null || pwd -P; }

# copy_committable TOP DEST [PATH...]: the files of checkout TOP that a
# commit would hold (tracked, and new ones git does not ignore), as they are
# in the working tree, copied into DEST (below PATHs only, if given)
copy_committable() {
    local top=$1 dest=$2
    shift 2
    mkdir -p "$dest"
    (cd "$top" && git ls-files -z --cached --others --exclude-standard -- "$@" |
        while IFS= read -r -d '' f; do if [[ -e $f ]]; then printf '%s\0' "$f"; fi; done |
        tar --null -T - -cf -) | tar -xf - -C "$dest"
}

# print_help SCRIPT: the comment block that opens SCRIPT (after its #! line),
# up to the first line that is not a comment, without the leading "# "
print_help() { awk 'NR == 1 && /^#!/ { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$1"; }

# default_legs all|first: the legs a tool works on when it is given none,
# one a line. "all" (the test command): cp314t first, then those of cp314
# and cp313t this machine can have. "first" (run, bench, soak): the first
# of cp314t, cp314, cp313t it can have. A leg left out is said on stderr
# in one line with the reason. Prints nothing when the machine can have none.
default_legs() {
    local l
    for l in cp314t cp314 cp313t; do
        if bash "$TOOLS_DIR/leg" "$l" available; then
            echo "$l"
            [[ $1 == first ]] && return 0
        else
            say "skipping leg $l"
        fi
    done
    return 0
}

# required_legs: the legs named in QUORVEL_REQUIRE_LEGS (CI sets it), one
# a line; a run that cannot have one of them fails instead of skipping it
required_legs() { printf '%s\n' ${QUORVEL_REQUIRE_LEGS:-}; }

# leg_required LEG: is LEG among them?
leg_required() { [[ " ${QUORVEL_REQUIRE_LEGS:-} " == *" $1 "* ]]; }

# leg LEG ACTION [ARGS...]: tools/leg, for the scripts that drive legs
leg() { bash "$TOOLS_DIR/leg" "$@"; }

# legs_and_args SCRIPT ARGS...: the command line of a script that takes
# "[LEG...] [-- ARGS...]" (bench, soak): sets the arrays legs and args,
# prints SCRIPT's help and exits on -h/--help; with no LEG, legs is the
# first leg this machine can have (default_legs first)
legs_and_args() {
    local script=$1
    shift
    legs=() args=()
    while (($#)); do
        case $1 in
        --) shift; args=("$@"); break ;;
        -h | --help) print_help "$script"; exit 0 ;;
        *) legs+=("$1") ;;
        esac
        shift
    done
    if ((${#legs[@]} == 0)); then
        mapfile -t legs < <(default_legs first)
        ((${#legs[@]})) || { say "no leg can be had on this machine (see the messages above)"; exit 1; }
    fi
}
