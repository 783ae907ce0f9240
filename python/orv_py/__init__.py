"""orv-py: boosted two-tensor grid regression (ORV) with a native core."""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from ._orv_py import ORV, FitResult, GridTensor, InternalError, StagePredictor
from ._explain import Explanation
from ._show_versions import show_versions

try:
    __version__ = _version("orv-py")
except _PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["ORV", "ORVClassifier", "ORVRegressor", "Explanation", "FitResult", "GridTensor", "InternalError", "StagePredictor", "show_versions",
           "__version__"]


def __getattr__(name):
    # The estimator needs scikit-learn, which the native classes do not: import it on first use.
    if name == "ORVRegressor":
        from .estimator import ORVRegressor

        return ORVRegressor
    if name == "ORVClassifier":
        from .classifier import ORVClassifier

        return ORVClassifier
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    # Lists the lazily imported estimator too, so that completion in a notebook offers it.
    return sorted(set(globals()) | {"ORVClassifier", "ORVRegressor"})
