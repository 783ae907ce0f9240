"""orv-py: boosted two-tensor grid regression (ORV) with a native core."""

from ._orv_py import ORV, FitResult, GridTensor, InternalError, StagePredictor

__all__ = ["ORV", "FitResult", "GridTensor", "InternalError", "StagePredictor"]
