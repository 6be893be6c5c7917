"""Working state of graph-index operations, for use from compiled code."""

from pathlib import Path

__all__ = ["get_include"]


def get_include() -> str:
    """The directory holding quorvel/scratch.h, for building consumers."""
    return str(Path(__file__).resolve().parent / "include")
