# shellcheck shell=bash
# Shared helpers for the leg scripts. Sourced by tools/leg after it has set
# LEG (the leg's name); not meant to be run on its own.
#
# Environment:
#   QUORVEL_LEGS            cache root (default: ~/.cache/quorvel/legs), one folder per leg
#   QUORVEL_DEBIAN_MIRROR   Debian mirror to use (default: read from the host's apt sources)
#   QUORVEL_KEYRING_ROUTE   "auto" (default): use the host's archive keyring when it
#                           verifies the suite, else fetch a newer one; "fetch": always
#                           fetch the newest debian-archive-keyring package (verified)

# shellcheck disable=SC2034 # used by the leg scripts
LEGS_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$LEGS_LIB/../lib.sh"
LEGS_CACHE=$(legs_cache)
LEG=${LEG:?LEG must be set before sourcing common.sh}
LEG_DIR=$LEGS_CACHE/$LEG


export DEBIAN_FRONTEND=noninteractive

# ---------------------------------------------------------------- messages

# say (tools/lib.sh) names the leg; die says what failed and stops
SAY_AS=$LEG
die() { printf '[%s] ERROR: %s\n' "$LEG" "$*" >&2; exit 1; }

LEGS_STEP=
LEGS_STEP_T0=
_legs_on_exit() {
    local rc=$1
    [[ -n $LEGS_TMP && -d $LEGS_TMP ]] && rm -rf "$LEGS_TMP"
    if ((rc != 0)) && [[ -n $LEGS_STEP ]]; then
        printf '[%s] FAILED in step "%s" (exit %s, after %s)\n' \
            "$LEG" "$LEGS_STEP" "$rc" "$(elapsed "$LEGS_STEP_T0")" >&2
    fi
}
trap '_legs_on_exit $?' EXIT

# legs_tmp: a scratch directory, removed when the script exits (subshells
# share it: they do not run the EXIT trap)
LEGS_TMP=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-legs.XXXXXX")
legs_tmp() { printf '%s\n' "$LEGS_TMP"; }

# legs_exec COMMAND...: replace this shell by COMMAND (after cleaning up)
legs_exec() {
    rm -rf "$LEGS_TMP"
    trap - EXIT
    exec "$@"
}

# ---------------------------------------------------------------- stamps and steps

# key_of WORDS...: a short hash of its arguments, used as a stamp key
key_of() { printf '%s\n' "$@" | sha256sum | cut -c1-16; }

stamp_file() { printf '%s/.stamps/%s\n' "$LEG_DIR" "$1"; }

# A stamp holds "KEY COMPLETION-TIME". A later step's key includes the
# whole stamp of the step it builds on (stamp_id), so that redoing a step
# redoes the ones after it.

# stamp_is NAME KEY: true if step NAME was completed with KEY
stamp_is() {
    local f k _
    f=$(stamp_file "$1")
    [[ -f $f ]] || return 1
    read -r k _ <"$f"
    [[ $k == "$2" ]]
}

# stamp_id NAME: the stamp's whole content (empty if not done)
stamp_id() {
    local f; f=$(stamp_file "$1")
    [[ -f $f ]] && cat "$f"
    return 0
}

# stamp_drop NAME: forget that step NAME was done
stamp_drop() { rm -f "$(stamp_file "$1")"; }

# step NAME KEY FUNCTION [ARGS...]
# Runs FUNCTION unless step NAME is already stamped with KEY; prints what it
# does and how long it took. An empty KEY means "always run, never stamp".
step() {
    local name=$1 key=$2 f
    shift 2
    f=$(stamp_file "$name")
    if [[ -n $key ]] && stamp_is "$name" "$key"; then
        say "step $name: up to date"
        return 0
    fi
    rm -f "$f"
    say "step $name ..."
    LEGS_STEP=$name
    LEGS_STEP_T0=$EPOCHREALTIME
    "$@"
    if [[ -n $key ]]; then
        mkdir -p "${f%/*}"
        printf '%s %s\n' "$key" "$EPOCHREALTIME" >"$f"
    fi
    say "step $name: done in $(elapsed "$LEGS_STEP_T0")"
    LEGS_STEP=
}

