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

# checkout_root: the project checkout the tools work on (from the current directory)
checkout_root() { git rev-parse --show-toplevel 2>/dev/null || pwd -P; }

# print_help SCRIPT: the comment block that opens SCRIPT (after its #! line),
# up to the first line that is not a comment, without the leading "# "
print_help() { awk 'NR == 1 && /^#!/ { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$1"; }

# default_legs all|first: the legs a tool works on when it is given none,
# one a line: cp314t when this machine has it, otherwise those of cp314 and
# cp313t it can have (saying on stderr why another is left out); "first"
# stops at the first of them, probing no more.  Prints nothing when the
# machine can have none.
default_legs() {
    local l
    if bash "$TOOLS_DIR/leg" cp314t available 2>/dev/null; then
        echo cp314t
        return 0
    fi
    for l in cp314 cp313t; do
        if bash "$TOOLS_DIR/leg" "$l" available; then
            echo "$l"
            [[ $1 == first ]] && return 0
        else
            say "skipping leg $l"
        fi
    done
    return 0
}
