"""The example index's distance kernels."""

from __future__ import annotations

import numpy as np
import pytest


# ---- the distance kernels -----------------------------------------------------------

def test_every_kernel_agrees_with_numpy(knn):
    rng = np.random.default_rng(4)
    kernels = knn._index.kernels()
    assert kernels[-1] == "portable" and knn._index.KERNEL == kernels[0]
    for dim in [*range(1, 41), 63, 100, 128, 257]:
        a = rng.standard_normal((1, dim), dtype=np.float32)
        b = rng.standard_normal((1, dim), dtype=np.float32)
        l2 = float(((a.astype(np.float64) - b) ** 2).sum())
        ip = 1 - (a.astype(np.float64) @ b.T.astype(np.float64)).item()
        for name in kernels:
            assert knn._index.distance(a, b, 0, name) == pytest.approx(l2, rel=1e-5, abs=1e-5)
            assert knn._index.distance(a, b, 1, name) == pytest.approx(ip, rel=1e-5, abs=1e-4)


# The farthest pair within the bound on squared norms, a vector and its
# opposite, measured by every kernel at lengths that take each one through
# its main loop and its tails, with the weight spread at random or evenly
# (where a float32 sum rounds up the most).
@pytest.mark.parametrize("even", [False, True], ids=["random", "even"])
@pytest.mark.parametrize("dim", [1, 5, 16, 33, 100, 65536])
def test_every_kernel_measures_the_farthest_pair_within_the_bound(knn, dim, even):
    a = np.ones((1, dim)) if even else np.random.default_rng(dim).standard_normal((1, dim))
    a = (a * np.sqrt(knn.MAX_SQUARED_NORM / (a @ a.T))).astype(np.float32)
    while knn.squared_norms(a)[0] > knn.MAX_SQUARED_NORM:   # float32 may round it past
        a *= np.float32(1 - 2**-20)
    norm = float(knn.squared_norms(a)[0])
    for name in knn._index.kernels():
        assert knn._index.distance(a, -a, 0, name) == pytest.approx(4 * norm, rel=1e-3)
        assert knn._index.distance(a, -a, 1, name) == pytest.approx(1 + norm, rel=1e-3)
        assert knn._index.distance(a, a, 1, name) == pytest.approx(1 - norm, rel=1e-3)


# distance measures the first rows, so each side needs one, of one length.
@pytest.mark.parametrize("a_shape, b_shape, message", [
    ((0, 16), (1, 16), "must each hold at least one row"),
    ((1, 16), (0, 16), "must each hold at least one row"),
    ((0, 10**8), (0, 10**8), "must each hold at least one row"),
    ((1, 16), (1, 15), r"b must be a C-contiguous float32 array of shape \(n, 16\)"),
    ((1, 15), (1, 16), r"b must be .* of shape \(n, 15\)"),
    ((16,), (1, 16), "a must be a 2-D array"),
    ((1, 1, 16), (1, 16), "a must be a 2-D array"),
    ((1, 16), (16,), r"b must be .* of shape \(n, 16\)"),
])
def test_distance_refuses_rows_it_cannot_measure(knn, a_shape, b_shape, message):
    a, b = np.ones(a_shape, np.float32), np.zeros(b_shape, np.float32)
    for name in knn._index.kernels():
        with pytest.raises(ValueError, match=message):
            knn._index.distance(a, b, 0, name)
