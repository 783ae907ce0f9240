"""CPU time of binned stages at the estimator's settings under two builds.

    python bench/tree_rows.py BASE_PYTHON BRANCH_PYTHON [--cases 16000:8,80000:3] [--threads 1,4] [--repeats 3]

Each fit is bench/tree_rows_stage.py in a child process (16 trees, n_iter 10,
split_try 5, alpha 0.01, 255 bins by value, missing cells, histogram
subtraction); the builds alternate run by run so both see the same load.
Prints the summed CPU and wall time of the fits and checks that both builds
give the same training error.
"""
import argparse
import json
import os
import subprocess

STAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tree_rows_stage.py")


def run(python, n, epochs, threads):
    # NumPy's BLAS threads would otherwise spin in the child's CPU time.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    out = subprocess.run([python, STAGE, str(n), str(epochs), str(threads), "--json"], check=True,
                         capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("branch")
    ap.add_argument("--cases", default="16000:8,80000:3")
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    print("| rows | epochs | threads | CPU base s | CPU branch s | CPU ratio | wall base s | wall branch s "
          "| wall ratio | same error |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for case in args.cases.split(","):
        n, epochs = map(int, case.split(":"))
        for threads in map(int, args.threads.split(",")):
            acc = {"base": [0.0, 0.0], "branch": [0.0, 0.0]}
            errs = {}
            for _ in range(args.repeats):
                for label in ("base", "branch"):
                    r = run(getattr(args, label), n, epochs, threads)
                    acc[label][0] += r["cpu"]
                    acc[label][1] += r["wall"]
                    errs[label] = r["err"]
            (cb, wb), (cn, wn) = acc["base"], acc["branch"]
            print(f"| {n} | {epochs} | {threads} | {cb:.2f} | {cn:.2f} | {cn / cb:.3f} | {wb:.2f} | {wn:.2f} "
                  f"| {wn / wb:.3f} | {errs['base'] == errs['branch']} |", flush=True)


if __name__ == "__main__":
    main()
