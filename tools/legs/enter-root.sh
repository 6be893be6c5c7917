#!/usr/bin/env bash
# Usage: unshare --mount --propagation private -- \
#            bash enter-root.sh ROOT WORKDIR [DIR...] -- COMMAND [ARGS...]
#
# Meant to run as the first process of a private mount namespace: mounts
# /proc, /dev, the host's name resolution files and each DIR (at the same
# absolute path) inside the Debian root ROOT, then runs COMMAND there in
# WORKDIR. A DIR written SOURCE=DEST mounts the host's file SOURCE
# read-only at DEST instead (a user's data file from anywhere on the host),
# DEST a path under /run/quorvel-files, which holds nothing of the root's
# own. Every mount belongs to the namespace and goes away with it (the
# empty file it is mounted on stays, to be mounted on again).
set -euo pipefail

root=$1 wd=$2
shift 2
binds=()
while (($#)) && [[ $1 != -- ]]; do
    binds+=("$1")
    shift
done
[[ ${1:-} == -- ]] || { echo "enter-root.sh: missing -- COMMAND" >&2; exit 2; }
shift
(($#)) || { echo "enter-root.sh: missing COMMAND" >&2; exit 2; }

# Refuse to run where the mounts would leak into the caller's namespace.
if [[ $(readlink /proc/self/ns/mnt) == "$(readlink "/proc/$PPID/ns/mnt")" ]]; then
    echo "enter-root.sh: not in a private mount namespace (run it under unshare --mount)" >&2
    exit 2
fi

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
for f in /etc/resolv.conf /etc/hosts; do
    [[ -f $f ]] || continue
    # a symlink in the root would be followed on the host side: use a plain file
    [[ -L $root$f ]] && rm -f "$root$f"
    [[ -e $root$f ]] || : >"$root$f"
    mount --bind "$f" "$root$f"
done
for d in "${binds[@]}"; do
    if [[ $d == *=* ]]; then
        src=${d%%=*} dest=$root${d#*=}
        [[ -f $src && $dest == "$root"/run/quorvel-files/* && $dest != */../* ]] || continue
        mkdir -p "${dest%/*}"
        [[ -f $dest && ! -L $dest ]] || : >"$dest"
        mount --bind "$src" "$dest"
        mount -o remount,bind,ro "$dest"
        continue
    fi
    # never the whole host, nor a folder of the root itself
    [[ -d $d && $d != / && $d/ != "$root"/* ]] || continue
    mkdir -p "$root$d"
    mount --rbind "$d" "$root$d"
done

# shellcheck disable=SC2016 # expanded by the shell inside the root
exec chroot "$root" /bin/sh -c 'cd "$1" || exit 1; shift; exec "$@"' sh "$wd" "$@"
