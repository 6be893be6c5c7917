# shellcheck shell=bash
# Leg cp313t: a free-threaded CPython 3.13 built here from the pristine
# upstream tarball shipped in Debian's python3.13 source package of the stable
# suite (Debian's own patches are not applied), fetched with `apt-get source`
# through a private apt configuration. Configured with --disable-gil, no
# PGO/LTO, -O2; installed into the cache with a venv of the PyPI test
# dependencies next to it.

CP313T_RECIPE=1
CP313T_SUITE=trixie
CP313T_SRCPKG=python3.13
# Host packages needed to build a usable interpreter (ssl for pip, zlib, ffi,
# bz2, lzma, sqlite, uuid, readline, curses).
CP313T_HOST_DEPS=(build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev
    libbz2-dev liblzma-dev libsqlite3-dev uuid-dev libreadline-dev libncurses-dev)
CP313T_CONFIGURE=(--disable-gil --disable-test-modules --with-ensurepip=install
    "OPT=-DNDEBUG -fwrapv -O2 -Wall")
# Commands the build needs on the host; options of `python -m venv`.
CP313T_BUILD_TOOLS=(make gcc tar)
CP313T_VENV_OPTS=()
# Modules the build must have; the optional ones are only reported.
CP313T_NEED_MODULES=(ssl zlib _ctypes bz2 lzma _hashlib)
CP313T_WANT_MODULES=(sqlite3 readline _uuid _curses)

CP313T_PREFIX=$LEG_DIR/python
CP313T_PYTHON=$CP313T_PREFIX/bin/python3.13t
CP313T_VENV=$LEG_DIR/venv
CP313T_LOG=$LEG_DIR/logs/build.log
# What a finished build leaves; the build is redone when one has gone missing.
CP313T_PRODUCTS=("$CP313T_PYTHON")

# Hooks for a leg made by this recipe with other settings (cp313t-tsan.sh):
#   cp313t_from_source DIR  take what the leg keeps from the unpacked source tree
#   cp313t_env              the environment the leg's python runs in, from the
#                           build's own runs of it to `tools/leg LEG run`
#   cp313t_run_env          what `tools/leg LEG run` adds to that
#   cp313t_toolchain        lines that name the compilers, part of the build's key
cp313t_from_source() { :; }
cp313t_env() { :; }
cp313t_run_env() { :; }
cp313t_toolchain() { :; }

leg_available() {
    if [[ -f $(stamp_file venv) && -x $CP313T_VENV/bin/python ]]; then
        return 0
    fi
    if ! is_root && [[ -n $(host_missing "${CP313T_HOST_DEPS[@]}") ]]; then
        say "not available: installing the build dependencies needs root: $(host_missing "${CP313T_HOST_DEPS[@]}" | xargs)"
        return 1
    fi
    if ! probe_url "$(debian_mirror)/dists/$CP313T_SUITE/InRelease"; then
        say "not available: the Debian mirror $(debian_mirror) cannot be reached"
        return 1
    fi
    if ! probe_pypi python3; then
        say "not available: pip cannot reach the package index (PyPI)"
        return 1
    fi
}

