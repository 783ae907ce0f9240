"""The estimator's folds fitted at once on threads of their own: the same
models as one after the other, whole progress lines, and errors that end every
fold."""

import io
import re
import threading

import numpy as np
import pytest

from orv_py import ORVClassifier, ORVRegressor
from orv_py import _early_stopping


def friedman(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 6))
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + rng.normal(size=n)
    return x, y


@pytest.mark.parametrize("kw", [
    dict(n_jobs=4),  # 4 folds at once on one thread each, the fifth after them
    dict(n_jobs=7, max_bins=16, sample_weight=True),  # slots of 2, 2, 1, 1, 1 threads; binned, weighted
])
def test_folds_at_once_give_the_sequential_models(kw):
    kw = dict(kw)
    x, y = friedman(900)
    weight = np.random.default_rng(1).uniform(0.5, 2.0, size=len(y)) if kw.pop("sample_weight", False) else None
    common = dict(random_state=3, epochs=12, n_trees=3, n_iter=6, **{k: v for k, v in kw.items() if k != "n_jobs"})
    alone = ORVRegressor(n_jobs=1, **common).fit(x, y, sample_weight=weight)
    at_once = ORVRegressor(n_jobs=kw["n_jobs"], **common).fit(x, y, sample_weight=weight)
    assert at_once.model_.to_bytes() == alone.model_.to_bytes()
    np.testing.assert_array_equal(at_once.best_epoch_, alone.best_epoch_)
    for a, b in zip(at_once.validation_score_, alone.validation_score_):
        np.testing.assert_array_equal(a, b)


def test_folds_at_once_give_the_sequential_softmax_models():
    x, y = friedman(600)
    labels = np.digitize(y, np.quantile(y, [0.3, 0.7]))
    common = dict(random_state=2, epochs=6, n_trees=2, n_iter=4)
    alone = ORVClassifier(n_jobs=1, **common).fit(x, labels)
    at_once = ORVClassifier(n_jobs=6, **common).fit(x, labels)
    assert [m.to_bytes() for m in at_once.models_] == [m.to_bytes() for m in alone.models_]


def test_progress_lines_of_folds_at_once_are_whole_and_complete(capsys):
    x, y = friedman(600)
    est = ORVRegressor(random_state=0, epochs=8, n_trees=2, n_iter=4, n_jobs=5, verbose=1).fit(x, y)
    lines = capsys.readouterr().out.splitlines()
    line = re.compile(r"Fold (\d)/5: Epoch (\d+)/8: [\d.]+ s, train MSE \S+, validation MSE \S+ "
                      r"\(best \S+ at epoch \d+\)(; stopping early|, at most [\d.]+ s left)?$")
    epochs = {}
    for text in lines:
        m = line.match(text)
        assert m, text
        epochs.setdefault(int(m.group(1)), []).append(int(m.group(2)))
    # Each fold's lines in its own order, one per epoch it ran.
    assert {k: v for k, v in epochs.items()} == {k + 1: list(range(1, n + 1)) for k, n in enumerate(est.n_epochs_)}


def test_the_first_error_of_a_fold_ends_the_others_and_is_raised():
    started = threading.Barrier(3, timeout=30)

    def fit_one(x, y, epochs, args, after_epoch, eval_set, init_model):
        started.wait()  # all three folds are running
        if args["seed"] == 1:
            raise ValueError("fold 2 failed")
        # The others wait as a long native fit would, until they are told to stop.
        from orv_py import ORV
        ORV.fit(np.tile(x, (70, 1)), np.tile(y, 70), 5000, n_trees=2, verbosity=0, n_jobs=args["n_jobs"])
        raise AssertionError("not interrupted")

    x, y = friedman(300)
    parts = [(x, y, None, x[:20], y[:20], None)] * 3
    with pytest.raises(ValueError, match="fold 2 failed"):
        _early_stopping.fit_parts(parts, 3, True, fit_one=fit_one, native_args=lambda n, s: dict(seed=s), epochs=5,
                                  patience=3, tol=0.0, verbose=False, unit=1.0, seed=0, concurrency=(3, None))
    assert not [t for t in threading.enumerate() if t.name.startswith("orv-fold-")]


@pytest.mark.parametrize("n_parts, threads, slots", [
    (5, 15, [3, 3, 3, 3, 3]),
    (5, 4, [1, 1, 1, 1]),
    (5, 8, [2, 2, 2, 1, 1]),
    (3, 16, [6, 5, 5]),
])
def test_fold_slots_share_the_threads_evenly(n_parts, threads, slots):
    assert _early_stopping.fold_slots(n_parts, threads) == slots
