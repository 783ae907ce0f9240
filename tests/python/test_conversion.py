import pathlib

import numpy as np
import pytest

from orv_py import ORV, GridTensor

X = np.arange(12, dtype=np.float64).reshape(6, 2) % 5
Y = np.array([0.0, 1.0, 0.5, 2.0, 1.5, 3.0])


def gt_fit(**override):
    kwargs = dict(x=X, y=Y, n_iter=2, split_try=3, colsample_bytree=1.0)
    kwargs.update(override)
    return GridTensor.fit(**kwargs)


def orv_fit(**override):
    kwargs = dict(x=X, y=Y, epochs=1, n_trees=2, n_iter=2, verbosity=0)
    kwargs.update(override)
    return ORV.fit(**kwargs)


def orv_method(name, **kwargs):
    return lambda model: getattr(model, name)(**kwargs)


# (call, offending parameter, expected exception). Every call is otherwise valid,
# so the failure must come from the one converted argument.
FIT_CASES = [
    # matrix
    (lambda: gt_fit(x=X.tolist()), "x", TypeError),
    (lambda: gt_fit(x=X.astype(np.float32)), "x", TypeError),
    (lambda: gt_fit(x=X.astype(np.int64)), "x", TypeError),
    (lambda: gt_fit(x=X.astype(">f8")), "x", TypeError),
    (lambda: gt_fit(x=X.astype(np.longdouble)), "x", TypeError),
    (lambda: gt_fit(x=X[:, 0]), "x", TypeError),
    (lambda: gt_fit(x=X[None]), "x", TypeError),
    (lambda: gt_fit(x=None), "x", TypeError),
    # vector
    (lambda: gt_fit(y=Y.tolist()), "y", TypeError),
    (lambda: gt_fit(y=Y[:, None]), "y", TypeError),
    (lambda: gt_fit(y=Y.astype(np.float32)), "y", TypeError),
    (lambda: gt_fit(y=1.0), "y", TypeError),
    # count
    (lambda: gt_fit(n_iter=1.5), "n_iter", TypeError),
    (lambda: gt_fit(n_iter="2"), "n_iter", TypeError),
    (lambda: gt_fit(n_iter=None), "n_iter", TypeError),
    (lambda: gt_fit(n_iter=-1), "n_iter", OverflowError),
    (lambda: gt_fit(split_try=2**64), "split_try", OverflowError),
    # seed
    (lambda: gt_fit(seed=-1), "seed", OverflowError),
    (lambda: gt_fit(seed=2**64), "seed", OverflowError),
    (lambda: gt_fit(seed=3.0), "seed", TypeError),
    # real
    (lambda: gt_fit(colsample_bytree="1.0"), "colsample_bytree", TypeError),
    (lambda: gt_fit(colsample_bytree=None), "colsample_bytree", TypeError),
    (lambda: gt_fit(complexity_penalty=[0.0]), "complexity_penalty", TypeError),
    (lambda: orv_fit(decay=10**400), "decay", OverflowError),
    # verbosity
    (lambda: orv_fit(verbosity=256), "verbosity", OverflowError),
    (lambda: orv_fit(verbosity=-1), "verbosity", OverflowError),
    (lambda: orv_fit(verbosity=1.0), "verbosity", TypeError),
    # flag
    (lambda: orv_fit(bagged=1), "bagged", TypeError),
    (lambda: orv_fit(bagged=None), "bagged", TypeError),
    (lambda: orv_fit(must_fill_all_k=np.bool_(True)), "must_fill_all_k", TypeError),
    # name
    (lambda: orv_fit(split_strategy=b"random"), "split_strategy", TypeError),
    (lambda: orv_fit(refinement_strategy=None), "refinement_strategy", TypeError),
    # optional name
    (lambda: orv_fit(visualdb=1), "visualdb", TypeError),
    (lambda: orv_fit(visualdb=b"run.db"), "visualdb", TypeError),
    (lambda: orv_fit(visualdb=pathlib.Path("run.db")), "visualdb", TypeError),
]