cp313t_orig() {
    local f
    for f in "$LEG_DIR"/src/*.orig.tar.*; do
        [[ $f == *.asc ]] && continue
        [[ -f $f ]] && { printf '%s\n' "$f"; return 0; }
    done
    return 1
}

cp313t_host_deps() { host_apt_install "${CP313T_HOST_DEPS[@]}"; }

cp313t_fetch_source() {
    local kr apt=$LEG_DIR/apt src=$LEG_DIR/src
    probe_mirror "$CP313T_SUITE"
    need_disk "$LEG_DIR" 500 "the $CP313T_SRCPKG source package"
    kr=$(keyring_for "$CP313T_SUITE" "$LEG_DIR/keyring")
    rm -rf "$apt" "$src"
    papt_init "$apt" "deb-src [signed-by=$kr] $(debian_mirror) $CP313T_SUITE main"
    papt "$apt" apt-get update -q >/dev/null || die "apt-get update failed for the private $CP313T_SUITE sources"
    mkdir -p "$src"
    (cd "$src" && papt "$apt" apt-get source -q --download-only "$CP313T_SRCPKG" >/dev/null) ||
        die "apt-get source $CP313T_SRCPKG failed"
    rm -rf "$apt/state/lists" # the index is not needed any more
    say "  got $(cd "$src" && ls -- *.dsc)"
}

cp313t_build() {
    local b=$LEG_DIR/build orig
    need_cmd "${CP313T_BUILD_TOOLS[@]}"
    need_disk "$LEG_DIR" 2500 "building CPython 3.13"
    orig=$(cp313t_orig) || die "no upstream tarball in $LEG_DIR/src"
    rm -rf "$b" "$CP313T_PREFIX" "$CP313T_VENV"
    mkdir -p "$b" "${CP313T_LOG%/*}"
    : >"$CP313T_LOG"
    logged "$CP313T_LOG" "unpack ${orig##*/}" tar -xf "$orig" -C "$b" --strip-components=1
    cp313t_from_source "$b"
    cp313t_env
    # shellcheck disable=SC2016 # expanded by the inner shell
    logged "$CP313T_LOG" "configure" bash -c 'cd "$1" && shift && ./configure "$@"' _ "$b" \
        --prefix="$CP313T_PREFIX" "${CP313T_CONFIGURE[@]}"
    logged "$CP313T_LOG" "make -j$(nproc)" make -C "$b" -j"$(nproc)"
    logged "$CP313T_LOG" "make install" make -C "$b" install
    rm -rf "$b"
    "$CP313T_PYTHON" -c 'import sys, sysconfig; sys.exit(sysconfig.get_config_var("Py_GIL_DISABLED") != 1)' ||
        die "$CP313T_PYTHON is not free-threaded (Py_GIL_DISABLED != 1)"
    local m missing=()
    for m in "${CP313T_NEED_MODULES[@]}"; do
        "$CP313T_PYTHON" -c "import $m" 2>/dev/null || missing+=("$m")
    done
    ((${#missing[@]} == 0)) || die "the build lacks modules: ${missing[*]} (see $CP313T_LOG)"
    for m in "${CP313T_WANT_MODULES[@]}"; do
        "$CP313T_PYTHON" -c "import $m" 2>/dev/null || say "  note: optional module $m is missing"
    done
}

cp313t_venv() { pip_venv "$CP313T_PYTHON" "$CP313T_VENV" "${CP313T_VENV_OPTS[@]}"; }

leg_provision() {
    local t0=$EPOCHREALTIME k_src k_build k_venv orig f toolchain
    lock_leg
    # what has gone missing is made again
    cp313t_orig >/dev/null || stamp_drop source
    for f in "${CP313T_PRODUCTS[@]}"; do [[ -e $f ]] || stamp_drop build; done
    [[ -x $CP313T_VENV/bin/python ]] || stamp_drop venv
    k_src=$(key_of "$CP313T_RECIPE" "$CP313T_SUITE" "$CP313T_SRCPKG")
    step host-deps "" cp313t_host_deps
    step source "$k_src" cp313t_fetch_source
    orig=$(cp313t_orig) || die "no upstream tarball in $LEG_DIR/src"
    mapfile -t toolchain < <(cp313t_toolchain)
    k_build=$(key_of "$(stamp_id source)" "${orig##*/}" "${CP313T_CONFIGURE[@]}" "${toolchain[@]}")
    step build "$k_build" cp313t_build
    cp313t_env
    k_venv=$(key_of "$(stamp_id build)" "${LEGS_PYPI_TEST_DEPS[@]}" "${LEGS_PIP_OPTS[@]}" "${CP313T_VENV_OPTS[@]}")
    if ! stamp_is venv "$k_venv"; then
        need_disk "$LEG_DIR" 1000 "the $LEG venv"
        probe_pypi "$CP313T_PYTHON" || die "pip cannot reach the package index (PyPI) within 90 s: no network to the registry?"
    fi
    step venv "$k_venv" cp313t_venv
    "$CP313T_VENV/bin/python" -c 'import sys; sys.exit(sys._is_gil_enabled())' ||
        die "the GIL is enabled in $CP313T_VENV/bin/python"
    say "ready: $("$CP313T_VENV/bin/python" -c 'import sys; print(sys.version.split()[0], "free-threaded, GIL enabled:", sys._is_gil_enabled())') in $(elapsed "$t0"), cache $(leg_size)"
}

leg_run() {
    [[ -f $(stamp_file venv) && -x $CP313T_VENV/bin/python ]] ||
        die "not provisioned: run 'tools/leg $LEG provision' first"
    export VIRTUAL_ENV=$CP313T_VENV PATH=$CP313T_VENV/bin:$PATH
    unset PYTHONHOME
    cp313t_env
    cp313t_run_env
    legs_exec "$@"
}
