# shellcheck shell=bash
# The ThreadSanitizer form of a leg built by source-build.sh: sourced after
# the leg's own recipe, it builds the same source by clang with
# --with-thread-sanitizer, which links the ThreadSanitizer runtime into the
# interpreter. What is compiled for such a leg has to be built by the same
# clang with -fsanitize=thread, so `tools/leg LEG run` sets CC, CXX, CFLAGS,
# CXXFLAGS, LDFLAGS (meson and pip builds: the module, the example) and
# QUORVEL_CONSUMER_FLAGS (the consumers the tests compile) for it.
# Every run of the leg's python, from the build's own on, has TSAN_OPTIONS
# name CPython's suppressions of its own internals
# (Tools/tsan/suppressions_free_threading.txt of the source tree, kept in
# the install prefix); options already in TSAN_OPTIONS come after them.

SRC_RECIPE+=-tsan1

# The llvm package brings llvm-symbolizer, which ThreadSanitizer runs to
# put function names, files and lines in its reports; libclang-rt-dev the
# sanitizer runtimes.
SRC_HOST_DEPS+=(clang libclang-rt-dev llvm)
SRC_BUILD_TOOLS=(make tar clang clang++ llvm-symbolizer)
SRC_CONFIGURE+=(--with-thread-sanitizer CC=clang CXX=clang++)
TSAN_SUPPRESSIONS=$SRC_PREFIX/share/tsan/suppressions_free_threading.txt
SRC_PRODUCTS+=("$TSAN_SUPPRESSIONS")
# Debug information for the file and line of our frames in the reports.
TSAN_FLAGS="-fsanitize=thread -g"
TSAN_CALLER_OPTIONS=${TSAN_OPTIONS:-}

# Python code runs some twenty times slower under ThreadSanitizer, so this
# leg makes its venv with as little of it as it can: the venv takes pip from
# the interpreter instead of installing it a second time, gets only what the
# threaded tests and the example's build need (no Cython), and is then
# byte-compiled by parallel workers rather than file by file by pip.  (Compiled
# here, once: a run with PYTHONDONTWRITEBYTECODE set would compile every module
# it imports afresh, at every start.)
SRC_VENV_OPTS=(--without-pip --system-site-packages)
LEGS_PIP_OPTS+=(--no-compile)
mapfile -t LEGS_PYPI_TEST_DEPS < <(without Cython "${LEGS_PYPI_TEST_DEPS[@]}")
mapfile -t LEGS_PYPI_TEST_IMPORTS < <(without Cython "${LEGS_PYPI_TEST_IMPORTS[@]}")

src_venv() {
    pip_venv "$(src_python)" "$SRC_VENV" "${SRC_VENV_OPTS[@]}"
    "$SRC_VENV/bin/python" -m compileall -q -j0 "$SRC_VENV/lib" >/dev/null ||
        die "could not byte-compile the packages of $SRC_VENV"
}

src_from_source() {
    install -D -m 644 "$1/Tools/tsan/suppressions_free_threading.txt" "$TSAN_SUPPRESSIONS" ||
        die "the source tree has no Tools/tsan/suppressions_free_threading.txt"
    src_plain_compileall "$1"
}

src_env() {
    export TSAN_OPTIONS="suppressions=$TSAN_SUPPRESSIONS${TSAN_CALLER_OPTIONS:+ $TSAN_CALLER_OPTIONS}"
}

src_run_env() {
    export CC=clang CXX=clang++
    export CFLAGS="$TSAN_FLAGS${CFLAGS:+ $CFLAGS}"
    export CXXFLAGS="$TSAN_FLAGS${CXXFLAGS:+ $CXXFLAGS}"
    export LDFLAGS="-fsanitize=thread${LDFLAGS:+ $LDFLAGS}"
    export QUORVEL_CONSUMER_FLAGS="$TSAN_FLAGS${QUORVEL_CONSUMER_FLAGS:+ $QUORVEL_CONSUMER_FLAGS}"
}

src_toolchain() { clang --version | head -n 1; }