MODEL_CASES = [
    (orv_method("predict", x=[[0.0, 1.0]]), "x", TypeError),
    (orv_method("save", path=b"m.orv"), "path", TypeError),
    (orv_method("save", path="m\0.orv"), "path", ValueError),
    (lambda m: ORV.load(path=1), "path", TypeError),
    (orv_method("compute_combined_feature_importance", data_x=X, gamma="1"), "gamma", TypeError),
    (orv_method("compute_ice_curves", observations=X, feature_index=-1, x_range=Y, data_x=X), "feature_index",
     OverflowError),
    (orv_method("compute_ice_curves", observations=X, feature_index=0, x_range=[0.0], data_x=X), "x_range",
     TypeError),
    (orv_method("compute_partial_dependence_function", fixed_indices="0", fixed_values=X[:, :1], data_x=X),
     "fixed_indices", TypeError),
    (orv_method("compute_partial_dependence_function", fixed_indices=0, fixed_values=X[:, :1], data_x=X),
     "fixed_indices", TypeError),
    (orv_method("compute_partial_dependence_function", fixed_indices=[0.5], fixed_values=X[:, :1], data_x=X),
     "fixed_indices", TypeError),
    (orv_method("compute_partial_dependence_function", fixed_indices=[-1], fixed_values=X[:, :1], data_x=X),
     "fixed_indices", OverflowError),
]


@pytest.mark.parametrize("call,param,exc", FIT_CASES)
def test_bad_fit_arguments_name_the_parameter(call, param, exc):
    with pytest.raises(exc) as info:
        call()
    assert f"'{param}'" in str(info.value)


@pytest.fixture(scope="module")
def small_model():
    return orv_fit()[0]


@pytest.mark.parametrize("call,param,exc", MODEL_CASES)
def test_bad_method_arguments_name_the_parameter(small_model, call, param, exc):
    with pytest.raises(exc) as info:
        call(small_model)
    assert f"'{param}'" in str(info.value)


def test_first_bad_argument_in_parameter_order_is_reported():
    with pytest.raises(TypeError, match="'y'"):
        GridTensor.fit(X, [1.0], "many", 3, 1.0)
    with pytest.raises(TypeError, match="'n_iter'"):
        GridTensor.fit(X, Y, "many", "few", 1.0)


@pytest.mark.parametrize(
    "call,fragment",
    [
        (lambda: GridTensor.fit(X, Y, 2, 3), "missing required argument 'colsample_bytree'"),
        (lambda: GridTensor.fit(X, Y, 2, 3, 1.0, 0.0, 42, 1), "takes at most 7 arguments (8 given)"),
        (lambda: GridTensor.fit(X, Y, 2, 3, 1.0, n_iter=2), "multiple values for argument 'n_iter'"),
        (lambda: GridTensor.fit(X, Y, 2, 3, 1.0, seeds=1), "unexpected keyword argument 'seeds'"),
        (lambda: ORV.fit(X, Y), "missing required argument 'epochs'"),
        (lambda: ORV.load(), "missing required argument 'path'"),
    ],
)
def test_argument_binding_errors_name_the_method(call, fragment):
    with pytest.raises(TypeError) as info:
        call()
    assert fragment in str(info.value)
    assert ".fit()" in str(info.value) or ".load()" in str(info.value)


def test_accepted_integer_and_real_forms():
    base = gt_fit(n_iter=2, seed=7, colsample_bytree=1.0)[0]
    same = gt_fit(n_iter=np.int64(2), seed=np.uint64(7), colsample_bytree=np.float64(1.0))[0]
    also = gt_fit(n_iter=True + 1, seed=7, colsample_bytree=1)[0]
    for other in (same, also):
        assert other.splits == base.splits and other.backbone_values == base.backbone_values
    gt_fit(seed=2**64 - 1)  # the full unsigned range is accepted


