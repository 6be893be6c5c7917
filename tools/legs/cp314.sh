# shellcheck shell=bash
# Leg cp314: CPython 3.14 (GIL build) from Debian unstable, in a Debian root
# made with debootstrap (signatures checked) under the cache. Commands run in
# it through unshare (a private mount namespace) + chroot, with /proc, /dev
# and the project checkout mounted inside at the same absolute paths; the
# mounts die with the namespace. The leg's python is a venv inside the root
# (--system-site-packages, so it sees Debian's numpy, meson-python, ...).

CP314_RECIPE=1
CP314_SUITE=sid
CP314_VARIANT=minbase
# Debian packages installed in the root: add more here (QUORVEL_CP314_EXTRA_PACKAGES
# adds some for one run). python3.14-venv brings pip into the venv.
# valgrind and the sanitizer runtimes serve the memory-safety runs
# (tools/memory-safety).
CP314_PACKAGES=(python3.14-dev python3.14-venv python3-numpy g++ meson ninja-build valgrind libasan8 libubsan1
    python3-mesonpy cython3 python3-pytest python3-hypothesis)
read -ra CP314_EXTRA <<<"${QUORVEL_CP314_EXTRA_PACKAGES:-}"
CP314_PACKAGES+=("${CP314_EXTRA[@]}")

CP314_ROOT=$LEG_DIR/root
CP314_VENV=/opt/quorvel/venv # inside the root
CP314_LOG=$LEG_DIR/logs/provision.log
CP314_SYS_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

leg_available() {
    if ! is_root; then
        say "not available: needs root (debootstrap, unshare, chroot)"
        return 1
    fi
    if ! command -v unshare >/dev/null 2>&1 || ! command -v chroot >/dev/null 2>&1; then
        say "not available: unshare or chroot missing on the host"
        return 1
    fi
    [[ -f $(stamp_file venv) ]] && return 0
    if ! probe_url "$(debian_mirror)/dists/$CP314_SUITE/InRelease"; then
        say "not available: the Debian mirror $(debian_mirror) cannot be reached"
        return 1
    fi
}

# cp314_in_root [--venv] [--here] COMMAND...: run COMMAND inside the root.
#   --venv  with the leg's venv first on PATH
#   --here  in the current directory, which is bind-mounted there at the same
#           path together with the project checkout (otherwise in /, with
#           nothing of the host mounted but /proc and /dev), and the files
#           QUORVEL_ROOT_FILES names, one SOURCE=DEST a line (enter-root.sh)
cp314_in_root() {
    local path=$CP314_SYS_PATH venv=() wd=/ binds=() d
    while (($#)); do
        case $1 in
        --venv) path=$CP314_VENV/bin:$path venv=(VIRTUAL_ENV="$CP314_VENV") ;;
        --here)
            wd=$(pwd -P)
            for d in "$(checkout_root)" "$wd"; do
                [[ $d == / ]] || binds+=("$d")
            done
            # files of the host a command names (tools/run: a user's data)
            [[ -z ${QUORVEL_ROOT_FILES:-} ]] || mapfile -t -O "${#binds[@]}" binds <<<"$QUORVEL_ROOT_FILES"
            ;;
        *) break ;;
        esac
        shift
    done
    unshare --mount --propagation private -- \
        bash "$LEGS_LIB/enter-root.sh" "$CP314_ROOT" "$wd" "${binds[@]}" -- \
        /usr/bin/env -u PYTHONHOME -u PYTHONPATH -u VIRTUAL_ENV \
        PATH="$path" TMPDIR=/tmp HOME=/root "${venv[@]}" "$@"
}

cp314_no_mounts() {
    local m
    m=$(awk -v a="$CP314_ROOT" -v b="$CP314_ROOT.new" \
        '$5 == a || $5 == b || index($5, a "/") == 1 || index($5, b "/") == 1 { print $5 }' /proc/self/mountinfo)
    [[ -z $m ]] || die "something is still mounted under $CP314_ROOT: unmount it first: $m"
}

# host apt settings on the freshness of Release files (e.g. for a mirror that
# serves a frozen snapshot), carried into the root's apt; signatures stay checked
cp314_apt_conf() {
    local opt
    echo 'APT::Install-Recommends "false";'
    echo 'APT::Install-Suggests "false";'
    for opt in Acquire::Check-Valid-Until Acquire::Check-Date; do
        apt-config dump "$opt" 2>/dev/null | grep -qx "$opt \"false\";" && echo "$opt \"false\";"
    done
    return 0
}