# lock_leg: one provisioning of a leg at a time
# lock_leg: one provisioning of a leg at a time. While another holds the
# lock (tools/test provisions legs ahead in the background), it says every
# LEGS_HEARTBEAT seconds what that one is doing, from its log.
LEGS_AHEAD_LOG=$LEG_DIR/logs/ahead.log
lock_leg() {
    local t0=$EPOCHREALTIME waited=0 last
    mkdir -p "$LEG_DIR"
    exec 9>"$LEG_DIR/.lock"
    until flock -w "$LEGS_HEARTBEAT" 9; do
        waited=$((waited + LEGS_HEARTBEAT))
        ((waited < 7200)) || die "could not lock $LEG_DIR/.lock"
        last=$(tail -n 1 "$LEGS_AHEAD_LOG" 2>/dev/null | cut -c1-110)
        say "waiting $(elapsed "$t0") for the provisioning under way${last:+: $last}"
    done
}

# ---------------------------------------------------------------- checks

is_root() { [[ $(id -u) == 0 ]]; }

need_root() {
    is_root || die "must run as root ($*)"
}

need_cmd() {
    local c
    for c in "$@"; do
        command -v "$c" >/dev/null 2>&1 || die "missing tool: $c"
    done
}

# need_disk DIR MEGABYTES WHAT: fail early when DIR's file system is too full
need_disk() {
    local dir=$1 want=$2 what=$3 avail
    mkdir -p "$dir"
    avail=$(df -Pm "$dir" | awk 'NR == 2 { print $4 }')
    if [[ -z $avail ]] || ((avail < want)); then
        die "not enough free disk space for $what: ${avail:-?} MB free in $dir, need about $want MB (set QUORVEL_LEGS to use another place)"
    fi
}

# host_missing PACKAGE...: prints those not installed on the host
host_missing() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            printf '%s\n' "$p"
    done
}

# host_apt_install PACKAGE...: install the missing ones on the host
LEGS_HOST_APT_UPDATED=
host_apt_install() {
    local missing=()
    mapfile -t missing < <(host_missing "$@")
    ((${#missing[@]})) || return 0
    need_root "installs host packages with apt-get: ${missing[*]}"
    need_cmd apt-get
    say "installing host packages: ${missing[*]}"
    # another apt-get at work on the host (unattended upgrades, ...) is waited for
    if [[ -z $LEGS_HOST_APT_UPDATED ]]; then
        apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null || die "apt-get update failed on the host"
        LEGS_HOST_APT_UPDATED=1
    fi
    apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null ||
        die "apt-get install failed on the host for: ${missing[*]}"
}

# ---------------------------------------------------------------- network

# fetch_url URL FILE: download with whatever client the host has
fetch_url() {
    local url=$1 out=$2
    if command -v curl >/dev/null 2>&1; then
        curl -fsSL --retry 2 -m 60 -o "$out" "$url"
    elif [[ -x /usr/lib/apt/apt-helper ]]; then
        timeout 60 /usr/lib/apt/apt-helper download-file "$url" "$out" >/dev/null
    else
        timeout 60 python3 -c 'import sys, urllib.request; urllib.request.urlretrieve(sys.argv[1], sys.argv[2])' "$url" "$out"
    fi
}

# probe_url URL: quick reachability test (20 s at most)
probe_url() {
    local t; t=$(legs_tmp)/probe
    if command -v curl >/dev/null 2>&1; then
        curl -fsS -m 20 -o "$t" "$1" 2>/dev/null
    else
        timeout 20 bash -c "$(declare -f fetch_url); fetch_url \"\$1\" \"\$2\"" _ "$1" "$t" >/dev/null 2>&1
    fi
}

# probe_pypi [PYTHON]: can pip, as configured on this machine, see the index?
probe_pypi() {
    local py=${1:-python3}
    if ! "$py" -m pip --version >/dev/null 2>&1; then
        say "note: no pip for $py on the host, skipping the PyPI reachability probe"
        return 0
    fi
    timeout 90 "$py" -m pip index versions pip --timeout 20 --retries 1 >/dev/null 2>&1
}

# ---------------------------------------------------------------- Debian mirror

host_codename() {
    # shellcheck disable=SC1091
    (. /etc/os-release 2>/dev/null && printf '%s\n' "${VERSION_CODENAME:-}")
}

# host_apt_sources: "URI SUITE" for every enabled "deb" entry of the host
host_apt_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -r $f ]] || continue
        awk '!/^[[:space:]]*#/ && $1 == "deb" {
                 i = 2
                 if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                 if (i + 1 <= NF) print $i, $(i + 1)
             }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -r $f ]] || continue
        awk 'function flush(  n, m, a, b, U, S) {
                 if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled != "no") {
                     n = split(uris, U, /[[:space:]]+/); m = split(suites, S, /[[:space:]]+/)
                     for (a = 1; a <= n; a++) for (b = 1; b <= m; b++)
                         if (U[a] != "" && S[b] != "") print U[a], S[b]
                 }
                 types = uris = suites = ""; enabled = "yes"
             }
             BEGIN { enabled = "yes" }
             /^[[:space:]]*#/ { next }
             /^[[:space:]]*$/ { flush(); next }
             /^[^[:space:]]/ {
                 key = tolower($1); sub(/:$/, "", key)
                 val = $0; sub(/^[^:]*:[[:space:]]*/, "", val)
                 if (key == "types") types = val
                 else if (key == "uris") uris = val
                 else if (key == "suites") suites = val
                 else if (key == "enabled") enabled = tolower(val)
             }
             END { flush() }' "$f"
    done
}

