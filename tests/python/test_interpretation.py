"""The interpretation methods of ORV seen from Python.

Most checks tie a result to predict on the same fitted model: the halves of the
ICE curves add up to the prediction at the modified observation, partial
dependence equals the prediction averaged over data_x with the fixed features
replaced, and the stage weights are the stages' shares of the mean squared
stage prediction. The arithmetic in detail is covered by the C++ tests.
"""

import inspect
import struct

import numpy as np
import pytest

from orv_py import ORV

P = 3


@pytest.fixture(scope="module")
def data_x():
    rng = np.random.default_rng(2024)
    x = rng.normal(size=(300, P))
    x.setflags(write=False)
    return x


@pytest.fixture(scope="module")
def model(data_x):
    y = 1.5 * data_x[:, 0] - np.abs(data_x[:, 1]) + 0.5 * data_x[:, 0] * data_x[:, 2]
    return ORV.fit(data_x, y, 3, seed=7, verbosity=0)[0]


@pytest.fixture(scope="module")
def n_stages(model):
    s = len(model.stage_predictors)
    assert s == 3
    return s


@pytest.fixture(scope="module")
def empty_model(data_x):
    return ORV.fit(data_x, data_x[:, 0].copy(), 0, verbosity=0)[0]


def with_column(x, j, v):
    out = np.array(x)
    out[:, j] = v
    return out


def interval_values(tensor, j, v):
    """Backbone and tilt of v's interval on feature j, the interval clamped to the
    backbone list (a value equal to a split goes right, NaN to interval 0)."""
    splits = np.asarray(tensor.splits[j])
    k = np.where(np.isnan(v), 0, np.searchsorted(splits, v, side="right"))
    k = np.minimum(k, len(tensor.backbone_values[j]) - 1)
    return np.asarray(tensor.backbone_values[j])[k], np.asarray(tensor.tilt_values[j])[k]


# ---------------------------------------------------------------- signatures

SIGNATURES = {
    "compute_per_stage_feature_importance": "compute_per_stage_feature_importance($self, data_x)",
    "compute_aggregated_feature_importance": "compute_aggregated_feature_importance($self, data_x)",
    "compute_combined_feature_importance": "compute_combined_feature_importance($self, data_x, gamma=None)",
    "compute_ice_curves": "compute_ice_curves($self, observations, feature_index, x_range, data_x)",
    "compute_partial_dependence_function":
        "compute_partial_dependence_function($self, fixed_indices, fixed_values, data_x)",
    "compute_first_order_partial_dependence_functions":
        "compute_first_order_partial_dependence_functions($self, values_x, data_x)",
}


@pytest.mark.parametrize("name,text", SIGNATURES.items())
def test_text_signature_and_docstring(model, name, text):
    method = getattr(ORV, name)
    # The interpreter splits a docstring that opens with "name(...)\n--\n\n"
    # into __text_signature__ and the rest; anything else leaves no signature.
    assert method.__text_signature__ == text[len(name):]
    assert method.__doc__.strip() and not method.__doc__.startswith(name + "(")

    params = list(inspect.signature(getattr(model, name)).parameters.values())
    expected = text[text.index("$self, ") + 7:-1].split(", ")
    assert [p.name + ("=None" if p.default is None else "") for p in params] == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


# ---------------------------------------------------------------- importance

def test_per_stage_importance_is_the_variance_of_log_backbone_and_tilt(model, data_x, n_stages):
    b, d = model.compute_per_stage_feature_importance(data_x)
    assert b.shape == d.shape == (n_stages, P)
    for stage, row_b, row_d in zip(model.stage_predictors, b, d):
        tensor = stage.combined_grid_tensor
        for j in range(P):
            backbone, tilt = interval_values(tensor, j, data_x[:, j])
            assert row_b[j] == pytest.approx(np.var(np.log(backbone)), rel=1e-12, abs=1e-15)
            assert row_d[j] == pytest.approx(np.var(tilt), rel=1e-12, abs=1e-15)
    assert b.max() > 0, "a fitted model varies its backbone over the training data"


