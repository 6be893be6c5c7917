# shellcheck shell=bash
# Leg cp314t: a free-threaded CPython 3.14 that is already on this machine,
# `python3.14t` on PATH or the executable named by QUORVEL_PYTHON314T. It is
# used as it is, with a venv in the cache holding the test dependencies
# from PyPI.

CP314T_RECIPE=1
CP314T_VENV=$LEG_DIR/venv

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

leg_available() {
    local py
    if ! py=$(cp314t_python); then
        say "not available: no python3.14t on PATH and QUORVEL_PYTHON314T not set"
        return 1
    fi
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
