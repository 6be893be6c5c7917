# shellcheck shell=bash
# The recipe the legs built from a CPython source tarball share (cp313t,
# cp314t and its ThreadSanitizer twin): unpack, configure, make, install
# into the leg's cache, then a venv of the PyPI test dependencies beside it.
# No PGO/LTO, -O2. `--with-ensurepip=install` takes pip from the wheel the
# source itself carries (Lib/ensurepip/_bundled), so no pip is fetched for
# the interpreter; the venv then gets the test dependencies from PyPI.
#
# A leg script sources this file, then sets:
#   SRC_VERSION      "3.13" or "3.14": names the installed executable
#   SRC_RECIPE       part of every step's key: bump it when the recipe
#                    changes what the steps make
# and defines:
#   src_tarball      prints the path of the source tarball (fails if none)
#   src_fetch        gets the tarball and checks it (step "source")
#   src_source_key   prints the words that identify the source (its key)
# and may override the hooks below (tsan.sh does).

SRC_RECIPE=1
SRC_VERSION=
# Host packages needed to build a usable interpreter (ssl for pip, zlib, ffi,
# bz2, lzma, sqlite, uuid, readline, curses).
SRC_HOST_DEPS=(build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev
    libbz2-dev liblzma-dev libsqlite3-dev uuid-dev libreadline-dev libncurses-dev)
SRC_CONFIGURE=(--disable-gil --disable-test-modules --with-ensurepip=install
    "OPT=-DNDEBUG -fwrapv -O2 -Wall")
# Commands the build needs on the host; options of `python -m venv`.
SRC_BUILD_TOOLS=(make gcc tar)
SRC_VENV_OPTS=()
# Modules the build must have; the optional ones are only reported.
SRC_NEED_MODULES=(ssl zlib _ctypes bz2 lzma _hashlib)
SRC_WANT_MODULES=(sqlite3 readline _uuid _curses)

SRC_PREFIX=$LEG_DIR/python
SRC_VENV=$LEG_DIR/venv
SRC_LOG=$LEG_DIR/logs/build.log
# What a finished build leaves, besides the interpreter; the build is
# redone when one has gone missing.
SRC_PRODUCTS=()

# src_python: the installed interpreter
src_python() { printf '%s/bin/python%st\n' "$SRC_PREFIX" "$SRC_VERSION"; }

# Hooks for a leg made by this recipe with other settings (tsan.sh):
#   src_from_source DIR  take what the leg keeps from the unpacked source tree
#   src_env              the environment the leg's python runs in, from the
#                        build's own runs of it to `tools/leg LEG run`
#   src_run_env          what `tools/leg LEG run` adds to that
#   src_toolchain        lines that name the compilers, part of the build's key
src_from_source() { src_plain_compileall "$1"; }
src_env() { :; }
src_run_env() { :; }
src_toolchain() { gcc --version | head -n 1; }

# src_plain_compileall TREE: nothing runs on a leg's interpreter with -O or
# -OO, so `make install` byte-compiles the standard library at the plain
# level only: a third of the install's work (minutes on 2 cores).
src_plain_compileall() {
    local mk=$1/Makefile.pre.in
    # shellcheck disable=SC2016 # make's $(...), not the shell's
    if grep -qF -- '-o 0 -o 1 -o 2 $(COMPILEALL_OPTS)' "$mk"; then
        sed -i 's/-o 0 -o 1 -o 2 $(COMPILEALL_OPTS)/-o 0 $(COMPILEALL_OPTS)/' "$mk"
    else
        say "  note: $mk byte-compiles otherwise; left as it is"
    fi
}

src_host_deps() { host_apt_install "${SRC_HOST_DEPS[@]}"; }

# src_build_available: can this machine build the leg (root for the host
# packages, PyPI for the venv)? Says why not.
src_build_available() {
    if ! is_root && [[ -n $(host_missing "${SRC_HOST_DEPS[@]}") ]]; then
        say "not available: installing the build dependencies needs root: $(host_missing "${SRC_HOST_DEPS[@]}" | xargs)"
        return 1
    fi
    if ! probe_pypi python3; then
        say "not available: pip cannot reach the package index (PyPI)"
        return 1
    fi
}

