"""Per-row contributions (ORV.compute_contributions) seen from Python: the sum
rule on fitted models, the two kinds of background, the errors, and agreement
with an independent Shapley implementation. The exactness against the
definition over all coalitions is covered by the C++ tests."""

import itertools
import math

import numpy as np
import pytest

from conftest import interaction_data
from orv_py import ORV


@pytest.fixture(scope="module")
def interacting():
    x, y = interaction_data()
    return ORV.fit(x, y, 6, n_trees=4, n_iter=5, seed=5, verbosity=0)[0], x


def brute_force(model, x, background):
    """Shapley values by their definition, v(S) = mean over background of predict(x_S, z_rest)."""
    p = x.shape[0]
    value = {}
    for mask in itertools.product([False, True], repeat=p):
        hybrid = np.where(np.array(mask), x, background)
        value[mask] = model.predict(hybrid).mean()
    phi = np.zeros(p)
    for mask, v in value.items():
        k = sum(mask)
        for i in range(p):
            if mask[i]:
                phi[i] += math.factorial(k - 1) * math.factorial(p - k) / math.factorial(p) * v
            else:
                phi[i] -= math.factorial(k) * math.factorial(p - k - 1) / math.factorial(p) * v
    return phi


def rounding_scale(model, x):
    """The size of the stages' halves on x: a fitted stage can predict a small
    difference of two large halves, and every prediction rounds relative to them."""
    halves = model.compute_ice_curves(x, 0, x[:1, 0], x)
    return np.abs(halves).sum(axis=2).max()


def test_contributions_add_up_and_equal_the_definition_on_fitted_models(fitted, data, interacting):
    for model, x in [(fitted[0], data[0]), interacting]:
        rows, background = x[:6], x[100:130]
        tol = 1e-13 * rounding_scale(model, np.vstack([rows, background]))
        pred = model.predict(rows)
        phi, base = model.compute_contributions(rows, background)
        assert phi.shape == rows.shape and isinstance(base, float)
        assert base == pytest.approx(model.predict(background).mean(), abs=tol)
        np.testing.assert_allclose(phi.sum(axis=1) + base, pred, rtol=0, atol=tol)
        for i in (0, 3):
            np.testing.assert_allclose(phi[i], brute_force(model, rows[i], background), rtol=1e-9, atol=tol)
        # Independent features: the sum rule against the mean under the product of the columns.
        phi_ind, base_ind = model.compute_contributions(rows, background, independent=True)
        np.testing.assert_allclose(phi_ind.sum(axis=1) + base_ind, pred, rtol=0, atol=tol)


def test_interactions_are_symmetric_and_sum_to_the_contributions(interacting):
    model, x = interacting
    rows, background = x[:3], x[100:120]
    for independent in (False, True):
        inter, base = model.compute_contribution_interactions(rows, background, independent=independent)
        phi, base_phi = model.compute_contributions(rows, background, independent=independent)
        assert inter.shape == (3, 4, 4) and base == base_phi
        np.testing.assert_array_equal(inter, inter.transpose(0, 2, 1))
        tol = 1e-13 * rounding_scale(model, np.vstack([rows, background]))
        np.testing.assert_allclose(inter.sum(axis=2), phi, rtol=0, atol=tol)
    # x1 * x2 is the interaction the data holds: it dominates the off-diagonal.
    off = np.abs(inter).mean(axis=0) * (1 - np.eye(4))
    assert np.unravel_index(np.argmax(off), off.shape) in {(1, 2), (2, 1)}


def test_any_layout_of_x_and_background_gives_the_same_result(interacting):
    model, x = interacting
    expected = model.compute_contributions(x[:5], x[50:60])
    fortran = model.compute_contributions(np.asfortranarray(x[:5]), np.asfortranarray(x[50:60]))
    strided = model.compute_contributions(np.repeat(x[:5], 2, axis=0)[::2], np.repeat(x[50:60], 2, axis=0)[::2])
    np.testing.assert_array_equal(fortran[0], expected[0])
    np.testing.assert_array_equal(strided[0], expected[0])
    assert fortran[1] == expected[1]