def test_stage_weights_are_energy_shares_and_weight_the_importance(model, data_x, n_stages):
    b, d = model.compute_per_stage_feature_importance(data_x)
    i_b, i_d, omega = model.compute_aggregated_feature_importance(data_x)
    assert omega.shape == (n_stages,) and i_b.shape == i_d.shape == (P,)
    assert omega.sum() == pytest.approx(1.0, abs=1e-12)

    # Each stage's predict is s+ f+ - s- f-, so its mean square is the energy.
    energy = np.array([np.mean(s.predict(data_x) ** 2) for s in model.stage_predictors])
    np.testing.assert_allclose(omega, energy / energy.sum(), rtol=1e-10)
    np.testing.assert_allclose(i_b, omega @ b, rtol=1e-12)
    np.testing.assert_allclose(i_d, omega @ d, rtol=1e-12)


def test_combined_importance_gamma(model, data_x):
    i_b, i_d, _ = model.compute_aggregated_feature_importance(data_x)
    default = model.compute_combined_feature_importance(data_x)
    for same in (
        model.compute_combined_feature_importance(data_x, None),
        model.compute_combined_feature_importance(data_x, gamma=None),
        model.compute_combined_feature_importance(data_x, 1.0),
    ):
        for a, b in zip(same, default):
            np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(default[1], i_b)
    np.testing.assert_array_equal(default[2], i_d)
    np.testing.assert_array_equal(default[0], i_b + i_d)

    i, i_b0, _ = model.compute_combined_feature_importance(data_x, gamma=0.0)
    np.testing.assert_array_equal(i, i_b0)
    np.testing.assert_allclose(model.compute_combined_feature_importance(data_x, -2.5)[0], i_b - 2.5 * i_d, rtol=1e-12)

    with pytest.raises(TypeError, match="gamma"):
        model.compute_combined_feature_importance(data_x, "1.0")


def test_importance_on_data_without_rows(model, n_stages):
    empty = np.zeros((0, P))
    b, d = model.compute_per_stage_feature_importance(empty)
    assert b.shape == (n_stages, P) and np.isnan(b).all() and np.isnan(d).all()
    i_b, i_d, omega = model.compute_aggregated_feature_importance(empty)
    np.testing.assert_array_equal(omega, np.full(n_stages, 1.0 / n_stages))
    assert np.isnan(i_b).all() and np.isnan(i_d).all()


# ---------------------------------------------------------------- ICE curves

@pytest.mark.parametrize("feature", range(P))
def test_ice_halves_add_up_to_predict_of_the_modified_observation(model, data_x, n_stages, feature):
    obs = data_x[10:16]
    x_range = np.array([-3.0, -0.5, 0.0, 0.25, 2.0, np.nan, obs[3, feature]])
    ice = model.compute_ice_curves(obs, feature, x_range, data_x)
    assert ice.shape == (len(obs), len(x_range), 2 * n_stages)

    modified = np.repeat(obs, len(x_range), axis=0)
    modified[:, feature] = np.tile(x_range, len(obs))
    flat = ice.reshape(-1, 2 * n_stages)
    np.testing.assert_allclose(flat.sum(axis=1), model.predict(modified), rtol=1e-10, atol=1e-12)
    for l, stage in enumerate(model.stage_predictors):
        np.testing.assert_allclose(flat[:, 2 * l] + flat[:, 2 * l + 1], stage.predict(modified), rtol=1e-10, atol=1e-12)

    # At the observation's own value the curve passes through its prediction.
    assert ice[3, -1].sum() == pytest.approx(model.predict(obs[3:4])[0], rel=1e-10, abs=1e-12)


def test_ice_reads_only_the_column_count_of_data_x(model, data_x, n_stages):
    obs = data_x[:4]
    one_value = np.array([0.3])
    ice = model.compute_ice_curves(obs, P - 1, one_value, data_x)
    assert ice.shape == (4, 1, 2 * n_stages)
    np.testing.assert_array_equal(model.compute_ice_curves(obs, P - 1, one_value, np.full((1, P), np.nan)), ice)
    assert model.compute_ice_curves(np.zeros((0, P)), 0, one_value, data_x).shape == (0, 1, 2 * n_stages)


# ---------------------------------------------------------------- partial dependence

def test_first_order_partial_dependence_is_the_averaged_prediction(model, data_x, n_stages):
    values_x = np.vstack([data_x[:3], [[-2.0, np.nan, 1.5]]])
    per_feature = model.compute_first_order_partial_dependence_functions(values_x, data_x)
    assert type(per_feature) is list and len(per_feature) == P
    for j, (constants, values) in enumerate(per_feature):
        assert len(constants) == n_stages and values.shape == (len(values_x), 2 * n_stages)
        for r in range(len(values_x)):
            replaced = with_column(data_x, j, values_x[r, j])
            assert values[r].sum() == pytest.approx(model.predict(replaced).mean(), rel=1e-9, abs=1e-12)
            for l, stage in enumerate(model.stage_predictors):
                half_sum = values[r, 2 * l] + values[r, 2 * l + 1]
                assert half_sum == pytest.approx(stage.predict(replaced).mean(), rel=1e-9, abs=1e-12)


