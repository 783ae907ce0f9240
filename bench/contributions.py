"""Times exact per-row contributions (ORV.compute_contributions).

1 000 rows of a 100-epoch model on 20 features, against a 100-row background,
at one thread and all; the same rows with independent features; the shap
package's permutation explainer on the same model and background (time per
row and agreement with the exact values, on a subset of the rows: it is slow);
and, for scale, LightGBM's pred_contrib on a LightGBM model of similar size
(100 trees of 31 leaves) on the same data.

Run: python bench/contributions.py [--shap-rows 20]
Each thread count runs in a fresh process with OMP_NUM_THREADS set, the
setting the native calls follow.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count, measure  # noqa: E402

N_TRAIN, P, EPOCHS, N_ROWS, N_BACKGROUND = 5_000, 20, 100, 1_000, 100


def data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(N_TRAIN, P))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * np.abs(x[:, 3]) + x[:, 4] * x[:, 5] * x[:, 6] \
        + 0.1 * rng.normal(size=N_TRAIN)
    rows = np.ascontiguousarray(x[:N_ROWS])
    background = np.ascontiguousarray(x[N_ROWS:N_ROWS + N_BACKGROUND])
    return x, y, rows, background


def child(model_path, lgb_path):
    """One thread setting: times every case and prints them as JSON."""
    from orv_py import ORV

    _, _, rows, background = data()
    model = ORV.load(model_path)
    out = {}
    (phi, base), out["exact_s"], _ = measure(lambda: model.compute_contributions(rows, background))
    pred = model.predict(rows)
    out["sum_rule_max_abs"] = float(np.max(np.abs(phi.sum(axis=1) + base - pred)))
    _, out["independent_s"], _ = measure(lambda: model.compute_contributions(rows, background, independent=True))
    try:
        import lightgbm

        booster = lightgbm.Booster(model_file=lgb_path)
        n_threads = int(os.environ["OMP_NUM_THREADS"])
        _, out["lightgbm_pred_contrib_s"], _ = measure(
            lambda: booster.predict(rows, pred_contrib=True, num_threads=n_threads))
    except ImportError:
        pass
    print(json.dumps(out))


def run_child(threads, model_path, lgb_path):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, __file__, "--child", model_path, lgb_path], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def shap_case(model_path, n_rows):
    """shap's permutation explainer on the first n_rows rows, on all threads."""
    try:
        import shap
    except ImportError:
        return None
    from orv_py import ORV

    _, _, rows, background = data()
    model = ORV.load(model_path)
    rows = rows[:n_rows]
    exact, _ = model.compute_contributions(rows, background)
    masker = shap.maskers.Independent(background, max_samples=len(background))
    explainer = shap.explainers.Permutation(lambda z: model.predict(np.ascontiguousarray(z)), masker, seed=0)
    result, seconds, _ = measure(lambda: explainer(rows, silent=True))
    diff = result.values - exact
    return {"rows": n_rows, "seconds_per_row": seconds / n_rows,
            "max_abs_diff": float(np.max(np.abs(diff))),
            "rms_diff_over_rms_value": float(np.sqrt(np.mean(diff ** 2)) / np.sqrt(np.mean(exact ** 2)))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=2)
    parser.add_argument("--shap-rows", type=int, default=20)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    from orv_py import ORV

    x, y, _, _ = data()
    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "model.orv")
        lgb_path = os.path.join(tmp, "model.lgb")
        (model, _), fit_s, _ = measure(lambda: ORV.fit(x, y, epochs=EPOCHS, seed=1, verbosity=0))
        model.save(model_path)
        print(f"ORV fit: {EPOCHS} epochs on {N_TRAIN} x {P}: {fit_s:.1f} s")
        try:
            import lightgbm

            booster = lightgbm.train({"objective": "regression", "num_leaves": 31, "verbose": -1},
                                     lightgbm.Dataset(x, y), num_boost_round=EPOCHS)
            booster.save_model(lgb_path)
        except ImportError:
            print("lightgbm not installed: its case is skipped")
        print(f"contributions of {N_ROWS} rows, background {N_BACKGROUND} rows:")
        for threads in (1, cpu_count()):
            r = run_child(threads, model_path, lgb_path)
            line = (f"  threads={threads:2d}: exact {r['exact_s']:.3f} s, independent {r['independent_s']:.3f} s, "
                    f"sum rule max |error| {r['sum_rule_max_abs']:.1e}")
            if "lightgbm_pred_contrib_s" in r:
                line += f"; lightgbm pred_contrib (100 trees) {r['lightgbm_pred_contrib_s']:.3f} s"
            print(line)
        s = shap_case(model_path, args.shap_rows)
        if s is None:
            print("shap not installed: its case is skipped")
        else:
            print(f"shap permutation explainer, {s['rows']} rows, all threads: {s['seconds_per_row']:.3f} s/row "
                  f"(x {N_ROWS} rows = {s['seconds_per_row'] * N_ROWS:.0f} s); against the exact values: "
                  f"max |diff| {s['max_abs_diff']:.2e}, rms diff / rms value {s['rms_diff_over_rms_value']:.2e}")


if __name__ == "__main__":
    main()
