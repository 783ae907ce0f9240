"""The least improvement of the multiclass classifier's early stopping
(orv_py._multiclass.MIN_IMPROVEMENT): test log-loss, accuracy and fit CPU time
of ORVClassifier() at its defaults with each value, on the sets of
classifier_defaults.py, paired by split seed (stratified 75/25), one thread
per fit. Results are appended to a JSON-lines file; a rerun skips what it has.

Run: python bench/softmax_slow.py out.jsonl 0,3e-5,1e-4 iris,wine 0,1,2,3,4
(W=2 in the environment: the number of processes), then
python bench/softmax_slow.py --table out.jsonl
"""

import json
import os
import sys

os.environ["OMP_NUM_THREADS"] = "1"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from concurrent.futures import ProcessPoolExecutor, as_completed  # noqa: E402


def job(md, set_name, seed):
    import orv_py._multiclass as mc
    from classifier_defaults import job as fit_and_score

    mc.MIN_IMPROVEMENT = md
    return dict(fit_and_score("base", set_name, seed), md=md)


def run(out, mds, sets, seeds):
    done = set()
    if os.path.exists(out):
        with open(out) as f:
            done = {(r["md"], r["set"], r["seed"]) for r in map(json.loads, f)}
    todo = [(m, s, k) for s in sets for k in seeds for m in mds if (m, s, k) not in done]
    with ProcessPoolExecutor(int(os.environ.get("W", "2"))) as pool, open(out, "a") as f:
        for fut in as_completed([pool.submit(job, *t) for t in todo]):
            r = fut.result()
            f.write(json.dumps(r) + "\n")
            f.flush()
            print(r, flush=True)


def table(paths):
    """Markdown rows: each value against min_delta 0 on the same splits."""
    import numpy as np

    rows = []
    for p in paths:
        with open(p) as f:
            rows += [json.loads(line) for line in f]
    by = {(r["md"], r["set"], r["seed"]): r for r in rows}
    print("| set | splits | min_delta | log-loss | / base (ratio of means) | / base (geo. mean of pairs) | accuracy "
          "| CPU s (sum) | CPU / base | epochs per fold (max) |")
    print("|---" * 10 + "|")
    for s in dict.fromkeys(r["set"] for r in rows):
        mds = sorted({m for (m, ss, _) in by if ss == s})
        seeds = sorted({k for (_, ss, k) in by if ss == s and all((m, s, k) in by for m in mds)})
        base = [by[0.0, s, k] for k in seeds]
        for m in mds:
            r = [by[m, s, k] for k in seeds]
            loss, base_loss = np.mean([x["loss"] for x in r]), np.mean([x["loss"] for x in base])
            pairs = np.exp(np.mean([np.log(x["loss"] / b["loss"]) for x, b in zip(r, base)]))
            cpu, base_cpu = sum(x["cpu"] for x in r), sum(x["cpu"] for x in base)
            print(f"| {s} | {len(seeds)} | {m:g} | {loss:.4f} | {loss / base_loss:.3f} | {pairs:.3f} | "
                  f"{np.mean([x['acc'] for x in r]):.4f} | {cpu:.1f} | {cpu / base_cpu:.3f} | "
                  f"{max(max(x['n_epochs']) for x in r)} |")


if __name__ == "__main__":
    if sys.argv[1] == "--table":
        table(sys.argv[2:])
    else:
        run(sys.argv[1], [float(v) for v in sys.argv[2].split(",")], sys.argv[3].split(","),
            [int(v) for v in sys.argv[4].split(",")])
