# Type stubs for the ludra extension module, installed as the stub-only package ludra-stubs.
from typing import Callable, Optional, SupportsFloat, SupportsIndex, Union, type_check_only

import numpy as np
import numpy.typing as npt

# A 1-D sequence or array of floats, or a 2-D array with one column.
_Vector = npt.ArrayLike
# Anything that converts to a 2-D float64 array.
_Matrix = npt.ArrayLike
_Draws = npt.NDArray[np.float64]
_Float = Union[SupportsFloat, SupportsIndex]
_LogDensity = Callable[[npt.NDArray[np.float64]], _Float]
_Gradient = Callable[[npt.NDArray[np.float64]], _Vector]

# What the four classes share; no such class exists at run time.
@type_check_only
class _Sampler:
    n_burnin: int
    n_samples: int
    seed: int
    @property
    def x0(self) -> Optional[npt.NDArray[np.float64]]: ...
    @x0.setter
    def x0(self, value: _Vector) -> None: ...
    @property
    def scale(self) -> float: ...
    @scale.setter
    def scale(self, value: _Float) -> None: ...
    @property
    def precond(self) -> npt.NDArray[np.float64]: ...
    @precond.setter
    def precond(self, value: _Matrix) -> None: ...
    @property
    def n_accept(self) -> int: ...
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple) -> None: ...
    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple: ...

class RWMH(_Sampler):
    def __init__(
        self,
        x0: Optional[_Vector] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        seed: SupportsIndex = 42,
        scale: _Float = 1.0,
        precond: Optional[_Matrix] = None,
    ) -> None: ...
    def sample(
        self,
        log_density: _LogDensity,
        grad_log_density: Optional[_Gradient] = None,
        x0: Optional[_Vector] = None,
        n_samples: Optional[SupportsIndex] = None,
        n_burnin: Optional[SupportsIndex] = None,
    ) -> _Draws: ...

# MALA and HMC sample alike; NUTS adds n_adapt. No such class exists at run time.
@type_check_only
class _GradientSampler(_Sampler):
    n_threads: int
    def sample(
        self,
        log_density: _LogDensity,
        grad_log_density: Optional[_Gradient],
        x0: Optional[_Vector] = None,
        n_samples: Optional[SupportsIndex] = None,
        n_burnin: Optional[SupportsIndex] = None,
    ) -> _Draws: ...

class MALA(_GradientSampler):
    def __init__(
        self,
        x0: Optional[_Vector] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        seed: SupportsIndex = 42,
        scale: _Float = 1.0,
        precond: Optional[_Matrix] = None,
    ) -> None: ...

class HMC(_GradientSampler):
    n_leap: int
    def __init__(
        self,
        x0: Optional[_Vector] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        seed: SupportsIndex = 42,
        n_leap: SupportsIndex = 32,
        scale: _Float = 1.0,
        precond: Optional[_Matrix] = None,
    ) -> None: ...

class NUTS(_GradientSampler):
    n_adapt: int
    target_accept: float
    max_tree_depth: int
    gamma: float
    t0: float
    kappa: float
    def __init__(
        self,
        x0: Optional[_Vector] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        n_adapt: SupportsIndex = 0,
        seed: SupportsIndex = 42,
        target_accept: _Float = 0.651,
        max_tree_depth: SupportsIndex = 10,
        gamma: _Float = 0.05,
        t0: SupportsIndex = 10,
        kappa: _Float = 0.75,
        scale: _Float = 1.0,
        precond: Optional[_Matrix] = None,
    ) -> None: ...
    def sample(
        self,
        log_density: _LogDensity,
        grad_log_density: Optional[_Gradient],
        x0: Optional[_Vector] = None,
        n_samples: Optional[SupportsIndex] = None,
        n_burnin: Optional[SupportsIndex] = None,
        n_adapt: Optional[SupportsIndex] = None,
    ) -> _Draws: ...
