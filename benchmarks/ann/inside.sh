#!/usr/bin/env bash
# The part of benchmarks/ann/run that runs inside the cp314 leg, from the
# checkout: the venv with the peers, this checkout installed into it, then
# compare.py.
set -euo pipefail

venv=$1
shift
say() { printf '[ann] %s\n' "$*" >&2; }
peers=(hnswlib faiss-cpu voyager usearch pynndescent matplotlib)
if [[ ! -x $venv/bin/python ]] || ! "$venv/bin/python" -c 'import hnswlib, faiss, voyager, usearch, pynndescent' 2>/dev/null; then
    say "creating $venv with ${peers[*]} (hnswlib builds from source, about 20 s)"
    python -m venv --system-site-packages "$venv"
    "$venv/bin/python" -m pip install -q "${peers[@]}" >&2
fi
say "installing this checkout's quorvel and example index"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps . >&2
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps ./examples/knn_index >&2
exec "$venv/bin/python" benchmarks/ann/compare.py "$@"
