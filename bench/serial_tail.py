"""Where a default fit runs on about one core: CPU time / wall time per phase.

Fits ``ORVRegressor()`` at its defaults on Friedman #1 (10 features, noise sd
1, --rows rows: 100 000 gives five fold models on binned data) and splits the
fit's wall time into the phases the estimator runs one after another:

  * ``validate``   validate_data, the column scaling, the draw of the folds;
  * ``slice``      copying each fold's rows (before each fold's fit);
  * ``native``     inside ``ORV.fit`` (binning, trees, weights, the native
                   validation error), the after-epoch callback excluded;
  * ``monitor``    the Python after-epoch callback (early stopping, verbose);
  * ``average``    ``ORV.mean_of`` of the fold models;
  * ``check``      the finite-prediction check of the averaged model;
  * ``importance`` ``feature_importances_`` (in the fit, or its first read
                   afterwards when the build computes it lazily);
  * ``tail``       the rest of ``fit`` after the fold fits (the fitted
                   attributes, the background sample).

For each phase: wall seconds, its share of the fit, cores used (process CPU
time / wall time between the phase's ends), and from a 10 ms sampler of every
thread's CPU time the share of its wall time, and of its CPU time, spent in
windows where one thread did more than 80% of the work (about one core; on a
loaded machine "cores" falls for every phase, this share does not). Run it
with each build's Python side by side:

    python bench/serial_tail.py --json out.json
"""

import argparse
import json
import os
import threading
import time

import numpy as np


def friedman1(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=n))
    return x, y


