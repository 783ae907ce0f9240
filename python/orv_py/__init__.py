"""orv-py: boosted two-tensor grid regression (ORV) with a native core."""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from ._orv_py import ORV, FitResult, GridTensor, InternalError, StagePredictor

try:
    __version__ = _version("orv-py")
except _PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["ORV", "FitResult", "GridTensor", "InternalError", "StagePredictor", "__version__"]