cp314_bootstrap() {
    local kr mirror
    need_disk "$LEG_DIR" 3000 "the Debian $CP314_SUITE root"
    host_apt_install debootstrap
    need_cmd debootstrap unshare chroot
    probe_mirror "$CP314_SUITE"
    mirror=$(debian_mirror)
    kr=$(keyring_for "$CP314_SUITE" "$LEG_DIR/keyring")
    cp314_no_mounts
    rm -rf "$CP314_ROOT" "$CP314_ROOT.new" "$CP314_LOG"
    # in a private mount namespace too: the /proc and /sys that debootstrap
    # mounts in the new root cannot outlive it
    logged "$CP314_LOG" "debootstrap $CP314_SUITE ($CP314_VARIANT) from $mirror" \
        unshare --mount --propagation private -- debootstrap --variant="$CP314_VARIANT" --components=main --keyring="$kr" \
        "$CP314_SUITE" "$CP314_ROOT.new" "$mirror"
    mv "$CP314_ROOT.new" "$CP314_ROOT"
    cp314_apt_conf >"$CP314_ROOT/etc/apt/apt.conf.d/90quorvel"
    cat >"$CP314_ROOT/etc/dpkg/dpkg.cfg.d/90quorvel-nodoc" <<'EOF'
path-exclude=/usr/share/doc/*
path-include=/usr/share/doc/*/copyright
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
EOF
    printf '#!/bin/sh\nexit 101\n' >"$CP314_ROOT/usr/sbin/policy-rc.d"
    chmod +x "$CP314_ROOT/usr/sbin/policy-rc.d"
}

cp314_packages() {
    need_disk "$LEG_DIR" 1500 "the packages of the cp314 root"
    probe_mirror "$CP314_SUITE"
    # the mirror named by the host today (it may differ from debootstrap's)
    printf 'deb %s %s main\n' "$(debian_mirror)" "$CP314_SUITE" >"$CP314_ROOT/etc/apt/sources.list"
    logged "$CP314_LOG" "apt-get update" cp314_in_root apt-get update -q
    logged "$CP314_LOG" "apt-get install ${CP314_PACKAGES[*]}" \
        cp314_in_root apt-get install -y -q "${CP314_PACKAGES[@]}"
    cp314_in_root apt-get clean
}

cp314_venv() {
    cp314_in_root rm -rf "$CP314_VENV"
    cp314_in_root python3.14 -m venv --system-site-packages "$CP314_VENV"
    cp314_in_root --venv python -c 'import sys; assert sys.version_info[:2] == (3, 14), sys.version
import numpy, mesonpy, pytest, hypothesis, Cython' ||
        die "the venv in the root lacks python 3.14 or a test dependency"
}

leg_provision() {
    local t0=$EPOCHREALTIME k_root k_pkgs k_venv
    need_root "debootstrap, unshare and chroot need it"
    need_cmd unshare chroot
    lock_leg
    # a root that has gone missing is made again
    [[ -x $CP314_ROOT/usr/bin/apt-get ]] || stamp_drop root
    [[ -f $CP314_ROOT$CP314_VENV/pyvenv.cfg ]] || stamp_drop venv
    k_root=$(key_of "$CP314_RECIPE" "$CP314_SUITE" "$CP314_VARIANT")
    step root "$k_root" cp314_bootstrap
    k_pkgs=$(key_of "$(stamp_id root)" "$(printf '%s\n' "${CP314_PACKAGES[@]}" | sort -u)")
    step packages "$k_pkgs" cp314_packages
    k_venv=$(key_of "$(stamp_id packages)" "$CP314_VENV")
    step venv "$k_venv" cp314_venv
    say "ready: $(cp314_in_root --venv python -c 'import sys; print(sys.version.split()[0])') in $(elapsed "$t0"), cache $(leg_size)"
}

leg_run() {
    need_root "unshare and chroot need it"
    [[ -f $(stamp_file venv) && -d $CP314_ROOT ]] ||
        die "not provisioned: run 'tools/leg $LEG provision' first"
    rm -rf "$LEGS_TMP"
    trap - EXIT
    cp314_in_root --venv --here "$@"
    exit $?
}