def _thread_ns(skip):
    """Nanoseconds on a CPU so far of each thread of this process but `skip`."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == skip:
            continue
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                out[tid] = int(f.read().split()[0])
        except OSError:  # the thread ended
            pass
    return out


class Phases:
    """A stack of phase labels with (wall, cpu) at every change, and a sampler
    of every thread's CPU time: a window in which one thread did more than 80%
    of the process's work ran on about one core, whatever the machine's load."""

    def __init__(self, period=0.01):
        self.stack = ["validate"]
        self.marks = []  # (wall, cpu, label that ends here)
        self.windows = []  # (wall, cpu, busiest thread's cpu, label at the window's end)
        self.period = period
        self.running = False

    def _now(self):
        return time.perf_counter(), time.process_time()

    def start(self):
        self.marks.append((*self._now(), None))
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def stop(self):
        self.marks.append((*self._now(), self.stack[-1]))
        self.running = False
        self.thread.join()

    def _sample(self):
        me = threading.get_native_id()
        before, t0 = _thread_ns(me), time.perf_counter()
        while self.running:
            time.sleep(self.period)
            now, t1 = _thread_ns(me), time.perf_counter()
            deltas = [now[k] - before.get(k, 0) for k in now]
            self.windows.append((t1 - t0, sum(deltas) * 1e-9, max(deltas, default=0) * 1e-9, self.stack[-1]))
            before, t0 = now, t1

    def enter(self, label):
        self.marks.append((*self._now(), self.stack[-1]))
        self.stack.append(label)

    def switch(self, label):
        self.marks.append((*self._now(), self.stack[-1]))
        self.stack[-1] = label

    def leave(self):
        self.marks.append((*self._now(), self.stack.pop()))

    def wrap(self, label, fn):
        def wrapped(*a, **k):
            self.enter(label)
            try:
                return fn(*a, **k)
            finally:
                self.leave()
        return wrapped

    def table(self):
        out = {}
        for (w0, c0, _), (w1, c1, label) in zip(self.marks, self.marks[1:]):
            row = out.setdefault(label, dict(wall=0.0, cpu=0.0, serial_wall=0.0, serial_cpu=0.0, sampled_cpu=0.0))
            row["wall"] += w1 - w0
            row["cpu"] += c1 - c0
        for wall, cpu, top, label in self.windows:
            row = out.get(label)
            if row is None or cpu <= 0:
                continue
            row["sampled_cpu"] += cpu
            if top > 0.8 * cpu:
                row["serial_wall"] += wall
                row["serial_cpu"] += cpu
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--n-jobs", type=int, default=None)
    ap.add_argument("--json")
    args = ap.parse_args()

    import orv_py
    from orv_py import _early_stopping, estimator

    x, y = friedman1(args.rows, 0)
    ph = Phases()
    estimator.fit_locally = ph.wrap("native", estimator.fit_locally)
    monitor_call = _early_stopping.EpochMonitor.__call__
    _early_stopping.EpochMonitor.__call__ = lambda self, *a: ph.wrap("monitor", monitor_call)(self, *a)
    estimator._early_stopping.average = ph.wrap("average", _early_stopping.average)
    estimator._check_finite_predictions = ph.wrap("check", estimator._check_finite_predictions)
    lazy = isinstance(getattr(estimator.ORVRegressor, "feature_importances_", None), property)
    if not lazy:
        estimator._importances = ph.wrap("importance", estimator._importances)
    fit_parts = _early_stopping.fit_parts

    def tagged_fit_parts(parts, *a, **k):
        # Everything fit_parts does outside the fold fits is the slicing of the folds.
        def sliced(parts):
            it = iter(parts)
            while True:
                ph.enter("slice")
                try:
                    part = next(it)
                except StopIteration:
                    return
                finally:
                    ph.leave()
                yield part
        try:
            return fit_parts(sliced(parts), *a, **k)
        finally:
            ph.switch("tail")  # what fit_estimator does after the fold fits
    estimator._early_stopping.fit_parts = tagged_fit_parts

    est = orv_py.ORVRegressor(random_state=0, n_jobs=args.n_jobs)
    ph.start()
    est.fit(x, y)
    fit_end = len(ph.marks)
    if lazy:
        ph.enter("importance")
        importances = est.feature_importances_
        ph.leave()
    else:
        importances = est.feature_importances_
    ph.stop()
    table = ph.table()
    fit_wall = ph.marks[fit_end - 1][0] - ph.marks[0][0]
    total = sum(v["wall"] for v in table.values())
    print(f"rows {args.rows}, stages {len(est.model_.stage_predictors)}, fit {fit_wall:.1f} s, "
          f"with the importance {total:.1f} s, lazy importance: {lazy}")
    print(f"{'phase':<11} {'wall s':>8} {'share':>7} {'cores':>6} {'1-core wall':>12} {'1-core CPU':>11}")
    for k, v in sorted(table.items(), key=lambda kv: -kv[1]["wall"]):
        print(f"{k:<11} {v['wall']:8.2f} {v['wall'] / total:7.1%} {v['cpu'] / max(v['wall'], 1e-9):6.2f} "
              f"{min(v['serial_wall'] / max(v['wall'], 1e-9), 1):12.0%} {v['serial_cpu'] / max(v['sampled_cpu'], 1e-9):11.0%}")
    sw = sum(v["serial_wall"] for v in table.values())
    sc = sum(v["serial_cpu"] for v in table.values()) / max(sum(v["sampled_cpu"] for v in table.values()), 1e-9)
    print(f"{'all':<11} {total:8.2f} {'':>7} {sum(v['cpu'] for v in table.values()) / total:6.2f} "
          f"{sw / total:12.0%} {sc:11.0%}")
    # On an idle machine the one-core work would take its CPU time and the
    # rest its CPU time over all cores: the share the one-core part would have.
    cores = len(os.sched_getaffinity(0))
    s_cpu = {k: v["serial_cpu"] * v["cpu"] / max(v["sampled_cpu"], 1e-9) for k, v in table.items()}
    idle = {k: s_cpu[k] + (v["cpu"] - s_cpu[k]) / cores for k, v in table.items()}
    print(f"projected on {cores} idle cores: fit {sum(idle.values()):.1f} s, one-core share "
          f"{sum(s_cpu.values()) / sum(idle.values()):.0%}; per phase: "
          + ", ".join(f"{k} {v / sum(idle.values()):.1%}" for k, v in sorted(idle.items(), key=lambda kv: -kv[1])))
    print("importances", np.round(importances, 3).tolist(), "load", os.getloadavg())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(rows=args.rows, fit_wall=fit_wall, lazy=lazy, phases=table,
                           load=os.getloadavg()), f, indent=1)


if __name__ == "__main__":
    main()