src_build() {
    local b=$LEG_DIR/build tarball py jobs
    need_cmd "${SRC_BUILD_TOOLS[@]}"
    need_disk "$LEG_DIR" 2500 "building CPython $SRC_VERSION"
    tarball=$(src_tarball) || die "no source tarball for $LEG"
    py=$(src_python)
    jobs=$(nproc)
    rm -rf "$b" "$SRC_PREFIX" "$SRC_VENV"
    mkdir -p "$b" "${SRC_LOG%/*}"
    : >"$SRC_LOG"
    say "  building CPython $SRC_VERSION from ${tarball##*/} on $jobs cores (log: $SRC_LOG)"
    logged "$SRC_LOG" "unpack ${tarball##*/}" tar -xf "$tarball" -C "$b" --strip-components=1
    src_from_source "$b"
    src_env
    # shellcheck disable=SC2016 # expanded by the inner shell
    logged "$SRC_LOG" "configure" bash -c 'cd "$1" && shift && ./configure "$@"' _ "$b" \
        --prefix="$SRC_PREFIX" "${SRC_CONFIGURE[@]}"
    logged "$SRC_LOG" "make -j$jobs" make -C "$b" -j"$jobs"
    logged "$SRC_LOG" "make install" make -C "$b" install
    rm -rf "$b"
    "$py" -c 'import sys, sysconfig; sys.exit(sysconfig.get_config_var("Py_GIL_DISABLED") != 1)' ||
        die "$py is not free-threaded (Py_GIL_DISABLED != 1)"
    local m missing=()
    for m in "${SRC_NEED_MODULES[@]}"; do
        "$py" -c "import $m" 2>/dev/null || missing+=("$m")
    done
    ((${#missing[@]} == 0)) || die "the build lacks modules: ${missing[*]} (see $SRC_LOG)"
    for m in "${SRC_WANT_MODULES[@]}"; do
        "$py" -c "import $m" 2>/dev/null || say "  note: optional module $m is missing"
    done
}

src_venv() { pip_venv "$(src_python)" "$SRC_VENV" "${SRC_VENV_OPTS[@]}"; }

# src_provision: the steps, each cached under its key
src_provision() {
    local t0=$EPOCHREALTIME k_src k_build k_venv tarball f py toolchain
    lock_leg
    py=$(src_python)
    # what has gone missing is made again
    src_tarball >/dev/null 2>&1 || stamp_drop source
    for f in "$py" "${SRC_PRODUCTS[@]}"; do [[ -e $f ]] || stamp_drop build; done
    [[ -x $SRC_VENV/bin/python ]] || stamp_drop venv
    k_src=$(key_of "$SRC_RECIPE" "$(src_source_key)")
    step host-deps "" src_host_deps
    step source "$k_src" src_fetch
    tarball=$(src_tarball) || die "no source tarball for $LEG"
    mapfile -t toolchain < <(src_toolchain)
    k_build=$(key_of "$(stamp_id source)" "${tarball##*/}" "${SRC_CONFIGURE[@]}" "${toolchain[@]}")
    step build "$k_build" src_build
    src_env
    k_venv=$(key_of "$(stamp_id build)" "${LEGS_PYPI_TEST_DEPS[@]}" "${LEGS_PIP_OPTS[@]}" "${SRC_VENV_OPTS[@]}")
    if ! stamp_is venv "$k_venv"; then
        need_disk "$LEG_DIR" 1000 "the $LEG venv"
        probe_pypi "$py" || die "pip cannot reach the package index (PyPI) within 90 s: no network to the registry?"
    fi
    step venv "$k_venv" src_venv
    "$SRC_VENV/bin/python" -c 'import sys; sys.exit(sys._is_gil_enabled())' ||
        die "the GIL is enabled in $SRC_VENV/bin/python"
    say "ready: $("$SRC_VENV/bin/python" -c 'import sys; print(sys.version.split()[0], "free-threaded, GIL enabled:", sys._is_gil_enabled())') in $(elapsed "$t0"), cache $(leg_size)"
}

src_provisioned() { [[ -f $(stamp_file venv) && -x $SRC_VENV/bin/python ]]; }

src_run() {
    src_provisioned || die "not provisioned: run 'tools/leg $LEG provision' first"
    export VIRTUAL_ENV=$SRC_VENV PATH=$SRC_VENV/bin:$PATH
    unset PYTHONHOME
    src_env
    src_run_env
    legs_exec "$@"
}
