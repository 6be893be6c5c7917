"""How long the long-running tests run.

The suite's own settings keep a run short; `tools/soak` raises them through
the environment for runs of minutes:

- QUORVEL_SOAK_STEPS: steps of the state machine in all (default 600)
- QUORVEL_SOAK_SECONDS: seconds each timed thread test runs (default 2)
- QUORVEL_SOAK_CONSTRUCTIONS: rounds of the construction leak loop (default 3000)
- QUORVEL_SOAK_ROUNDS: rounds of each other leak loop (default 3000)
- QUORVEL_SOAK_SCALE: factor on the rounds of the thread stress tests (default 1)
- QUORVEL_SOAK_MUTANTS: mutated index files that the example index loads (default 600)
"""

from __future__ import annotations

import os


def _number(name: str, default: float) -> float:
    value = os.environ.get(name)
    return float(value) if value else default


STEPS = int(_number("QUORVEL_SOAK_STEPS", 600))
SECONDS = _number("QUORVEL_SOAK_SECONDS", 2.0)
CONSTRUCTIONS = int(_number("QUORVEL_SOAK_CONSTRUCTIONS", 3000))
ROUNDS = int(_number("QUORVEL_SOAK_ROUNDS", 3000))
SCALE = _number("QUORVEL_SOAK_SCALE", 1.0)
MUTANTS = int(_number("QUORVEL_SOAK_MUTANTS", 600))
