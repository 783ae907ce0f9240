import inspect
import math
import pathlib
import tomllib

import numpy as np
import pytest

import orv_py
from conftest import run_python
from orv_py import ORV, FitResult, GridTensor, InternalError, StagePredictor, _orv_py

CLASSES = [GridTensor, FitResult, StagePredictor, ORV]

ORV_FIT_DEFAULTS = {
    "decay": 1.0,
    "n_trees": 10,
    "n_iter": 10,
    "split_try": 10,
    "colsample_bytree": 0.8,
    "alpha": 0.0,
    "complexity_penalty": 0.0,
    "min_split_loss": 0.0,
    "min_interval_samples": 1,
    "refinement_strategy": "l2",
    "prior_sample_size": 0.0,
    "update_clamp": math.inf,
    "tilt_tau": 0.01,
    "tilt_rho": 0.0,
    "split_strategy": "random",
    "top_k": 10,
    "must_fill_all_k": True,
    "similarity_threshold": 0.0,
    "bagged": False,
    "seed": 42,
    "verbosity": 1,
    "visualdb": None,
}

# (class, method, signature as inspect shows it on the class; "$self" shows
# as a positional-only self, "$cls" is bound away)
SIGNATURES = [
    (GridTensor, "fit", "(x, y, n_iter, split_try, colsample_bytree, complexity_penalty=0.0, seed=42)"),
    (GridTensor, "predict", "(self, /, x)"),
    (StagePredictor, "predict", "(self, /, x)"),
    (ORV, "predict", "(self, /, x)"),
    (ORV, "save", "(self, /, path)"),
    (ORV, "load", "(path)"),
    (ORV, "compute_per_stage_feature_importance", "(self, /, data_x)"),
    (ORV, "compute_aggregated_feature_importance", "(self, /, data_x)"),
    (ORV, "compute_combined_feature_importance", "(self, /, data_x, gamma=None)"),
    (ORV, "compute_ice_curves", "(self, /, observations, feature_index, x_range, data_x)"),
    (ORV, "compute_partial_dependence_function", "(self, /, fixed_indices, fixed_values, data_x)"),
    (ORV, "compute_first_order_partial_dependence_functions", "(self, /, values_x, data_x)"),
    (ORV, "compute_contributions", "(self, /, x, background, independent=False)"),
    (ORV, "compute_contribution_interactions", "(self, /, x, background, independent=False)"),
]

PROPERTIES = {
    GridTensor: ["scaling", "splits", "intervals", "mean_factor", "grid_values", "backbone_values", "tilt_values",
                 "lambda_plus", "lambda_minus"],
    FitResult: ["err", "residuals", "y_hat"],
    StagePredictor: ["grid_tensors", "combined_grid_tensor", "candidate_indices", "scaling_plus", "scaling_minus"],
    ORV: ["stage_predictors", "base_score", "loss", "quantile"],
}


def test_module_contents_and_order():
    assert _orv_py.__doc__ == ""
    assert _orv_py.__file__.endswith("_orv_py.abi3.so")  # a stable-ABI build
    names = [n for n in vars(_orv_py) if n in {"GridTensor", "FitResult", "StagePredictor", "ORV"}]
    assert names == ["GridTensor", "FitResult", "StagePredictor", "ORV"]
    assert orv_py.InternalError is _orv_py.InternalError


