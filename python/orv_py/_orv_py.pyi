import os
from collections.abc import Callable, Sequence
from typing import Literal, SupportsFloat, SupportsIndex, final, overload

import numpy as np
import numpy.typing as npt

_Matrix = npt.NDArray[np.float64]
_Vector = npt.NDArray[np.float64]
_Real = SupportsFloat | SupportsIndex

class InternalError(BaseException): ...

# The fit parameter table: one dict per hyperparameter of ORV.fit and per
# keyword-only option, in order (name, kind, default, check, doc, ...).
_FIT_PARAMETERS: tuple[dict[str, object], ...]

# How this module was built (version, compiler, cxx_flags, sqlite, ...), for
# orv_py.show_versions(); and the threads a fit started now would use.
_BUILD_INFO: dict[str, str]
def _native_threads() -> int: ...
# Marks or clears Python threads whose native calls then fail with KeyboardInterrupt.
def _interrupt_threads(idents: Sequence[int], on: bool, /) -> None: ...

@final
class GridTensor:
    @classmethod
    def fit(
        cls,
        x: _Matrix,
        y: _Vector,
        n_iter: SupportsIndex,
        split_try: SupportsIndex,
        colsample_bytree: _Real,
        complexity_penalty: _Real = 0.0,
        seed: SupportsIndex = 42,
    ) -> tuple[GridTensor, FitResult]: ...
    def predict(self, x: _Matrix) -> npt.NDArray[np.float64]: ...
    @property
    def scaling(self) -> float: ...
    @property
    def splits(self) -> list[list[float]]: ...
    @property
    def intervals(self) -> list[list[tuple[float, float]]]: ...
    @property
    def mean_factor(self) -> list[list[float]]: ...
    @property
    def grid_values(self) -> list[list[float]]: ...
    @property
    def backbone_values(self) -> list[list[float]]: ...
    @property
    def tilt_values(self) -> list[list[float]]: ...
    @property
    def lambda_plus(self) -> float: ...
    @property
    def lambda_minus(self) -> float: ...
    @property
    def missing_counts(self) -> list[int]: ...
    @property
    def missing_backbone(self) -> list[float]: ...
    @property
    def missing_tilt(self) -> list[float]: ...

@final
class FitResult:
    @property
    def err(self) -> float: ...
    @property
    def residuals(self) -> npt.NDArray[np.float64]: ...
    @property
    def y_hat(self) -> npt.NDArray[np.float64]: ...

@final
class StagePredictor:
    def predict(self, x: _Matrix) -> npt.NDArray[np.float64]: ...
    @property
    def grid_tensors(self) -> list[GridTensor]: ...
    @property
    def combined_grid_tensor(self) -> GridTensor: ...
    @property
    def candidate_indices(self) -> list[int]: ...
    @property
    def scaling_plus(self) -> float | None: ...
    @property
    def scaling_minus(self) -> float | None: ...