# debian_mirror: the host's Debian archive address (the entry carrying the
# host's own release), or QUORVEL_DEBIAN_MIRROR
LEGS_MIRROR=
debian_mirror() {
    if [[ -z $LEGS_MIRROR ]]; then
        if [[ -n ${QUORVEL_DEBIAN_MIRROR:-} ]]; then
            LEGS_MIRROR=$QUORVEL_DEBIAN_MIRROR
        else
            local code list
            code=$(host_codename)
            list=$(host_apt_sources | awk '$1 ~ /^(https?|ftp|file):/')
            LEGS_MIRROR=$(awk -v c="$code" '$2 == c { print $1; exit }' <<<"$list")
            [[ -n $LEGS_MIRROR ]] ||
                LEGS_MIRROR=$(awk '$2 !~ /-security$/ { print $1; exit }' <<<"$list")
        fi
        LEGS_MIRROR=${LEGS_MIRROR%/}
        [[ -n $LEGS_MIRROR ]] ||
            die "no Debian mirror found in the host's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/); set QUORVEL_DEBIAN_MIRROR"
    fi
    printf '%s\n' "$LEGS_MIRROR"
}

# probe_mirror SUITE: die with a clear message if the mirror cannot be reached
probe_mirror() {
    local m; m=$(debian_mirror)
    probe_url "$m/dists/$1/InRelease" ||
        die "cannot reach the Debian mirror $m (dists/$1/InRelease) within 20 s: no network to the registry?"
}

# ---------------------------------------------------------------- private apt

# papt_init DIR SOURCES-LINE...: a private apt configuration in DIR (own
# sources, state, lists and cache); the system's configuration is not touched
papt_init() {
    local d=$1
    shift
    mkdir -p "$d"/{sources.list.d,preferences.d,trusted.gpg.d,state/lists/partial,cache/archives/partial}
    printf '%s\n' "$@" >"$d/sources.list"
    : >"$d/state/status"
    cat >"$d/apt.conf" <<EOF
Dir::Etc::SourceList "$d/sources.list";
Dir::Etc::SourceParts "$d/sources.list.d";
Dir::Etc::Preferences "$d/preferences";
Dir::Etc::PreferencesParts "$d/preferences.d";
Dir::Etc::Trusted "$d/trusted.gpg";
Dir::Etc::TrustedParts "$d/trusted.gpg.d";
Dir::State "$d/state";
Dir::State::status "$d/state/status";
Dir::Cache "$d/cache";
// the files live under root's home, out of reach of the _apt user
APT::Sandbox::User "root";
EOF
}

# papt DIR COMMAND ARGS...: run an apt command (apt-get, apt-cache) with it
papt() {
    local d=$1
    shift
    APT_CONFIG=$d/apt.conf "$@"
}

# ---------------------------------------------------------------- archive keys

host_keyring() {
    local k
    for k in /usr/share/keyrings/debian-archive-keyring.pgp /usr/share/keyrings/debian-archive-keyring.gpg; do
        [[ -r $k ]] && { printf '%s\n' "$k"; return 0; }
    done
    return 1
}

# release_verifies KEYRING SUITE: does KEYRING carry a good signature of the
# suite's InRelease on the mirror (at least one good, none bad)?
release_verifies() {
    local kr=$1 suite=$2 t st
    t=$(legs_tmp)/InRelease.$suite
    [[ -s $t ]] || fetch_url "$(debian_mirror)/dists/$suite/InRelease" "$t" 2>/dev/null || return 1
    st=$(gpgv --status-fd 1 --keyring "$kr" "$t" 2>/dev/null || true)
    grep -q '^\[GNUPG:\] GOODSIG ' <<<"$st" && ! grep -q '^\[GNUPG:\] BADSIG ' <<<"$st"
}