def test_partial_dependence_of_one_feature_equals_the_first_order_result(model, data_x):
    values_x = data_x[20:25]
    first = model.compute_first_order_partial_dependence_functions(values_x, data_x)
    for j in range(P):
        constants, values = model.compute_partial_dependence_function([j], values_x[:, [j]], data_x)
        np.testing.assert_allclose(np.array(constants), np.array(first[j][0]), rtol=1e-12)
        np.testing.assert_allclose(values, first[j][1], rtol=1e-12)


def test_partial_dependence_of_several_or_no_features(model, data_x, n_stages):
    fixed = np.array([[0.5, -1.0], [np.nan, 2.0], [-0.2, 0.0]])
    _, values = model.compute_partial_dependence_function([2, 0], fixed, data_x)
    for r in range(len(fixed)):
        replaced = with_column(with_column(data_x, 2, fixed[r, 0]), 0, fixed[r, 1])
        assert values[r].sum() == pytest.approx(model.predict(replaced).mean(), rel=1e-9, abs=1e-12)

    # Nothing fixed: every row holds the stage constants, whose sum is the mean prediction.
    constants, values = model.compute_partial_dependence_function([], np.zeros((2, 0)), data_x)
    flat = np.array(constants).ravel()
    np.testing.assert_array_equal(values, np.vstack([flat, flat]))
    assert flat.sum() == pytest.approx(model.predict(data_x).mean(), rel=1e-9, abs=1e-12)

    # No rows to average over: NaN constants and values, no error.
    constants, values = model.compute_partial_dependence_function([1], fixed[:, :1], np.zeros((0, P)))
    assert len(constants) == n_stages and np.isnan(np.array(constants)).all() and np.isnan(values).all()


@pytest.mark.parametrize("indices", [(2, 0), [2, 0], range(2, -1, -2), np.array([2, 0], dtype=np.int64)],
                         ids=["tuple", "list", "range", "ndarray"])
def test_fixed_indices_accepts_any_sequence(model, data_x, indices):
    fixed = data_x[:4, [2, 0]]
    expected = model.compute_partial_dependence_function([2, 0], fixed, data_x)
    got = model.compute_partial_dependence_function(indices, fixed, data_x)
    assert got[0] == expected[0]
    np.testing.assert_array_equal(got[1], expected[1])


@pytest.mark.parametrize(
    "indices,exc",
    [
        ("01", TypeError),
        (0, TypeError),
        ([0, 1.0], TypeError),
        # A negative index is an integer out of range for the unsigned list.
        ([-1, 0], (TypeError, OverflowError)),
    ],
    ids=["str", "int", "float item", "negative item"],
)
def test_fixed_indices_refused(model, data_x, indices, exc):
    with pytest.raises(exc, match="fixed_indices"):
        model.compute_partial_dependence_function(indices, data_x[:2, :2], data_x)


# ---------------------------------------------------------------- results and errors