def test_internal_error_is_not_an_exception():
    assert InternalError.__bases__ == (BaseException,)
    assert not issubclass(InternalError, Exception)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_cannot_be_instantiated_or_subclassed(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__doc__ in ("", None)
    assert cls.__module__ == "orv_py._orv_py"


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_properties_are_read_only_with_empty_docs(cls):
    for name in PROPERTIES[cls]:
        descriptor = vars(cls)[name]
        assert descriptor.__doc__ in ("", None), name
        assert not callable(descriptor)
    with pytest.raises((AttributeError, TypeError)):
        setattr(cls, PROPERTIES[cls][0], 1)


@pytest.mark.parametrize("cls,method,expected", SIGNATURES, ids=lambda v: v if isinstance(v, str) else None)
def test_text_signatures(cls, method, expected):
    assert str(inspect.signature(getattr(cls, method))) == expected
    first = "$cls" if method in ("fit", "load") else "$self"
    assert getattr(cls, method).__text_signature__.startswith("(" + first)


def test_orv_fit_signature_lists_all_parameters_with_python_defaults():
    sig = inspect.signature(ORV.fit)
    params = list(sig.parameters.values())
    assert [p.name for p in params[:3]] == ["x", "y", "epochs"]
    assert all(p.default is inspect.Parameter.empty for p in params[:3])
    options = [p for p in params if p.kind is inspect.Parameter.KEYWORD_ONLY]
    flags = ("bins_by_value", "refine_split", "histogram_subtraction", "finite_x", "allow_missing")
    assert [p.name for p in options] == ["after_epoch", "n_jobs", "max_bins", "bins_by_value", "refine_split",
                                         "positions_per_try", "histogram_subtraction", "max_samples", "projection_rows",
                                         "tree_feature_fraction", "finite_x",
                                         "allow_missing", "eval_set", "init_model", "sample_weight", "loss",
                                         "quantile", "n_classes", "newton_ridge", "newton_tolerance",
                                         "newton_max_steps", "newton_full_every"]
    defaults = {**dict.fromkeys(flags, False), "loss": "squared_error", "quantile": 0.5, "newton_ridge": 0.001,
                "newton_tolerance": 1e-9}
    assert all(p.default == defaults.get(p.name) for p in options)
    params = params[: len(params) - len(options)]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    defaults = {p.name: p.default for p in params[3:]}
    assert list(defaults) == list(ORV_FIT_DEFAULTS)
    for name, value in ORV_FIT_DEFAULTS.items():
        assert defaults[name] == value and type(defaults[name]) is type(value), name
    assert ORV.fit.__text_signature__.count('"') == 6  # strings in double quotes


def test_method_docstrings():
    assert ORV.save.__doc__ == (
        "Save the ORV model to a binary file (preserves exact floating point values).\n"
        "\n"
        "**Note**: Binary format is same-version-only. Models saved with one version of orv-py\n"
        "may not load with a different version due to schema changes. For portability across\n"
        "versions, consider exporting model parameters or predictions instead."
    )
    assert ORV.load.__doc__ == (
        "Load an ORV model from a binary file.\n"
        "\n"
        "**Note**: Binary format is same-version-only. Models saved with one version of orv-py\n"
        "may not load with a different version due to schema changes."
    )
    for cls, method in [(GridTensor, "fit"), (GridTensor, "predict"), (StagePredictor, "predict")]:
        assert getattr(cls, method).__doc__ in (None, ""), method
    # ORV.fit explains every parameter after its text signature; predict has a paragraph.
    fit_doc = ORV.fit.__doc__
    for name in inspect.signature(ORV.fit).parameters:
        assert f"\n{name} : " in fit_doc, name
    assert "Returns\n-------" in fit_doc
    assert len(ORV.predict.__doc__) > 200
    for _, method, _ in SIGNATURES[6:]:
        assert len(getattr(ORV, method).__doc__) > 100, method


def test_instances_are_immutable(fitted):
    model, result = fitted
    with pytest.raises(AttributeError):
        model.stage_predictors = []
    with pytest.raises(AttributeError):
        result.err = 0.0
    with pytest.raises(AttributeError):
        model.anything = 1
    assert math.isfinite(result.err)


def test_version_comes_from_the_installed_metadata():
    from importlib.metadata import metadata

    assert orv_py.__version__ == metadata("orv-py")["Version"]
    assert metadata("orv-py")["Summary"]
    # One version: pyproject.toml's, which the native module was configured with.
    pyproject = tomllib.loads((pathlib.Path(__file__).parents[2] / "pyproject.toml").read_text())
    assert orv_py.__version__ == pyproject["project"]["version"] == _orv_py._BUILD_INFO["version"]


def test_show_versions_reports_the_build_from_the_native_module():
    import io

    out = io.StringIO()
    orv_py.show_versions(file=out)
    text = out.getvalue()
    info = _orv_py._BUILD_INFO
    assert info["compiler"].startswith(("GNU ", "Clang ")) and "-ffp-contract=off" in info["cxx_flags"]
    assert info["cxx_runtime"] in ("static", "shared") and info["sqlite"].split()[0].count(".") == 2
    for needle in (orv_py.__version__, np.__version__, info["compiler"], info["cxx_flags"], info["sqlite"],
                   f"native_threads: {_orv_py._native_threads()}", "scikit-learn:"):
        assert needle in text, needle
    proc = run_python("import orv_py; orv_py.show_versions()", env_extra={"OMP_NUM_THREADS": "3"})
    assert proc.returncode == 0 and "native_threads: 3" in proc.stdout, proc.stderr


def test_package_lists_the_lazy_estimator_without_importing_it():
    proc = run_python("""
        import sys
        import orv_py
        assert "ORVRegressor" in dir(orv_py) and set(orv_py.__all__) <= set(dir(orv_py))
        assert "orv_py.estimator" not in sys.modules
        assert orv_py.ORVRegressor.__name__ == "ORVRegressor"
    """)
    assert proc.returncode == 0, proc.stderr


def test_signature_docstring_and_stub_follow_the_parameter_table():
    import importlib.util
    import pathlib

    table = [e for e in _orv_py._FIT_PARAMETERS if not e["keyword_only"]]
    signature = list(inspect.signature(ORV.fit).parameters.values())
    params = [p for p in signature[2:] if p.kind is not p.KEYWORD_ONLY]
    assert [p.name for p in params] == [e["name"] for e in table]
    for p, e in zip(params, table):
        assert (p.default is inspect.Parameter.empty) == e["required"], e["name"]
        if not e["required"]:
            assert p.default == e["default"] and type(p.default) is type(e["default"]), e["name"]
    for e in _orv_py._FIT_PARAMETERS:
        assert " ".join(e["doc"].split()[:4]) in " ".join(ORV.fit.__doc__.split()), e["name"]
    options = [p for p in signature if p.kind is p.KEYWORD_ONLY]
    assert [p.name for p in options] == [e["name"] for e in _orv_py._FIT_PARAMETERS if e["keyword_only"]]
    assert all(p.default == e["default"] for p, e in zip(options, [e for e in _orv_py._FIT_PARAMETERS
                                                                   if e["keyword_only"]]))

    path = pathlib.Path(__file__).resolve().parents[2] / "tools" / "gen_stub.py"
    found = importlib.util.spec_from_file_location("gen_stub", path)
    gen_stub = importlib.util.module_from_spec(found)
    found.loader.exec_module(gen_stub)
    stub = gen_stub.STUB.read_text()
    assert gen_stub.render(stub) == stub, "the type stub is stale: run python tools/gen_stub.py"
