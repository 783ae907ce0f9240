"""The classifier's fit cost: where it goes and what the projection options buy.

Profile (one fit, one thread; run under ``perf record`` for the native split):
  python bench/classifier_speed.py profile digits 0
Screen of the softmax / log-loss projection settings the classifier passes to
ORV.fit (orv_py.classifier.PROJECTION), paired by split seed, one thread per fit,
results appended to a JSON-lines file (a rerun skips what it has):
  python bench/classifier_speed.py screen out.jsonl "base;tol1e-6:newton_tolerance=1e-6" iris,wine,digits 0,1,2
  python bench/classifier_speed.py --table out.jsonl [--only base,tol1e-6]
A config is ``name`` or ``name:key=value,...`` of the projection settings;
``base`` leaves them at ORV.fit's defaults. ``W`` in the environment: processes.
"""

import json
import os
import sys

os.environ["OMP_NUM_THREADS"] = "1"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
from classifier_defaults import parse_config as parse, read_rows, run_jobs  # noqa: E402


def job(config, set_name, seed):
    from classifier_defaults import job as fit_and_score

    from orv_py import _multiclass, classifier

    name, params = parse(config)
    # Keys of ORV.fit set both projections'; others are ORVClassifier's parameters.
    projection = {k: v for k, v in params.items() if k.startswith("newton_")}
    for module in (classifier, _multiclass):
        if hasattr(module, "PROJECTION"):
            module.PROJECTION.clear()
            module.PROJECTION.update(projection)
        elif projection:
            raise RuntimeError("this orv_py has no projection settings")
    rest = ",".join(f"{k}={v!r}" for k, v in params.items() if k not in projection)
    r = fit_and_score(f"{name}:{rest}", set_name, seed)
    return dict(r, config=config, python=sys.executable)


def screen(out, configs, sets, seeds, python):
    done = set()
    if os.path.exists(out):
        with open(out) as f:
            done = {(r["config"], r["python"], r["set"], r["seed"]) for r in map(json.loads, f)}
    todo = [(c, s, k) for s in sets for k in seeds for c in configs if (c, python, s, k) not in done]
    todo.sort(key=lambda t: t[1] != "digits")
    run_jobs(job, todo, out, int(os.environ.get("W", "2")), lambda r: (round(r["cpu"], 1), r["n_epochs"]))


def build_of(python):
    """"main" for the baseline's venv (build/base/venv), "branch" for this checkout's."""
    return "main" if os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(python)))) == "base" else "branch"


def table(paths, only=None):
    """One row per (build, config, set): means over the seeds every row of the set has, against
    main's "base" (the first row of the set without one)."""
    by = {}
    for r in read_rows(paths):
        if only and parse(r["config"])[0] not in only:
            continue
        by.setdefault(r["set"], {}).setdefault((build_of(r["python"]), r["config"]), {})[r["seed"]] = r
    print("| set | build | config | splits | log-loss | / first (ratio of means) | accuracy | CPU s (sum) | "
          "CPU / first | epochs per fold (max) |")
    print("|---" * 10 + "|")
    for s, variants in by.items():
        seeds = sorted(set.intersection(*(set(v) for v in variants.values())))
        if not seeds:
            continue
        first = None
        order = sorted(variants, key=lambda bc: bc != ("main", "base"))
        for py, c in order:
            v = variants[py, c]
            loss = np.mean([v[k]["loss"] for k in seeds])
            cpu = sum(v[k]["cpu"] for k in seeds)
            acc = np.mean([v[k]["acc"] for k in seeds])
            first = first or (loss, cpu)
            ep = max(max(v[k]["n_epochs"]) for k in seeds)
            print(f"| {s} | {py} | {c} | {len(seeds)} | "
                  f"{loss:.4f} | {loss / first[0]:.3f} | {acc:.4f} | {cpu:.1f} | {cpu / first[1]:.3f} | {ep} |")


def profile(set_name, seed):
    r = job("base", set_name, int(seed))
    print(json.dumps(r))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "profile":
        profile(*sys.argv[2:4])
    elif cmd == "screen":
        out, configs, sets, seeds = sys.argv[2:6]
        screen(out, configs.split(";"), sets.split(","), [int(k) for k in seeds.split(",")], sys.executable)
    elif cmd == "--table":
        args = sys.argv[2:]
        only = None
        if "--only" in args:
            i = args.index("--only")
            only = set(args[i + 1].split(","))
            del args[i:i + 2]
        table(args, only)
    else:
        raise SystemExit(__doc__)