def test_result_types_and_fresh_arrays(model, data_x, n_stages):
    calls = {
        "per_stage": lambda: model.compute_per_stage_feature_importance(data_x),
        "aggregated": lambda: model.compute_aggregated_feature_importance(data_x),
        "combined": lambda: model.compute_combined_feature_importance(data_x),
        "ice": lambda: (model.compute_ice_curves(data_x[:2], 0, np.array([0.0, 1.0]), data_x),),
        "pd": lambda: model.compute_partial_dependence_function([1], data_x[:2, 1:2], data_x)[1:],
        "first_order": lambda: tuple(v for _, v in
                                     model.compute_first_order_partial_dependence_functions(data_x[:2], data_x)),
    }
    shapes = {
        "per_stage": [(n_stages, P)] * 2,
        "aggregated": [(P,), (P,), (n_stages,)],
        "combined": [(P,)] * 3,
        "ice": [(2, 2, 2 * n_stages)],
        "pd": [(2, 2 * n_stages)],
        "first_order": [(2, 2 * n_stages)] * P,
    }
    for name, call in calls.items():
        first, second = call(), call()
        assert [a.shape for a in first] == shapes[name], name
        for a, b in zip(first, second):
            assert type(a) is np.ndarray and a.dtype == np.float64, name
            assert a.flags.c_contiguous and a.flags.owndata and a.flags.writeable, name
            assert a is not b and not np.shares_memory(a, b), name
            np.testing.assert_array_equal(a, b)

    for result in (model.compute_per_stage_feature_importance(data_x),
                   model.compute_aggregated_feature_importance(data_x),
                   model.compute_combined_feature_importance(data_x)):
        assert type(result) is tuple

    pd = model.compute_partial_dependence_function([1], data_x[:2, 1:2], data_x)
    per_feature = model.compute_first_order_partial_dependence_functions(data_x[:2], data_x)
    for result in [pd, *per_feature]:
        assert type(result) is tuple and len(result) == 2
        constants = result[0]
        assert type(constants) is list and len(constants) == n_stages
        assert all(type(c) is tuple and len(c) == 2 and all(type(v) is float for v in c) for c in constants)
    # The first call's list and constants are new objects too.
    again = model.compute_partial_dependence_function([1], data_x[:2, 1:2], data_x)
    assert again[0] is not pd[0] and again[0] == pd[0]


def _x(rows, cols):
    return np.zeros((rows, cols))


NO_VALUES = np.zeros(0)
ONE_VALUE = np.array([0.0])

