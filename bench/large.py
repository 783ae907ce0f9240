"""A million rows on one machine: ORV with histogram binning against LightGBM
and scikit-learn's HistGradientBoostingRegressor (both with their defaults), at
one thread and at all threads, all in one process so the ratios are side by side.

ORV runs three times: ORVRegressor(max_bins=255) with the estimator's defaults
(early stopping, at most 100 epochs; on a million rows one held-out tenth and
32 768 rows per tree), and a small fixed fit, ORV.fit with 10 epochs of 10
trees, whose memory is the one bounded in the tests' sense (below 3 GB at
1 000 000 x 20), on every row and with 32 768 rows per tree.

Data: Friedman #1 with 20 features (1 000 000 training rows, 200 000 test rows,
noise 1.0) and the largest real data set available offline (statsmodels' randhie,
mdvis as the target). Reported per model: fit seconds, predict seconds on the
1 000 000 training rows, test RMSE and the process's peak memory during the fit.
The unbinned ORV fit needs about 20 GB at 1 000 000 rows, so it is compared with
the binned one on a 100 000-row subset only.

Needs the bench extra: pip install ".[bench]"
Run (with a memory limit, the machine may be shared):
    prlimit --as=12000000000 python bench/large.py            # full size
    python bench/large.py --rows 100000                         # quick
    python bench/large.py --estimator-threads 15 --estimator-epochs 15
        # the estimator at all threads only, with at most 15 epochs (a
        # 1-thread run of its defaults takes hours at 1 000 000 rows)
    python bench/large.py --estimator-n-trees 80:15 10   # other n_trees, own caps
"""

import argparse
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count, measure, rmse  # noqa: E402
from accuracy import randhie as randhie_xy, split  # noqa: E402

from orv_py import ORV  # noqa: E402

ORV_ARGS = dict(epochs=10, n_trees=10, n_iter=10, seed=42, verbosity=0)


def orv_fit(x, y, max_bins, max_samples=None):
    model, _ = ORV.fit(x, y, **ORV_ARGS, max_bins=max_bins, max_samples=max_samples)
    return model


class Orv:
    def __init__(self, max_bins=255, max_samples=None):
        self.max_bins = max_bins
        self.max_samples = max_samples
        self.name = f"ORV max_bins={max_bins}" + ("" if max_samples is None else f" max_samples={max_samples}")

    def fit(self, x, y, threads):
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=threads, user_api="openmp"):
            self.model = orv_fit(x, y, self.max_bins, self.max_samples)
        return self

    def predict(self, x, threads):
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=threads, user_api="openmp"):
            return self.model.predict(x)

    def size(self):
        m = self.model
        cells = sum(len(s) + 1 for st in m.stage_predictors for s in st.combined_grid_tensor.splits)
        return f"{len(m.stage_predictors)} stages, {cells} intervals"


class OrvEstimator:
    """ORVRegressor(max_bins=255) with its defaults; `epochs` caps the epochs."""

    def __init__(self, epochs=None, **params):
        self.params = {"max_bins": 255, "random_state": 42, **params}
        if epochs is not None:
            self.params["epochs"] = epochs
        self.name = "ORVRegressor" + ("" if epochs is None else f" epochs<={epochs}")
        self.name += "".join(f" {k}={v}" for k, v in params.items())

    def fit(self, x, y, threads):
        from orv_py import ORVRegressor

        self.model = ORVRegressor(n_jobs=threads, **self.params).fit(x, y)
        return self

    def predict(self, x, threads):
        self.model.set_params(n_jobs=threads)
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=threads, user_api="openmp"):
            return self.model.predict(x)

    def size(self):
        m = self.model
        return f"{m.n_epochs_} epochs run, best {m.best_epoch_ + 1}"


class Lgbm:
    def __init__(self, **params):
        self.params = params
        self.name = "LightGBM" + "".join(f" {k}={v}" for k, v in params.items())

    def fit(self, x, y, threads):
        import lightgbm

        self.model = lightgbm.LGBMRegressor(n_jobs=threads, verbose=-1, **self.params).fit(x, y)
        return self

    def predict(self, x, threads):
        return self.model.predict(x, num_threads=threads)

    def size(self):
        d = self.model.booster_.dump_model()
        leaves = sum(t["num_leaves"] for t in d["tree_info"])
        return f"{len(d['tree_info'])} trees, {leaves} leaves"


class Hgb:
    name = "HistGradientBoosting"

    def fit(self, x, y, threads):
        from sklearn.ensemble import HistGradientBoostingRegressor
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=threads, user_api="openmp"):
            self.model = HistGradientBoostingRegressor(random_state=0).fit(x, y)
        return self

    def predict(self, x, threads):
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=threads, user_api="openmp"):
            return self.model.predict(x)

    def size(self):
        return f"{self.model.n_iter_} trees"


def friedman(rows):
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=rows + rows // 5, n_features=20, noise=1.0, random_state=0)
    return np.ascontiguousarray(x[:rows]), np.ascontiguousarray(x[rows:]), y[:rows].copy(), y[rows:].copy()


