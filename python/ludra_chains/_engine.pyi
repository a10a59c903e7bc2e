"""One production NUTS chain of ludra_chains, advanced in chunks and pickled exactly."""

from typing import Callable, Union

import numpy as np
import numpy.typing as npt

Target = Union[
    Callable[[np.ndarray], tuple[float, np.ndarray]],
    tuple[Callable[[np.ndarray], float], Callable[[np.ndarray], np.ndarray]],
]

class Chain:
    def __init__(
        self,
        target: Target,
        x0: npt.ArrayLike,
        *,
        seed: int,
        chain_id: int,
        warmup: int = 1000,
        metric: str = "diag",
        adaptation: str | None = None,
        target_accept: float = 0.8,
        max_tree_depth: int = 10,
        max_energy_error: float = 1000.0,
        initial_step_size: float = 1.0,
        lower: npt.ArrayLike | None = None,
        upper: npt.ArrayLike | None = None,
    ) -> None: ...
    def advance(self, target: Target, n_iter: int) -> dict[str, np.ndarray]: ...
    @property
    def chain_id(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def iteration(self) -> int: ...
    @property
    def warmup(self) -> int: ...
    @property
    def step_size(self) -> float: ...
    @property
    def metric(self) -> np.ndarray: ...
    @property
    def point(self) -> np.ndarray: ...
    @property
    def n_grad_evals(self) -> int: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(state: bytes, chain_id: int) -> Chain: ...
    def __getstate__(self) -> tuple[bytes, int]: ...
    def __setstate__(self, state: tuple[bytes, int]) -> None: ...