# keyring_for SUITE DIR: prints a keyring that verifies SUITE. The host's
# archive keyring when it does; otherwise the newest debian-archive-keyring
# package among the suites that the host keyring can verify, downloaded
# through apt (Release signature, index and package hashes all checked) and
# unpacked into DIR.
keyring_for() {
    local suite=$1 dir=$2 hk best_ver='' best_src='' src ver code deb x k
    need_cmd gpgv
    hk=$(host_keyring) || die "the host has no Debian archive keyring (apt-get install debian-archive-keyring)"
    if [[ ${QUORVEL_KEYRING_ROUTE:-auto} != fetch ]] && release_verifies "$hk" "$suite"; then
        say "the host keyring verifies $suite"
        printf '%s\n' "$hk"
        return 0
    fi
    say "looking for a newer debian-archive-keyring that verifies $suite"
    code=$(host_codename)
    rm -rf "$dir"
    mkdir -p "$dir"
    for src in stable testing ${code:+"$code-updates" "$code-backports" "$code"}; do
        release_verifies "$hk" "$src" || { say "  $src: not verifiable with the host keyring"; continue; }
        papt_init "$dir/apt-$src" "deb [signed-by=$hk] $(debian_mirror) $src main"
        papt "$dir/apt-$src" apt-get update -q >/dev/null 2>&1 || { say "  $src: apt-get update failed"; continue; }
        ver=$(papt "$dir/apt-$src" apt-cache policy debian-archive-keyring | awk '/Candidate:/ { print $2 }')
        say "  $src: debian-archive-keyring ${ver:-none}"
        [[ -n $ver && $ver != "(none)" ]] || continue
        if [[ -z $best_ver ]] || dpkg --compare-versions "$ver" gt "$best_ver"; then
            best_ver=$ver best_src=$src
        fi
    done
    [[ -n $best_src ]] || die "no suite verifiable with the host keyring offers debian-archive-keyring"
    (cd "$dir" && papt "$dir/apt-$best_src" apt-get download -q "debian-archive-keyring=$best_ver" >/dev/null) ||
        die "could not download debian-archive-keyring $best_ver from $best_src"
    deb=$(ls "$dir"/debian-archive-keyring_*.deb)
    x=$dir/unpacked
    dpkg-deb -x "$deb" "$x"
    for k in "$x/usr/share/keyrings/debian-archive-keyring.pgp" "$x/usr/share/keyrings/debian-archive-keyring.gpg"; do
        if [[ -L $k ]]; then # resolve inside the unpacked tree, not on the host
            local t; t=$(readlink "$k")
            if [[ $t == /* ]]; then k=$x$t; else k=${k%/*}/$t; fi
        fi
        [[ -f $k ]] || continue
        cp "$k" "$dir/keyring.gpg"
        break
    done
    [[ -f $dir/keyring.gpg ]] || die "debian-archive-keyring $best_ver holds no archive keyring"
    release_verifies "$dir/keyring.gpg" "$suite" ||
        die "debian-archive-keyring $best_ver (from $best_src) does not verify $suite either"
    rm -rf "$dir"/apt-* "$x" # keep only the keyring and the package it came in
    say "debian-archive-keyring $best_ver from $best_src verifies $suite"
    printf '%s\n' "$dir/keyring.gpg"
}

# ---------------------------------------------------------------- misc

# pip_venv PYTHON VENV [VENV-OPTION...]: a fresh venv with the PyPI test
# dependencies (options for `python -m venv` after the first two)
pip_venv() {
    local py=$1 venv=$2
    shift 2
    rm -rf "$venv"
    "$py" -m venv "$@" "$venv"
    "$venv/bin/python" -m pip install -q "${LEGS_PIP_OPTS[@]}" "${LEGS_PYPI_TEST_DEPS[@]}" ||
        die "pip could not install ${LEGS_PYPI_TEST_DEPS[*]} into $venv"
    "$venv/bin/python" -c "import $(IFS=,; echo "${LEGS_PYPI_TEST_IMPORTS[*]}")" ||
        die "the venv $venv lacks a test dependency"
}

# without NAME ITEM...: the items that are not NAME, one a line
without() {
    local x
    for x in "${@:2}"; do [[ $x == "$1" ]] || printf '%s\n' "$x"; done
}

# leg_size: disk used by this leg's cache folder
leg_size() { du -sh "$LEG_DIR" 2>/dev/null | cut -f1; }