def randhie():
    xtr, xte, ytr, yte = split(*randhie_xy(), 0)
    return np.ascontiguousarray(xtr), np.ascontiguousarray(xte), ytr, yte


def run(label, data, models, thread_counts, predict_x=None, only_threads=None):
    xtr, xte, ytr, yte = data
    print(f"\n{label}: {xtr.shape[0]} training rows x {xtr.shape[1]} features, {xte.shape[0]} test rows")
    print(f"{'model':<36} {'threads':>7} {'fit s':>8} {'predict s':>9} {'test RMSE':>9} {'peak MiB':>9}  model size")
    results = {}
    for model in models:
        for threads in (only_threads or {}).get(model.name, thread_counts):
            _, fit_s, peak = measure(lambda: model.fit(xtr, ytr, threads))
            px = xtr if predict_x is None else predict_x
            _, pred_s, _ = measure(lambda: model.predict(px, threads))
            err = rmse(model.predict(xte, threads), yte)
            results[(model.name, threads)] = (fit_s, pred_s, err)
            print(f"{model.name:<36} {threads:>7} {fit_s:>8.2f} {pred_s:>9.3f} {err:>9.4f} {peak:>9.0f}  {model.size()}")
    return results


def ratios(results, thread_counts):
    names = sorted({name for name, _ in results if name.startswith("ORV")})
    for name in names:
        for threads in thread_counts:
            orv = results.get((name, threads))
            lgb = results.get(("LightGBM", threads))
            if orv and lgb:
                print(f"  {name}, {threads} thread(s): /LightGBM fit time {orv[0] / lgb[0]:.2f}x, "
                      f"predict time {orv[1] / lgb[1]:.2f}x, test RMSE {orv[2] / lgb[2]:.3f}x")


def predict_at_similar_size(data, orv, thread_counts):
    """Prediction alone, ORV against a LightGBM model with about as many leaves
    as ORV's model has intervals (31 leaves per tree)."""
    xtr, _, ytr, _ = data
    intervals = sum(len(s) + 1 for st in orv.model.stage_predictors for s in st.combined_grid_tensor.splits)
    lgb = Lgbm(n_estimators=max(1, round(intervals / 31))).fit(xtr, ytr, thread_counts[-1])
    print(f"\npredict {xtr.shape[0]} rows, models of similar size: ORV {orv.size()}, LightGBM {lgb.size()}")
    for threads in thread_counts:
        _, t_orv, _ = measure(lambda: orv.predict(xtr, threads))
        _, t_lgb, _ = measure(lambda: lgb.predict(xtr, threads))
        print(f"  {threads} thread(s): ORV {t_orv:.3f}s, LightGBM {t_lgb:.3f}s, ORV/LightGBM {t_orv / t_lgb:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, nargs="*", default=None)
    parser.add_argument("--estimator-epochs", type=int, default=None,
                        help="cap on ORVRegressor's epochs at the full size (default: its own, 100)")
    parser.add_argument("--estimator-threads", type=int, nargs="*", default=None,
                        help="thread counts of ORVRegressor at the full size (default: --threads)")
    parser.add_argument("--estimator-n-trees", nargs="*", default=[], metavar="TREES[:EPOCHS]",
                        help="ORVRegressor rows at the full size with these n_trees, each with its own cap on "
                             "the epochs after a colon (default: one row at the estimator's own n_trees)")
    parser.add_argument("--skip", nargs="*", default=[], choices=["friedman1", "subset", "randhie"])
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    threads = args.threads or [1, cpu_count()]

    if "friedman1" not in args.skip:
        estimators = [] if args.estimator_n_trees else [OrvEstimator(args.estimator_epochs)]
        for entry in args.estimator_n_trees:
            trees, _, cap = entry.partition(":")
            estimators.append(OrvEstimator(int(cap) if cap else args.estimator_epochs, n_trees=int(trees)))
        small = Orv(255)
        data = friedman(args.rows)
        res = run("friedman1", data, [*estimators, small, Orv(255, 32768), Lgbm(), Hgb()], threads,
                  only_threads={e.name: args.estimator_threads or threads for e in estimators})
        ratios(res, threads)
        predict_at_similar_size(data, small, threads)

    # The binned fit against the unbinned one where the latter fits in memory.
    if "subset" not in args.skip:
        sub = min(args.rows, 100_000)
        models = [OrvEstimator(), OrvEstimator(max_bins=None), Orv(255), Orv(None)]
        res = run("friedman1 subset", friedman(sub), models, [threads[-1]])
        for binned, unbinned in [(models[0], models[1]), (models[2], models[3])]:
            b, u = res[(binned.name, threads[-1])], res[(unbinned.name, threads[-1])]
            print(f"  {binned.name} binned/unbinned: fit time {b[0] / u[0]:.2f}x, test RMSE {b[2] / u[2]:.4f}x")

    if "randhie" not in args.skip:
        models = [OrvEstimator(), OrvEstimator(max_bins=None), Orv(255), Orv(None), Lgbm(), Hgb()]
        res = run("randhie", randhie(), models, threads)
        ratios(res, threads)


if __name__ == "__main__":
    main()
