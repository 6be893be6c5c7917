# shellcheck shell=bash
# Leg cp313t-tsan: the cp313t recipe (the same source package, fetched and
# built by the same steps, see cp313t.sh) built by clang with
# --with-thread-sanitizer: clang links the ThreadSanitizer runtime into the
# interpreter. What is compiled for this leg has to be built by the same
# clang with -fsanitize=thread, so `tools/leg cp313t-tsan run` sets CC, CXX,
# CFLAGS, CXXFLAGS, LDFLAGS (meson and pip builds: the module, the example)
# and QUORVEL_CONSUMER_FLAGS (the consumers the tests compile) for it.
# Every run of the leg's python, from the build's own on, has TSAN_OPTIONS
# name CPython's suppressions of its own internals
# (Tools/tsan/suppressions_free_threading.txt of the source tree, kept in
# the install prefix); options already in TSAN_OPTIONS come after them.

# shellcheck source-path=SCRIPTDIR source=cp313t.sh
. "$LEGS_LIB/cp313t.sh"

# Part of every step's key: bump the number when this file changes what the
# steps make.
CP313T_RECIPE+=-tsan1

# The llvm package brings llvm-symbolizer, which ThreadSanitizer runs to
# put function names, files and lines in its reports; libclang-rt-dev the
# sanitizer runtimes.
CP313T_HOST_DEPS+=(clang libclang-rt-dev llvm)
CP313T_BUILD_TOOLS=(make tar clang clang++ llvm-symbolizer)
CP313T_CONFIGURE+=(--with-thread-sanitizer CC=clang CXX=clang++)
CP313T_TSAN_SUPPRESSIONS=$CP313T_PREFIX/share/tsan/suppressions_free_threading.txt
CP313T_PRODUCTS+=("$CP313T_TSAN_SUPPRESSIONS")
# Debug information for the file and line of our frames in the reports.
CP313T_TSAN_FLAGS="-fsanitize=thread -g"
CP313T_TSAN_CALLER_OPTIONS=${TSAN_OPTIONS:-}

# Python code runs some twenty times slower under ThreadSanitizer, so this
# leg makes its venv with as little of it as it can: the venv takes pip from
# the interpreter instead of installing it a second time, gets only what the
# threaded tests and the example's build need (no Cython), and is then
# byte-compiled by parallel workers rather than file by file by pip.  (Compiled
# here, once: a run with PYTHONDONTWRITEBYTECODE set would compile every module
# it imports afresh, at every start.)
CP313T_VENV_OPTS=(--without-pip --system-site-packages)
LEGS_PIP_OPTS+=(--no-compile)
cp313t_without() { # NAME ITEM...: the items that are not NAME
    local x
    for x in "${@:2}"; do [[ $x == "$1" ]] || printf '%s\n' "$x"; done
}
mapfile -t LEGS_PYPI_TEST_DEPS < <(cp313t_without Cython "${LEGS_PYPI_TEST_DEPS[@]}")
mapfile -t LEGS_PYPI_TEST_IMPORTS < <(cp313t_without Cython "${LEGS_PYPI_TEST_IMPORTS[@]}")

cp313t_venv() {
    pip_venv "$CP313T_PYTHON" "$CP313T_VENV" "${CP313T_VENV_OPTS[@]}"
    "$CP313T_VENV/bin/python" -m compileall -q -j0 "$CP313T_VENV/lib" >/dev/null ||
        die "could not byte-compile the packages of $CP313T_VENV"
}

cp313t_from_source() {
    install -D -m 644 "$1/Tools/tsan/suppressions_free_threading.txt" "$CP313T_TSAN_SUPPRESSIONS" ||
        die "the source tree has no Tools/tsan/suppressions_free_threading.txt"
    # Nothing runs on this interpreter with -O or -OO: `make install`
    # byte-compiles the standard library for the plain level only, a third
    # of the work (minutes, here).
    local mk=$1/Makefile.pre.in
    # shellcheck disable=SC2016 # make's $(...), not the shell's
    if grep -qF -- '-o 0 -o 1 -o 2 $(COMPILEALL_OPTS)' "$mk"; then
        sed -i 's/-o 0 -o 1 -o 2 $(COMPILEALL_OPTS)/-o 0 $(COMPILEALL_OPTS)/' "$mk"
    else
        say "  note: $mk byte-compiles otherwise; left as it is"
    fi
}

cp313t_env() {
    export TSAN_OPTIONS="suppressions=$CP313T_TSAN_SUPPRESSIONS${CP313T_TSAN_CALLER_OPTIONS:+ $CP313T_TSAN_CALLER_OPTIONS}"
}

cp313t_run_env() {
    export CC=clang CXX=clang++
    export CFLAGS="$CP313T_TSAN_FLAGS${CFLAGS:+ $CFLAGS}"
    export CXXFLAGS="$CP313T_TSAN_FLAGS${CXXFLAGS:+ $CXXFLAGS}"
    export LDFLAGS="-fsanitize=thread${LDFLAGS:+ $LDFLAGS}"
    export QUORVEL_CONSUMER_FLAGS="$CP313T_TSAN_FLAGS${QUORVEL_CONSUMER_FLAGS:+ $QUORVEL_CONSUMER_FLAGS}"
}

cp313t_toolchain() { clang --version | head -n 1; }
