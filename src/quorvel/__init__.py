"""Working state of graph-index operations, for use from compiled code."""

from pathlib import Path

# The one version of the project (meson.build reads the same file), also
# where the package is used from its source tree.
__version__ = Path(__file__).with_name("VERSION").read_text().strip()

__all__ = ["SCRATCH_ABI_VERSION", "__version__", "get_include"]

# The binary interface of quorvel.scratch that compiled consumers are built
# against: QV_SCRATCH_ABI_VERSION in quorvel/scratch.h, and the marker class
# that quorvel/scratch.pxd declares.  One more with any change that a
# consumer built before it would get wrong, even one that keeps the
# record's size.
SCRATCH_ABI_VERSION = 1

_MARKER = "_scratch_abi_"


def get_include() -> str:
    """The directory holding quorvel/scratch.h, quorvel/scratch.hpp and
    quorvel/scratch.pxd, for building consumers (C compiler and Cython)."""
    return str(Path(__file__).resolve().parent / "include")


def __getattr__(name: str):
    # Every consumer's import looks up _scratch_abi_<N>, N being the
    # interface it was built against.  The current one is the record type
    # itself, so that Cython's import of it also checks the record's exact
    # size; any other is refused here, in the same words for every language.
    if name.startswith(_MARKER) and name[len(_MARKER):].isdigit():
        built = int(name[len(_MARKER):])
        if built == SCRATCH_ABI_VERSION:
            from .scratch import _Scratch

            return _Scratch
        raise ImportError(
            f"this extension module was built against ABI {built} of quorvel.scratch, "
            f"but the installed quorvel {__version__} has ABI {SCRATCH_ABI_VERSION}: "
            f"rebuild the extension against the installed quorvel "
            f"(pip install --no-build-isolation --force-reinstall --no-deps <its source folder>)"
        )
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