def layouts(a):
    """The same matrix in layouts the binding must read in place or copy."""
    yield "fortran", np.asfortranarray(a)
    yield "negative strides", a[::-1].copy()[::-1]
    wide = np.zeros((a.shape[0] * 2, a.shape[1] * 3))
    wide[::2, ::3] = a
    yield "strided", wide[::2, ::3]
    ro = a.copy()
    ro.setflags(write=False)
    yield "read-only", ro
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    unaligned = np.ndarray(a.shape, dtype=np.float64, buffer=raw, offset=1)
    assert not unaligned.flags.aligned
    unaligned[...] = a
    yield "unaligned", unaligned
    packed = np.zeros(a.shape, dtype=[("v", "<f8"), ("pad", "u1")])
    packed["v"] = a
    yield "9-byte stride", packed["v"]


def test_matrix_layouts_give_the_results_of_the_c_order_copy(data):
    x, y = data
    ref_tensor, ref_fit = GridTensor.fit(np.ascontiguousarray(x), y, 4, 5, 1.0, 0.0, 11)
    for name, xl in layouts(np.ascontiguousarray(x)):
        assert not (name != "read-only" and xl.flags.c_contiguous and xl.flags.aligned), name
        np.testing.assert_array_equal(xl, x)
        tensor, fit = GridTensor.fit(xl, y, 4, 5, 1.0, 0.0, 11)
        assert tensor.splits == ref_tensor.splits, name
        assert tensor.backbone_values == ref_tensor.backbone_values, name
        np.testing.assert_array_equal(fit.y_hat, ref_fit.y_hat)
        np.testing.assert_array_equal(tensor.predict(xl), ref_tensor.predict(x))


def test_vector_layouts_give_the_results_of_the_contiguous_copy(data):
    x, y = data
    ref = GridTensor.fit(x, y, 4, 5, 1.0)[0]
    wide = np.zeros(2 * y.size)
    wide[::2] = y
    packed = np.zeros(y.size, dtype=[("v", "<f8"), ("pad", "u1")])
    packed["v"] = y
    for yl in (wide[::2], packed["v"], y[::-1].copy()[::-1]):
        assert GridTensor.fit(x, yl, 4, 5, 1.0)[0].splits == ref.splits


def test_boosted_fit_and_predict_accept_any_layout(data):
    x, y = data
    model = ORV.fit(x, y, 2, n_trees=3, n_iter=4, verbosity=0)[0]
    ref = model.predict(np.ascontiguousarray(x))
    for name, xl in layouts(np.ascontiguousarray(x)):
        np.testing.assert_array_equal(model.predict(xl), ref, err_msg=name)
    fortran_model = ORV.fit(np.asfortranarray(x), y, 2, n_trees=3, n_iter=4, verbosity=0)[0]
    np.testing.assert_array_equal(fortran_model.predict(x), ref)


def test_inputs_are_not_modified(data):
    x, y = data
    xc, yc = x.copy(), y.copy()
    GridTensor.fit(xc, yc, 3, 5, 1.0)
    ORV.fit(xc, yc, 1, n_trees=2, n_iter=2, verbosity=0)
    np.testing.assert_array_equal(xc, x)
    np.testing.assert_array_equal(yc, y)


def test_keyword_and_positional_calls_of_orv_fit_agree(data):
    x, y = data
    values = dict(x=x, y=y, epochs=2, decay=0.9, n_trees=3, n_iter=4, split_try=5, colsample_bytree=0.7, alpha=0.0,
                  complexity_penalty=0.0, min_split_loss=0.0, min_interval_samples=2, refinement_strategy="l2",
                  prior_sample_size=0.0, update_clamp=float("inf"), tilt_tau=0.01, tilt_rho=0.0,
                  split_strategy="random", top_k=3, must_fill_all_k=True, similarity_threshold=0.0, bagged=False,
                  seed=9, verbosity=0, visualdb=None)
    by_keyword = ORV.fit(**values)[0]
    positional = ORV.fit(*values.values())[0]
    np.testing.assert_array_equal(by_keyword.predict(x), positional.predict(x))


def test_none_for_optional_arguments_equals_omission(data, fitted):
    x, y = data
    with_none = ORV.fit(x, y, 1, n_trees=2, n_iter=3, verbosity=0, visualdb=None)[0]
    omitted = ORV.fit(x, y, 1, n_trees=2, n_iter=3, verbosity=0)[0]
    np.testing.assert_array_equal(with_none.predict(x), omitted.predict(x))
    model = fitted[0]
    for a, b in zip(model.compute_combined_feature_importance(x, None), model.compute_combined_feature_importance(x)):
        np.testing.assert_array_equal(a, b)
    for a, b in zip(model.compute_combined_feature_importance(x, gamma=1), model.compute_combined_feature_importance(x)):
        np.testing.assert_array_equal(a, b)


