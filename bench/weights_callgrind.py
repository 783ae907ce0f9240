"""Instruction counts of unweighted fits under callgrind, at one thread, for
two builds side by side (the cost of sample weights when none are given).

    python bench/weights_callgrind.py BASE_PYTHON[@PYTHONPATH] NEW_PYTHON[@PYTHONPATH]

Each case runs in a fresh process under valgrind --tool=callgrind with
OMP_NUM_THREADS=1; the count of a process that only imports the package and
makes the data is subtracted, so the ratio is of the fits themselves.
"""

import os
import re
import subprocess
import sys
import tempfile

CASES = {
    # name: (n, p, fit keyword arguments)
    "per-position 4 000 x 20, 5 x 5": (4000, 20, dict(epochs=5, n_trees=5, n_iter=10)),
    "per-position 5 000 x 10, growing projection, 4 x 4": (5000, 10, dict(epochs=4, n_trees=4, n_iter=10)),
    "binned 20 000 x 20, 5 x 5": (20000, 20, dict(epochs=5, n_trees=5, n_iter=10, max_bins=255)),
}

CHILD = """
import sys, numpy as np
from orv_py import ORV
n, p, fit = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, size=(n, p))
y = np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.standard_normal(n)
if fit:
    kw = eval(sys.argv[4])
    model, result = ORV.fit(x, y, seed=1, verbosity=0, **kw)
    print(repr(result.err))
"""


def instructions(build, n, p, kw, fit):
    python, _, path = build.partition("@")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        env = dict(os.environ, OMP_NUM_THREADS="1")
        if path:
            env["PYTHONPATH"] = path
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", python, "-c", CHILD,
             str(n), str(p), "1" if fit else "0", repr(kw)],
            env=env, capture_output=True, text=True, check=True)
        err = run.stdout.strip()
        m = re.search(r"Collected : (\d+)", run.stderr)
        return int(m.group(1)), err


def main():
    base, new = sys.argv[1], sys.argv[2]
    print("| case | base instructions | new instructions | new / base | same training error |")
    print("|---|---|---|---|---|")
    for name, (n, p, kw) in CASES.items():
        counts, errs = [], []
        for py in (base, new):
            total, err = instructions(py, n, p, kw, True)
            setup, _ = instructions(py, n, p, kw, False)
            counts.append(total - setup)
            errs.append(err)
        print(f"| {name} | {counts[0]:,} | {counts[1]:,} | {counts[1] / counts[0]:.4f} | {errs[0] == errs[1]} |",
              flush=True)


if __name__ == "__main__":
    main()
