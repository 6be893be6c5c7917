# shellcheck shell=bash
# Leg cp314t: free-threaded CPython 3.14, the interpreter the module is for.
# In this order of preference:
#   1. a python3.14t already on this machine (on PATH, or the executable
#      named by QUORVEL_PYTHON314T), used as it is, with a venv in the cache
#      holding the test dependencies from PyPI;
#   2. otherwise built here (source-build.sh, --disable-gil) from a CPython
#      3.14 source tarball: the file named by QUORVEL_CPYTHON_SOURCE, else
#      the newest Python-3.14.*.tar.xz in ../shared/cpython/ beside the
#      checkout. When a SHA256SUMS file lies beside the tarball, the tarball
#      must match its line there, or the leg refuses it.
# cp314t-tsan.sh sets CP314T_FROM_SOURCE=1 to take the second way always,
# and CP314T_TEST_MODULES=no.

CP314T_SHARED_SOURCES=$TOOLS_DIR/../../shared/cpython
CP314T_HOW="put a free-threaded python3.14t on PATH (or name it in QUORVEL_PYTHON314T), or a CPython 3.14 source tarball in QUORVEL_CPYTHON_SOURCE (default: ../shared/cpython/Python-3.14.*.tar.xz beside the checkout)"

cp314t_python() {
    local py=${QUORVEL_PYTHON314T:-}
    if [[ -n $py ]]; then
        [[ -x $py ]] || command -v "$py" >/dev/null 2>&1 || return 1
        command -v "$py"
    else
        command -v python3.14t
    fi
}

# cp314t_check PYTHON: is it a free-threaded 3.14?
cp314t_check() {
    "$1" -c 'import sys, sysconfig
ok = sys.version_info[:2] == (3, 14) and sysconfig.get_config_var("Py_GIL_DISABLED") == 1
sys.exit(0 if ok else 1)' 2>/dev/null
}

# cp314t_origin: the source tarball this machine offers (fails if none)
cp314t_origin() {
    local f
    if [[ -n ${QUORVEL_CPYTHON_SOURCE:-} ]]; then
        [[ -f $QUORVEL_CPYTHON_SOURCE ]] || return 1
        printf '%s\n' "$QUORVEL_CPYTHON_SOURCE"
        return 0
    fi
    f=$(printf '%s\n' "$CP314T_SHARED_SOURCES"/Python-3.14.*.tar.xz | sort -V | tail -n 1)
    [[ -f $f ]] || return 1
    printf '%s\n' "$(cd "${f%/*}" && pwd -P)/${f##*/}"
}

if [[ -z ${CP314T_FROM_SOURCE:-} ]] && cp314t_python >/dev/null 2>&1; then
    # ------------------------------------------------ a python3.14t of the machine's
    CP314T_RECIPE=1
    CP314T_VENV=$LEG_DIR/venv

    leg_available() {
        local py
        py=$(cp314t_python)
        if ! cp314t_check "$py"; then
            say "not available: $py is not a free-threaded CPython 3.14"
            return 1
        fi
    }

    cp314t_venv() { pip_venv "$1" "$CP314T_VENV"; }

    leg_provision() {
        local py ver key t0=$EPOCHREALTIME
        py=$(cp314t_python) || die "no python3.14t on PATH and QUORVEL_PYTHON314T not set"
        cp314t_check "$py" || die "$py is not a free-threaded CPython 3.14 (Py_GIL_DISABLED != 1)"
        lock_leg
        ver=$("$py" -c 'import sys; print(sys.version)')
        [[ -x $CP314T_VENV/bin/python ]] || stamp_drop venv
        key=$(key_of "$CP314T_RECIPE" "$(readlink -f "$py")" "$ver" "${LEGS_PYPI_TEST_DEPS[@]}" "${LEGS_PIP_OPTS[@]}")
        if ! stamp_is venv "$key"; then
            need_disk "$LEG_DIR" 1000 "the cp314t venv"
            probe_pypi "$py" || die "pip cannot reach the package index (PyPI) within 90 s: no network to the registry?"
        fi
        step venv "$key" cp314t_venv "$py"
        [[ -x $CP314T_VENV/bin/python ]] || die "the venv $CP314T_VENV is broken; remove it and provision again"
        say "ready: $("$CP314T_VENV/bin/python" -c 'import sys; print(sys.executable, sys.version.split()[0])') in $(elapsed "$t0"), cache $(leg_size)"
    }

    leg_run() {
        [[ -f $(stamp_file venv) && -x $CP314T_VENV/bin/python ]] ||
            die "not provisioned: run 'tools/leg $LEG provision' first"
        export VIRTUAL_ENV=$CP314T_VENV PATH=$CP314T_VENV/bin:$PATH
        unset PYTHONHOME
        legs_exec "$@"
    }
else
    # ------------------------------------------------ built from a source tarball
    # shellcheck source-path=SCRIPTDIR source=source-build.sh
    . "$LEGS_LIB/source-build.sh"
    SRC_VERSION=3.14
    # The target keeps CPython's test modules: the suite fails the
    # interpreter's own allocations through _testcapi. (The ThreadSanitizer
    # build, which runs only the threaded tests, leaves them out.)
    if [[ ${CP314T_TEST_MODULES:-yes} == yes ]]; then
        mapfile -t SRC_CONFIGURE < <(without --disable-test-modules "${SRC_CONFIGURE[@]}")
    fi
    CP314T_CACHED=$LEG_DIR/src

    # The cached copy, checked when it was taken, serves once the origin has gone.
    src_tarball() {
        local f
        for f in "$CP314T_CACHED"/Python-3.14.*.tar.xz; do
            [[ -f $f ]] && { printf '%s\n' "$f"; return 0; }
        done
        return 1
    }

    src_source_key() {
        local f
        f=$(cp314t_origin) || f=$(src_tarball) || return 0
        sha256sum "$f" | cut -d' ' -f1
    }

    # cp314t_verify TARBALL: against the SHA256SUMS beside it, when there is one
    cp314t_verify() {
        local f=$1 sums want got
        sums=${f%/*}/SHA256SUMS
        if [[ ! -f $sums ]]; then
            say "  note: no SHA256SUMS beside ${f##*/}: its checksum is not checked"
            return 0
        fi
        want=$(awk -v n="${f##*/}" '{ sub(/^\*/, "", $2) } $2 == n { print $1; exit }' "$sums")
        [[ -n $want ]] || die "$sums has no line for ${f##*/}: refusing an unlisted source tarball"
        got=$(sha256sum "$f" | cut -d' ' -f1)
        [[ $got == "$want" ]] ||
            die "${f##*/} does not match $sums (sha256 $got, expected $want): refusing it; fetch the tarball again"
        say "  ${f##*/}: sha256 matches $sums"
    }

    src_fetch() {
        local f
        f=$(cp314t_origin) || die "no CPython 3.14 source tarball: $CP314T_HOW"
        cp314t_verify "$f"
        rm -rf "$CP314T_CACHED"
        mkdir -p "$CP314T_CACHED"
        cp "$f" "$CP314T_CACHED/"
        say "  using ${f##*/}"
    }

    leg_available() {
        src_provisioned && return 0
        if ! cp314t_origin >/dev/null; then
            say "not available: $CP314T_HOW"
            return 1
        fi
        src_build_available
    }

    leg_provision() {
        # A tarball that changed or fails its checksum is refused before the
        # cached build is trusted.
        local f
        if f=$(cp314t_origin); then cp314t_verify "$f"; fi
        src_provision
    }
    leg_run() { src_run "$@"; }
fi
