# shellcheck shell=bash
# Leg cp313t: a free-threaded CPython 3.13 built here (source-build.sh)
# from the pristine upstream tarball shipped in Debian's python3.13 source
# package of the stable suite (Debian's own patches are not applied),
# fetched with `apt-get source` through a private apt configuration.

# shellcheck source-path=SCRIPTDIR source=source-build.sh
. "$LEGS_LIB/source-build.sh"

SRC_VERSION=3.13
CP313T_SUITE=trixie
CP313T_SRCPKG=python3.13

src_source_key() { printf '%s\n' "$CP313T_SUITE" "$CP313T_SRCPKG"; }

src_tarball() {
    local f
    for f in "$LEG_DIR"/src/*.orig.tar.*; do
        [[ $f == *.asc ]] && continue
        [[ -f $f ]] && { printf '%s\n' "$f"; return 0; }
    done
    return 1
}

src_fetch() {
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

leg_available() {
    src_provisioned && return 0
    src_build_available || return 1
    if ! probe_url "$(debian_mirror)/dists/$CP313T_SUITE/InRelease"; then
        say "not available: the Debian mirror $(debian_mirror) cannot be reached"
        return 1
    fi
}

leg_provision() { src_provision; }
leg_run() { src_run "$@"; }