def test_empty_arrays_are_accepted(fitted):
    model = fitted[0]
    out = model.predict(np.zeros((0, 3)))
    assert out.shape == (0,) and out.dtype == np.float64


# Values a fit cannot use are refused before any work, naming the parameter and
# its range; a value that only a split variant other than the chosen one would
# read is dropped with that variant, so it passes.
RANGE_CASES = [
    (dict(alpha=float("nan")), "alpha must be a number >= 0, got NaN"),
    (dict(alpha=-1.0), "alpha must be a number >= 0, got -1.0"),
    (dict(tilt_tau=-5), "tilt_tau must be a number >= 0, got -5.0"),
    (dict(tilt_rho=float("nan")), "tilt_rho must be a number >= 0"),
    (dict(colsample_bytree=5), "colsample_bytree must be a number <= 1, got 5.0"),
    (dict(colsample_bytree=float("nan")), "colsample_bytree must be a number <= 1, got NaN"),
    (dict(split_strategy="top_k", top_k=0), "top_k must be an integer >= 1, got 0"),
    (dict(min_interval_samples=0), "min_interval_samples must be an integer >= 1, got 0"),
    (dict(complexity_penalty=float("nan")), "complexity_penalty must be a number other than NaN"),
    (dict(max_bins=1), "max_bins must be None or an integer from 2 to 65535, got 1"),
    (dict(tree_feature_fraction=0.0), "tree_feature_fraction must be None or a number in (0, 1], got 0.0"),
]


@pytest.mark.parametrize("override,message", RANGE_CASES)
def test_values_out_of_range_are_value_errors(override, message, capfd):
    with pytest.raises(ValueError) as info:
        ORV.fit(X, Y, 1, **{"n_trees": 2, "n_iter": 2, "verbosity": 1, **override})
    assert str(info.value).startswith(message)
    assert capfd.readouterr().out == ""  # refused before the fit logs anything


def test_values_with_a_defined_meaning_pass():
    # decay <= 0 or NaN: one split from epoch 1 on; colsample_bytree <= 0: every
    # feature examined; n_iter 0: constant tensors; counts and reals the chosen
    # variant drops are not checked.
    for override in [dict(decay=-1.0), dict(decay=float("nan")), dict(colsample_bytree=0.0),
                     dict(colsample_bytree=-2.0), dict(n_iter=0), dict(top_k=0), dict(split_try=0),
                     dict(split_strategy="best_split", colsample_bytree=5.0), dict(complexity_penalty=-1.0),
                     dict(min_split_loss=float("nan"), prior_sample_size=-1.0, update_clamp=0.0)]:
        orv_fit(epochs=2, **override)
    assert orv_fit(decay=float("nan"), epochs=3)[0].predict(X).shape == (6,)


def test_grid_tensor_fit_checks_its_parameters_by_the_same_table():
    with pytest.raises(ValueError, match="colsample_bytree must be a number <= 1"):
        gt_fit(colsample_bytree=1.5)
    with pytest.raises(ValueError, match="complexity_penalty must be a number other than NaN"):
        gt_fit(complexity_penalty=float("nan"))


def test_finite_x_refuses_infinity_in_the_same_check():
    x = X.copy()
    x[2, 1] = -np.inf
    ORV.fit(x, Y, 1, n_trees=2, n_iter=2, verbosity=0)  # infinity is data by default
    with pytest.raises(ValueError, match=r"x contains an infinite value \(first at row 2, column 1\)"):
        ORV.fit(x, Y, 1, n_trees=2, n_iter=2, verbosity=0, finite_x=True)
    x[3, 0] = np.nan
    with pytest.raises(ValueError, match=r"x contains NaN \(first at row 3, column 0\)"):
        ORV.fit(x, Y, 1, verbosity=0)
