"""Per-insert / per-query working state.

What Python code sees of quorvel.scratch.  The records' fields, the growth
methods and grown are reachable only from compiled consumers (through
quorvel/scratch.h, quorvel/scratch.hpp or quorvel/scratch.pxd).
"""

from types import CapsuleType
from typing import ClassVar, Final, NoReturn, Self, SupportsInt

import numpy as _numpy
# Stubs are read by type checkers only, never imported; every type checker
# carries typing_extensions among its standard-library stubs, so it is no
# dependency of the package.
from typing_extensions import disjoint_base

# NumPy as the module reaches it: every allocation looks this name up.
np = _numpy

# The C function table: exactly one entry, "grown", a capsule named by the
# function's C signature.
__pyx_capi__: Final[dict[str, CapsuleType]]

# Its instance layout is fixed, so it cannot share a subclass with another
# such base.
@disjoint_base
class _Scratch:
    """All the mutable scratch a single insert or query touches, owned
    separately from the graph so concurrent operations can each hold one."""

    # The method table of the five growth methods, as an unnamed capsule.
    __pyx_vtable__: ClassVar[CapsuleType]

    # Both arguments are converted to 32-bit signed integers (through
    # __int__ for non-ints); a value out of range raises OverflowError.
    # They are the exact initial lengths of the node-indexed arrays and the
    # search buffers.  A negative one is refused by NumPy when the first
    # array of its family is allocated, with NumPy's ValueError "negative
    # dimensions are not allowed" passed on unchanged (node_cap is checked
    # first).  The growth methods, by contrast, take a request of 0 or less
    # as already met and do nothing.
    def __new__(cls, node_cap: SupportsInt, ef_cap: SupportsInt) -> Self: ...

    # Records cannot be pickled or copied: both always raise TypeError.
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object) -> NoReturn: ...