def test_an_empty_model_and_no_rows(data):
    x = data[0]
    empty = ORV.fit(x, x[:, 0].copy(), 0, verbosity=0)[0]
    phi, base = empty.compute_contributions(x[:4], x[:10])
    np.testing.assert_array_equal(phi, np.zeros((4, x.shape[1])))
    assert base == 0.0
    phi, _ = empty.compute_contributions(x[:0], x[:10])
    assert phi.shape == (0, x.shape[1])


@pytest.mark.parametrize(
    "x_cols, bg, message",
    [
        (3, np.zeros((5, 2)), "same number of columns"),
        (3, np.zeros((0, 3)), "at least one row"),
        (4, np.zeros((5, 4)), "Feature count mismatch"),
    ],
)
def test_bad_shapes_are_value_errors(fitted, x_cols, bg, message):
    with pytest.raises(ValueError, match=message):
        fitted[0].compute_contributions(np.zeros((2, x_cols)), bg)


def test_matches_the_shap_package_exact_explainer(interacting):
    shap = pytest.importorskip("shap")
    model, x = interacting
    rows, background = x[:5], x[200:230]
    phi, base = model.compute_contributions(rows, background)
    masker = shap.maskers.Independent(background, max_samples=len(background))
    result = shap.explainers.Exact(lambda z: model.predict(np.ascontiguousarray(z)), masker)(rows)
    tol = 1e-13 * rounding_scale(model, np.vstack([rows, background]))
    np.testing.assert_allclose(result.values, phi, rtol=1e-9, atol=tol)
    np.testing.assert_allclose(result.base_values, base, rtol=0, atol=tol)


def test_estimator_explains_with_its_kept_background_and_names():
    pd = pytest.importorskip("pandas")
    from orv_py import ORVRegressor, plotting

    x, y = interaction_data(n=300)
    X = pd.DataFrame(x, columns=["a", "b", "c", "d"])
    est = ORVRegressor(epochs=5, n_trees=3, n_iter=5, early_stopping=False, random_state=0).fit(X, y)
    # Up to 100 distinct training rows, in the training data's units.
    assert est.background_.shape == (100, 4)
    assert len({tuple(r) for r in est.background_}) == 100
    assert {tuple(r) for r in est.background_} <= {tuple(r) for r in x}

    exp = est.explain(X.iloc[:8])
    assert exp.feature_names == ["a", "b", "c", "d"] and len(exp) == 8
    tol = 1e-13 * rounding_scale(est.model_, np.vstack([x[:8], est.background_]))
    np.testing.assert_allclose(exp.predictions, est.model_.predict(x[:8]), rtol=0, atol=tol)
    np.testing.assert_array_equal(exp.values, est.model_.compute_contributions(x[:8], est.background_)[0])
    assert list(exp.to_frame().columns) == ["a", "b", "c", "d"]
    np.testing.assert_array_equal(exp[2].values, exp.values[[2]])

    independent = est.explain(X.iloc[:8], background="independent")
    np.testing.assert_array_equal(
        independent.values, est.model_.compute_contributions(x[:8], est.background_, independent=True)[0])
    given = est.explain(X.iloc[:8], background=X.iloc[200:220])
    assert given.base_value == pytest.approx(est.model_.predict(x[200:220]).mean(), abs=tol)
    with pytest.raises(ValueError, match="feature names"):
        est.explain(X.iloc[:8], background=X.iloc[200:220, ::-1])
    with pytest.raises(ValueError, match="background must be"):
        est.explain(X.iloc[:8], background="joint")
    # The plots take the estimator and use its background and names.
    ax = plotting.plot_waterfall(est, X.iloc[:8], row=1)
    widths = [p.get_width() for p in ax.patches if p.get_gid() == "contributions"]
    np.testing.assert_allclose(sorted(widths), sorted(exp.values[1]), rtol=1e-12)