# Each case also carries every later fault of its method that the arguments
# allow, so the message shows which check comes first.
ERROR_CASES = [
    ("per_stage, more columns", lambda m: m.compute_per_stage_feature_importance(_x(2, 4)),
     "Feature dimension mismatch: data has 4 features, but model has 3"),
    ("per_stage, fewer columns", lambda m: m.compute_per_stage_feature_importance(_x(0, 2)),
     "Feature dimension mismatch: data has 2 features, but model has 3"),
    ("aggregated", lambda m: m.compute_aggregated_feature_importance(_x(2, 4)),
     "Feature dimension mismatch: data has 4 features, but model has 3"),
    ("combined", lambda m: m.compute_combined_feature_importance(_x(2, 1), 0.5),
     "Feature dimension mismatch: data has 1 features, but model has 3"),
    ("ice, feature_index", lambda m: m.compute_ice_curves(_x(2, 3), 3, NO_VALUES, _x(2, 4)),
     "feature_index 3 out of bounds (n_features=3)"),
    ("ice, feature_index beyond the model", lambda m: m.compute_ice_curves(_x(2, 4), 7, NO_VALUES, _x(2, 5)),
     "feature_index 7 out of bounds (n_features=4)"),
    ("ice, data_x columns", lambda m: m.compute_ice_curves(_x(2, 3), 2, NO_VALUES, _x(2, 4)),
     "observations and data_x must have the same number of columns, got 3 and 4"),
    ("ice, empty x_range", lambda m: m.compute_ice_curves(_x(2, 4), 0, NO_VALUES, _x(0, 4)),
     "x_range must contain at least one value"),
    ("ice, grid features", lambda m: m.compute_ice_curves(_x(2, 4), 3, ONE_VALUE, _x(1, 4)),
     "Feature count mismatch: observations has 4 columns but grid has 3"),
    ("ice, grid features without observations", lambda m: m.compute_ice_curves(_x(0, 2), 1, ONE_VALUE, _x(0, 2)),
     "Feature count mismatch: observations has 2 columns but grid has 3"),
    ("pd, fixed_values columns", lambda m: m.compute_partial_dependence_function([5, 5], _x(2, 3), _x(4, 3)),
     "fixed_values must have 2 columns (one per fixed_indices), got 3"),
    ("pd, duplicate index", lambda m: m.compute_partial_dependence_function([5, 1, 5], _x(2, 3), _x(0, 3)),
     "fixed_indices must contain unique values"),
    ("pd, index out of bounds", lambda m: m.compute_partial_dependence_function([0, 3], _x(2, 2), _x(4, 3)),
     "Feature index 3 out of bounds (n_features=3)"),
    ("pd, first index out of bounds in list order",
     lambda m: m.compute_partial_dependence_function([9, 4], _x(2, 2), _x(4, 3)),
     "Feature index 9 out of bounds (n_features=3)"),
    ("first_order, no rows", lambda m: m.compute_first_order_partial_dependence_functions(_x(2, 4), _x(0, 3)),
     "data_x must contain at least one sample"),
    ("first_order, columns", lambda m: m.compute_first_order_partial_dependence_functions(_x(2, 4), _x(5, 3)),
     "values_x and data_x must have the same number of columns, got 4 and 3"),
    ("first_order, grid features", lambda m: m.compute_first_order_partial_dependence_functions(_x(2, 2), _x(5, 2)),
     "Feature count mismatch: values_x has 2 columns but grid has 3"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_value_errors_in_order_of_precedence(model, call, message):
    with pytest.raises(ValueError) as info:
        call(model)
    assert str(info.value) == message


def test_partial_dependence_with_too_few_data_columns_is_refused(model):
    # Free feature 2 has no column in data_x: refused, never read out of bounds.
    with pytest.raises(ValueError, match="data_x"):
        model.compute_partial_dependence_function([0], _x(2, 1), _x(4, 2))
    # Columns past the model's features are never read.
    wide = np.hstack([_x(4, 3), np.full((4, 2), np.nan)])
    _, values = model.compute_partial_dependence_function([0], _x(2, 1), wide)
    np.testing.assert_array_equal(values, model.compute_partial_dependence_function([0], _x(2, 1), _x(4, 3))[1])


# ---------------------------------------------------------------- model without stages

def test_model_without_stages(empty_model, data_x):
    b, d = empty_model.compute_per_stage_feature_importance(data_x)
    assert b.shape == d.shape == (0, P)
    assert empty_model.compute_per_stage_feature_importance(_x(2, 5))[0].shape == (0, 5)
    for call in (empty_model.compute_aggregated_feature_importance, empty_model.compute_combined_feature_importance):
        with pytest.raises(ValueError) as info:
            call(data_x)
        assert str(info.value) == "Model has no stages"

    assert empty_model.compute_ice_curves(data_x[:4], 2, np.array([0.0, 1.0]), data_x).shape == (4, 2, 0)
    with pytest.raises(ValueError, match="x_range must contain at least one value"):
        empty_model.compute_ice_curves(data_x[:4], 2, NO_VALUES, data_x)

    constants, values = empty_model.compute_partial_dependence_function((0, 2), data_x[:4, :2], data_x)
    assert constants == [] and values.shape == (4, 0)
    first = empty_model.compute_first_order_partial_dependence_functions(data_x[:4], data_x)
    assert len(first) == P
    assert all(type(c) is list and c == [] and v.shape == (4, 0) for c, v in first)


# ---------------------------------------------------------------- memory layout

def test_fortran_order_and_strided_inputs_give_the_same_results(model, data_x):
    fortran = np.asfortranarray(data_x)
    obs, obs_f = data_x[:5], np.asfortranarray(data_x[:5])
    grid = np.linspace(-2.0, 2.0, 6)
    strided_grid = np.repeat(grid, 3)[::3]
    every_other_row = np.repeat(data_x, 2, axis=0)[::2]
    obs_strided = np.repeat(obs, 2, axis=1)[:, ::2]
    assert not (strided_grid.flags.c_contiguous or every_other_row.flags.c_contiguous or obs_strided.flags.c_contiguous)

    calls = [
        (lambda x, o, g: model.compute_per_stage_feature_importance(x)),
        (lambda x, o, g: model.compute_aggregated_feature_importance(x)),
        (lambda x, o, g: model.compute_combined_feature_importance(x, 0.3)),
        (lambda x, o, g: (model.compute_ice_curves(o, 1, g, x),)),
        (lambda x, o, g: model.compute_partial_dependence_function([2, 1], o[:, [2, 1]], x)),
        (lambda x, o, g: [part for pair in model.compute_first_order_partial_dependence_functions(o, x)
                          for part in pair]),
    ]
    for call in calls:
        expected = call(data_x, obs, grid)
        for x, o, g in ((fortran, obs_f, strided_grid), (every_other_row, obs_strided, grid)):
            for a, b in zip(call(x, o, g), expected):
                if isinstance(b, np.ndarray):
                    np.testing.assert_array_equal(a, b)
                else:
                    assert a == b


# ---------------------------------------------------------------- loaded files with contradictory lengths

def _u64(v):
    return struct.pack("<Q", v)


def _f64(v):
    return struct.pack("<d", v)


def _opt_f64(v):
    return b"\x00" if v is None else b"\x01" + _f64(v)


def _seq(items, encode):
    return _u64(len(items)) + b"".join(encode(item) for item in items)


def encode_tensor(splits, backbone, tilt, lambda_plus, lambda_minus):
    """One grid tensor record in the model file layout; the lists are written as
    given, so they may contradict each other."""
    intervals = []
    for s in splits:
        bounds = [None, *s, None]
        intervals.append(list(zip(bounds[:-1], bounds[1:])))
    return (
        _seq(splits, lambda s: _seq(s, _f64))
        + _seq([[1] * (len(s) + 1) for s in splits], lambda c: _seq(c, _u64))
        + _seq(intervals, lambda f: _seq(f, lambda pair: _u64(2) + _opt_f64(pair[0]) + _opt_f64(pair[1])))
        + _f64(1.0)
        + _seq(backbone, lambda b: _seq(b, _f64))
        + _seq(tilt, lambda t: _seq(t, _f64))
        + _f64(lambda_plus)
        + _f64(lambda_minus)
    )


def encode_model(tensors, scaling_plus=2.0, scaling_minus=1.0):
    stages = [
        _seq([], None) + t + b"\x00" + struct.pack("<I", 0) + _opt_f64(scaling_plus) + _opt_f64(scaling_minus)
        + _opt_f64(None)
        for t in tensors
    ]
    return _u64(len(stages)) + b"".join(stages)


# Two features: feature 0 split at 0, feature 1 without splits.
SPLITS = [[0.0], []]
GOOD = dict(splits=SPLITS, backbone=[[1.0, 2.0], [3.0]], tilt=[[0.0, 0.5], [0.1]], lambda_plus=1.5, lambda_minus=0.5)


def hand_prediction(x, backbone=GOOD["backbone"], tilt=GOOD["tilt"]):
    k = (x[:, 0] >= 0.0).astype(int)
    b = np.asarray(backbone[0])[np.minimum(k, len(backbone[0]) - 1)] * backbone[1][0]
    d = np.asarray(tilt[0])[np.minimum(k, len(backbone[0]) - 1)] + tilt[1][0]
    return 2.0 * 1.5 * b * np.exp(d) - 1.0 * 0.5 * b * np.exp(-d)


PROBE_X = np.array([[-1.0, 0.0], [0.0, 5.0], [2.0, -3.0], [np.nan, 1.0]])


def test_hand_encoded_model_is_explained_consistently(tmp_path):
    backbone = GOOD["backbone"]
    path = tmp_path / "hand.orv"
    path.write_bytes(encode_model([encode_tensor(**{**GOOD, "backbone": backbone})]))
    loaded = ORV.load(str(path))
    expected = hand_prediction(PROBE_X, backbone=backbone)
    ice = loaded.compute_ice_curves(PROBE_X, 0, PROBE_X[:, 0], PROBE_X)
    np.testing.assert_allclose(ice[np.arange(4), np.arange(4)].sum(axis=1), expected, rtol=1e-14)
    assert loaded.compute_per_stage_feature_importance(PROBE_X)[0][0, 1] == 0.0
    first = loaded.compute_first_order_partial_dependence_functions(PROBE_X, PROBE_X)
    assert first[0][1][1].sum() == pytest.approx(hand_prediction(with_column(PROBE_X, 0, 0.0), backbone).mean())


CONTRADICTIONS = {
    "fewer backbone lists than features": dict(backbone=[[1.0, 2.0]]),
    "fewer tilt lists than features": dict(tilt=[[0.0, 0.5]]),
    "tilt list shorter than its backbone list": dict(tilt=[[0.0, 0.5], []]),
    "tilt list shorter by one": dict(tilt=[[0.0], [0.1]]),
    "empty backbone list": dict(backbone=[[], [3.0]], tilt=[[], [0.1]]),
    "backbone list shorter than splits + 1": dict(backbone=[[2.0], [3.0]]),
}

def test_contradictory_lengths_are_rejected_at_load(tmp_path):
    for name, change in CONTRADICTIONS.items():
        bad = encode_tensor(**{**GOOD, **change})
        # Once as the only stage, once behind a sound stage.
        for layout, tensors in (("alone", [bad]), ("second", [encode_tensor(**GOOD), bad])):
            path = tmp_path / f"{name.replace(' ', '_')}-{layout}.orv"
            path.write_bytes(encode_model(tensors))
            with pytest.raises(ValueError, match=f"^Failed to deserialize ORV model: stage {len(tensors) - 1}, "):
                ORV.load(str(path))