@final
class ORV:
    # loss="softmax": one model per class, the list of them (and after_epoch's).
    # It overlaps the next overload's `loss: str`; the first match wins.
    @overload
    @classmethod
    def fit(  # type: ignore[overload-overlap]
        cls,
        # <fit parameters: ORV.fit:softmax>
        x: _Matrix,
        y: _Vector,
        epochs: SupportsIndex,
        decay: _Real = 1.0,
        n_trees: SupportsIndex = 10,
        n_iter: SupportsIndex = 10,
        split_try: SupportsIndex = 10,
        colsample_bytree: _Real = 0.8,
        alpha: _Real = 0.0,
        complexity_penalty: _Real = 0.0,
        min_split_loss: _Real = 0.0,
        min_interval_samples: SupportsIndex = 1,
        refinement_strategy: str = "l2",
        prior_sample_size: _Real = 0.0,
        update_clamp: _Real = ...,
        tilt_tau: _Real = 0.01,
        tilt_rho: _Real = 0.0,
        split_strategy: str = "random",
        top_k: SupportsIndex = 10,
        must_fill_all_k: bool = True,
        similarity_threshold: _Real = 0.0,
        bagged: bool = False,
        seed: SupportsIndex = 42,
        verbosity: SupportsIndex = 1,
        visualdb: str | None = None,
        *,
        after_epoch: Callable[[int, list[ORV], float, float | None], object] | None = None,
        n_jobs: SupportsIndex | None = None,
        max_bins: SupportsIndex | None = None,
        bins_by_value: bool = False,
        refine_split: bool = False,
        positions_per_try: SupportsIndex | None = None,
        histogram_subtraction: bool = False,
        max_samples: SupportsIndex | None = None,
        projection_rows: SupportsIndex | None = None,
        tree_feature_fraction: _Real | None = None,
        finite_x: bool = False,
        allow_missing: bool = False,
        eval_set: tuple[_Matrix, _Vector] | None = None,
        init_model: Sequence[ORV] | None = None,
        sample_weight: npt.ArrayLike | None = None,
        loss: Literal["softmax"],
        quantile: _Real = 0.5,
        n_classes: SupportsIndex | None = None,
        newton_ridge: _Real = 0.001,
        newton_tolerance: _Real = 1e-09,
        newton_max_steps: SupportsIndex | None = None,
        newton_full_every: SupportsIndex | None = None,
        # </fit parameters>
    ) -> tuple[list[ORV], FitResult]: ...
    @overload
    @classmethod
    def fit(
        cls,
        # <fit parameters: ORV.fit>
        x: _Matrix,
        y: _Vector,
        epochs: SupportsIndex,
        decay: _Real = 1.0,
        n_trees: SupportsIndex = 10,
        n_iter: SupportsIndex = 10,
        split_try: SupportsIndex = 10,
        colsample_bytree: _Real = 0.8,
        alpha: _Real = 0.0,
        complexity_penalty: _Real = 0.0,
        min_split_loss: _Real = 0.0,
        min_interval_samples: SupportsIndex = 1,
        refinement_strategy: str = "l2",
        prior_sample_size: _Real = 0.0,
        update_clamp: _Real = ...,
        tilt_tau: _Real = 0.01,
        tilt_rho: _Real = 0.0,
        split_strategy: str = "random",
        top_k: SupportsIndex = 10,
        must_fill_all_k: bool = True,
        similarity_threshold: _Real = 0.0,
        bagged: bool = False,
        seed: SupportsIndex = 42,
        verbosity: SupportsIndex = 1,
        visualdb: str | None = None,
        *,
        after_epoch: Callable[[int, ORV, float, float | None], object] | None = None,
        n_jobs: SupportsIndex | None = None,
        max_bins: SupportsIndex | None = None,
        bins_by_value: bool = False,
        refine_split: bool = False,
        positions_per_try: SupportsIndex | None = None,
        histogram_subtraction: bool = False,
        max_samples: SupportsIndex | None = None,
        projection_rows: SupportsIndex | None = None,
        tree_feature_fraction: _Real | None = None,
        finite_x: bool = False,
        allow_missing: bool = False,
        eval_set: tuple[_Matrix, _Vector] | None = None,
        init_model: ORV | None = None,
        sample_weight: npt.ArrayLike | None = None,
        loss: str = "squared_error",
        quantile: _Real = 0.5,
        n_classes: SupportsIndex | None = None,
        newton_ridge: _Real = 0.001,
        newton_tolerance: _Real = 1e-09,
        newton_max_steps: SupportsIndex | None = None,
        newton_full_every: SupportsIndex | None = None,
        # </fit parameters>
    ) -> tuple[ORV, FitResult]: ...
    @classmethod
    def load(cls, path: str | os.PathLike[str] | os.PathLike[bytes]) -> ORV: ...
    def save(self, path: str | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> ORV: ...
    @classmethod
    def mean_of(cls, models: Sequence[ORV], *, scale: SupportsFloat = 1.0) -> ORV: ...
    def _with_feature_scale(self, exponents: npt.NDArray[np.float64]) -> ORV: ...
    def predict(self, x: _Matrix) -> npt.NDArray[np.float64]: ...
    @property
    def stage_predictors(self) -> list[StagePredictor]: ...
    @property
    def base_score(self) -> float: ...
    @property
    def loss(self) -> str: ...
    @property
    def quantile(self) -> float | None: ...
    def compute_per_stage_feature_importance(
        self, data_x: _Matrix
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
    def compute_aggregated_feature_importance(
        self, data_x: _Matrix
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
    def compute_combined_feature_importance(
        self, data_x: _Matrix, gamma: _Real | None = None
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
    def compute_ice_curves(
        self, observations: _Matrix, feature_index: SupportsIndex, x_range: _Vector, data_x: _Matrix
    ) -> npt.NDArray[np.float64]: ...
    def compute_partial_dependence_function(
        self, fixed_indices: Sequence[SupportsIndex], fixed_values: _Matrix, data_x: _Matrix
    ) -> tuple[list[tuple[float, float]], npt.NDArray[np.float64]]: ...
    def compute_first_order_partial_dependence_functions(
        self, values_x: _Matrix, data_x: _Matrix
    ) -> list[tuple[list[tuple[float, float]], npt.NDArray[np.float64]]]: ...
    def compute_contributions(
        self, x: _Matrix, background: _Matrix, independent: bool = False
    ) -> tuple[npt.NDArray[np.float64], float]: ...
    def compute_contribution_interactions(
        self, x: _Matrix, background: _Matrix, independent: bool = False
    ) -> tuple[npt.NDArray[np.float64], float]: ...

@final
class BoostingSteps:
    """ORV.fit as separate steps, for drivers that fit each epoch's trees elsewhere."""

    def __init__(
        self,
        # <fit parameters: BoostingSteps>
        x: _Matrix,
        y: _Vector,
        epochs: SupportsIndex,
        decay: _Real = 1.0,
        n_trees: SupportsIndex = 10,
        n_iter: SupportsIndex = 10,
        split_try: SupportsIndex = 10,
        colsample_bytree: _Real = 0.8,
        alpha: _Real = 0.0,
        complexity_penalty: _Real = 0.0,
        min_split_loss: _Real = 0.0,
        min_interval_samples: SupportsIndex = 1,
        refinement_strategy: str = "l2",
        prior_sample_size: _Real = 0.0,
        update_clamp: _Real = ...,
        tilt_tau: _Real = 0.01,
        tilt_rho: _Real = 0.0,
        split_strategy: str = "random",
        top_k: SupportsIndex = 10,
        must_fill_all_k: bool = True,
        similarity_threshold: _Real = 0.0,
        bagged: bool = False,
        seed: SupportsIndex = 42,
        verbosity: SupportsIndex = 1,
        visualdb: str | None = None,
        *,
        max_bins: SupportsIndex | None = None,
        bins_by_value: bool = False,
        refine_split: bool = False,
        positions_per_try: SupportsIndex | None = None,
        histogram_subtraction: bool = False,
        max_samples: SupportsIndex | None = None,
        projection_rows: SupportsIndex | None = None,
        tree_feature_fraction: _Real | None = None,
        finite_x: bool = False,
        allow_missing: bool = False,
        eval_set: tuple[_Matrix, _Vector] | None = None,
        init_model: ORV | None = None,
        sample_weight: npt.ArrayLike | None = None,
        # </fit parameters>
    ) -> None: ...
    def start(self) -> None: ...
    def plan_epoch(self) -> tuple[int, int, list[int]] | None: ...
    def residual(self) -> npt.NDArray[np.float64]: ...
    def fit_trees(
        self,
        residual: _Vector,
        epoch: SupportsIndex,
        n_iter: SupportsIndex,
        indices: Sequence[SupportsIndex],
        seeds: Sequence[SupportsIndex],
        n_jobs: SupportsIndex | None = None,
    ) -> bytes: ...
    def finish_epoch(self, shares: Sequence[tuple[Sequence[SupportsIndex], bytes]]) -> float: ...
    def model(self) -> ORV: ...
    def result(self) -> FitResult: ...
    def eval_error(self) -> float | None: ...
