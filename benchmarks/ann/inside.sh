#!/usr/bin/env bash
# The part of benchmarks/ann/run that runs inside the cp314 leg's root: the
# venv of the peers, made once (the example is measured on cp314t).
set -euo pipefail

venv=$1
say() { printf '[ann] %s\n' "$*" >&2; }
# pynndescent pinned as in venv-cp314t.sh, for the distance count.
peers=(hnswlib faiss-cpu voyager usearch pynndescent==0.8.0)
if [[ ! -x $venv/bin/python ]] || ! "$venv/bin/python" -c 'import hnswlib, faiss, voyager, usearch, pynndescent' 2>/dev/null; then
    say "creating $venv with ${peers[*]} (hnswlib builds from source, about 20 s)"
    python -m venv --system-site-packages "$venv"
    "$venv/bin/python" -m pip install -q "${peers[@]}" >&2
fi
