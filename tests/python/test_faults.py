"""Faults a hostile user or a hostile machine can cause: files that are not
regular files, interrupted and failing saves, corrupt model files, requests
for more memory than exists, arguments that free the arrays being read, a
run database that is busy or cannot be written. Cases that could hang or
kill the interpreter run in a child interpreter with a timeout."""

import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

from conftest import LOAD_OR_REJECT, make_data, run_python
from orv_py import ORV


def child_ok(code, timeout=60, env_extra=None):
    """Runs code in a child interpreter that must end normally within timeout."""
    try:
        result = run_python(code, env_extra=env_extra, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {timeout} s (hang)")
    assert result.returncode == 0, f"child ended with {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"
    return result.stdout.splitlines()


CHILD_PRELUDE = """
import os, resource, signal, warnings
import numpy as np
from orv_py import ORV
rng = np.random.default_rng(3)
x = rng.normal(size=(200, 4))
y = x[:, 0] - x[:, 1] ** 2
def outcome(call):
    try:
        call()
        return "ok"
    except BaseException as e:
        return f"{type(e).__name__}: {e}".replace("\\n", " ")
"""

# name -> (code run after CHILD_PRELUDE, with {d} the test's directory; the
# text its last printed line must start with)
FAULT_CASES = {
    "load a FIFO": ("os.mkfifo(d + '/fifo'); print(outcome(lambda: ORV.load(d + '/fifo')))",
                    "OSError: Failed to read from file {d}/fifo: not a regular file"),
    "save over a FIFO": ("os.mkfifo(d + '/fifo'); m = ORV.fit(x, y, 0, verbosity=0)[0]; print(outcome(lambda: m.save(d + '/fifo')))",
                         "OSError: Failed to write to file {d}/fifo: not a regular file"),
    "load /dev/zero": ("print(outcome(lambda: ORV.load('/dev/zero')))",
                       "OSError: Failed to read from file /dev/zero: not a regular file"),
    # Far more trees than the address space allows: refused before any work
    # instead of exhausting memory and aborting in the thread runtime.
    "n_trees beyond memory": (
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))\n"
        "print(outcome(lambda: ORV.fit(x, y, 2, n_trees=10**7, verbosity=0)))",
        "MemoryError: fitting 2 epochs of n_trees=10000000 grid tensors on 4 features needs at least "),
    "pairwise distances beyond memory": (
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))\n"
        "print(outcome(lambda: ORV.fit(x, y, 1, n_trees=10**5, similarity_threshold=0.5, verbosity=0)))",
        "MemoryError: fitting 1 epochs of n_trees=100000 grid tensors on 4 features needs at least "),
    "n_trees beyond any size": ("print(outcome(lambda: ORV.fit(x, y, 2, n_trees=2**64 - 1, verbosity=0)))",
                                "ValueError: n_trees=18446744073709551615 with epochs=2 asks for more grid tensors"),
    # An argument converted after the arrays resizes them: NumPy must refuse,
    # or the fit would read freed memory.
    "argument resizes x": (
        "class Epochs:\n"
        "    def __index__(self):\n"
        "        x.resize((5000, 40), refcheck=False)\n"
        "        return 2\n"
        "print(outcome(lambda: ORV.fit(x, y, Epochs(), verbosity=0)))",
        "ValueError: cannot resize an array that references or is referenced"),
    "argument resizes observations": (
        "m = ORV.fit(x, y, 1, n_trees=2, n_iter=3, verbosity=0)[0]\n"
        "obs = x[:5].copy()\n"
        "class Feature:\n"
        "    def __index__(self):\n"
        "        obs.resize((4000, 50), refcheck=False)\n"
        "        return 1\n"
        "print(outcome(lambda: m.compute_ice_curves(obs, Feature(), np.array([0.0, 1.0]), x)))",
        "ValueError: cannot resize an array that references or is referenced"),
    # A file-size limit makes every write of save fail: the old file stays,
    # no temporary file is left.
    "save beyond the file-size limit": (
        "old = ORV.fit(x, y, 0, verbosity=0)[0]; old.save(d + '/m.orv')\n"
        "big = ORV.fit(x, y, 3, n_trees=20, verbosity=0)[0]\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
        "r = outcome(lambda: big.save(d + '/m.orv'))\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))\n"
        "print(sorted(os.listdir(d)), open(d + '/m.orv', 'rb').read() == bytes(8))\n"
        "print(r)",
        "OSError: Failed to write to file {d}/m.orv: File too large"),
}


@pytest.mark.parametrize("name", list(FAULT_CASES))
def test_fault_ends_in_a_clean_exception(tmp_path, name):
    code, expected = FAULT_CASES[name]
    d = str(tmp_path)
    lines = child_ok(CHILD_PRELUDE + f"d = {d!r}\n" + code, env_extra={"OMP_NUM_THREADS": "2"})
    assert lines[-1].startswith(expected.format(d=d)), lines
    if name == "save beyond the file-size limit":
        assert lines[-2] == "['m.orv'] True"


SMALL_FIT = """
import hashlib
def small_fit():
    # Large enough to run on the call's worker threads.
    r = np.random.default_rng(3)
    xs = r.normal(size=(3000, 4))
    model, result = ORV.fit(xs, xs[:, 0] - xs[:, 1] ** 2, 2, n_trees=8, n_iter=8, verbosity=0)
    return repr(result.err) + " " + hashlib.sha1(model.predict(xs).tobytes()).hexdigest()
"""

# Fits that the up-front check lets through and whose trees then exhaust the
# address space on 8 threads: (features, MiB allowed beyond what the child has
# mapped, n_trees). With OpenMP's workers the first ended the process in
# "cannot allocate memory for thread-local data: ABORT" (a worker's first
# throw); after the second, workers were left behind and the next fit ended the
# process in "libgomp: Thread creation failed".
MEMORY_RUNS_OUT = {"40 000 trees in 512 MiB": (40, 512, 40_000), "60 000 trees in 768 MiB": (40, 768, 60_000)}


@pytest.mark.parametrize("name", list(MEMORY_RUNS_OUT))
def test_memory_running_out_on_the_workers_is_a_memory_error_and_the_process_goes_on(name):
    p, mib, n_trees = MEMORY_RUNS_OUT[name]
    code = CHILD_PRELUDE + SMALL_FIT + textwrap.dedent(f"""
        x = rng.normal(size=(200, {p}))
        y = x[:, 0] - x[:, 1] ** 2
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + ({mib} << 20), resource.RLIM_INFINITY))
        print(outcome(lambda: ORV.fit(x, y, 1, n_trees={n_trees}, n_iter=1, n_jobs=8, verbosity=0)))
        print(threads() - before)
        print(small_fit())  # still under the limit
    """)
    # NumPy's BLAS threads would map hundreds of MiB more or less, machine by machine.
    one_blas_thread = {"OPENBLAS_NUM_THREADS": "1"}
    lines = child_ok(code, env_extra=one_blas_thread)
    fresh = child_ok(CHILD_PRELUDE + SMALL_FIT + "print(small_fit())", env_extra=one_blas_thread)
    assert lines[-3].startswith("MemoryError"), lines
    assert "needs at least" not in lines[-3], "refused up front: the case no longer reaches the workers"
    assert lines[-2:] == ["0", fresh[-1]]  # no worker left, and the same model as in a fresh process


FORK_PRELUDE = """
import os, pickle
import numpy as np
from orv_py import ORV, GridTensor

rng = np.random.default_rng(0)
x = rng.normal(size=(3000, 5))
y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2]

def work():
    # Large enough to run on worker threads; the small fit runs inline.
    model, result = ORV.fit(x, y, 2, n_trees=8, n_iter=8, verbosity=0)
    small = ORV.fit(x[:100], y[:100], 2, n_trees=4, n_iter=4, verbosity=0)[0]
    tensor = GridTensor.fit(x, y, 8, 5, 0.9)[0]
    return [model.predict(np.tile(x, (40, 1))), result.y_hat, small.predict(x), tensor.predict(x),
            model.compute_ice_curves(x[:50], 1, np.linspace(-2, 2, 7), x),
            model.compute_aggregated_feature_importance(x)[0],
            model.compute_first_order_partial_dependence_functions(x[:20], x)[2][1]]

def in_forked_child(fn):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with os.fdopen(write_end, "wb") as f:
            f.write(pickle.dumps(fn()))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    assert os.waitpid(pid, 0)[1] == 0
    return pickle.loads(data)

def same(a, b):
    return len(a) == len(b) and all(np.array_equal(u, v) for u, v in zip(a, b))

reference = work()
"""

FORK_CASES = {
    "os.fork": "print(same(reference, in_forked_child(work)))",
    "multiprocessing fork pool": (
        "import multiprocessing\n"
        "with multiprocessing.get_context('fork').Pool(2) as pool:\n"
        "    print(all(same(reference, r) for r in pool.starmap(work, [()] * 2)))"),
}


@pytest.mark.parametrize("name", list(FORK_CASES))
def test_forked_child_fits_predicts_and_explains_like_the_parent(name):
    # The parent has fitted, predicted and explained before forking; the
    # child must neither wait forever on the parent's worker threads nor
    # differ from the parent. The child runs in its own session so that a
    # hung grandchild is killed with it.
    proc = subprocess.Popen([sys.executable, "-c", FORK_PRELUDE + FORK_CASES[name]], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, stdin=subprocess.DEVNULL)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("a call in the forked child hung")
    assert proc.returncode == 0, err[-3000:]
    assert out.split() == ["True"]


def test_os_errors_carry_errno_and_filename(tmp_path, fitted):
    model = fitted[0]
    missing = str(tmp_path / "missing.orv")
    with pytest.raises(FileNotFoundError) as info:
        ORV.load(missing)
    assert (info.value.errno, info.value.filename) == (2, missing)
    assert str(info.value) == f"Failed to read from file {missing}: No such file or directory"
    target = str(tmp_path / "no" / "dir" / "m.orv")
    with pytest.raises(FileNotFoundError) as info:
        model.save(target)
    assert (info.value.filename, str(info.value)) == (target, f"Failed to write to file {target}: No such file or directory")
    with pytest.raises(IsADirectoryError):
        ORV.load(str(tmp_path))
    with pytest.raises(IsADirectoryError):
        model.save(str(tmp_path))
    assert list(tmp_path.iterdir()) == []


def test_forbidden_paths_raise_permission_error(tmp_path, fitted):
    locked = tmp_path / "locked"
    locked.mkdir()
    fitted[0].save(str(locked / "m.orv"))
    (locked / "m.orv").chmod(0o000)
    locked.chmod(0o555)
    tmp_path.chmod(0o755)
    code = f"""
    import os
    import numpy as np
    from orv_py import ORV
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)  # root may read and write anywhere: check as an ordinary user
    try:
        ORV.load({str(locked / "m.orv")!r})
    except PermissionError as e:
        print("load", e.errno, e.filename)
    m = ORV.fit(np.zeros((3, 1)), np.zeros(3), 0, verbosity=0)[0]
    try:
        m.save({str(locked / "new.orv")!r})
    except PermissionError as e:
        print("save", e.errno, e.filename)
    """
    try:
        lines = child_ok(code)
    finally:
        locked.chmod(0o755)
    assert lines == [f"load 13 {locked / 'm.orv'}", f"save 13 {locked / 'new.orv'}"]
    assert sorted(p.name for p in locked.iterdir()) == ["m.orv"]


def test_save_replaces_only_what_open_for_writing_would_accept():
    """A read-only model file is replaced exactly when os.open(O_WRONLY) would
    succeed (root may, others may not), and a replaced file keeps its mode."""
    # Outside pytest's private (0700) tree, so that an unprivileged child can reach it.
    with tempfile.TemporaryDirectory(dir="/tmp") as shared_dir:
        shared = pathlib.Path(shared_dir)
        shared.chmod(0o777)
        check_save_over_read_only_files(shared)


def check_save_over_read_only_files(shared):
    code = f"""
    import os, sys
    import numpy as np
    from orv_py import ORV
    if sys.argv[1:] == ["nobody"]:
        os.setgid(65534)
        os.setuid(65534)
    os.umask(0o022)
    old, new = (ORV.fit(np.zeros((3, 1)), np.full(3, v), 1, n_trees=1, n_iter=1, verbosity=0)[0] for v in (1.0, 2.0))
    for mode in (0o444, 0o400, 0o640):
        path = os.path.join({str(shared)!r}, f"{{os.getuid()}}-{{mode:o}}.orv")
        old.save(path)
        os.chmod(path, mode)
        try:
            os.close(os.open(path, os.O_WRONLY))
            expected = "replaced"
        except PermissionError:
            expected = "refused"
        try:
            new.save(path)
            outcome = "replaced"
        except PermissionError as e:
            outcome = "refused" if (e.errno, e.filename) == (13, path) else repr(e)
        kept = ORV.load(path).to_bytes() == (new if outcome == "replaced" else old).to_bytes()
        print(f"{{mode:o}}", expected, outcome, kept, oct(os.stat(path).st_mode & 0o777))
    fresh = os.path.join({str(shared)!r}, f"{{os.getuid()}}-fresh.orv")
    new.save(fresh)
    print("fresh", oct(os.stat(fresh).st_mode & 0o777))
    """
    users = [[]] + ([["nobody"]] if os.geteuid() == 0 else [])
    for args in users:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                                timeout=60, stdin=subprocess.DEVNULL)
        assert result.returncode == 0, result.stderr[-3000:]
        *lines, fresh = result.stdout.splitlines()
        assert fresh == "fresh 0o644"
        for line in lines:
            mode, expected, outcome, kept, final = line.split()
            assert (outcome, kept, final) == (expected, "True", "0o" + mode), (args, line)
        if args == ["nobody"] or os.geteuid() != 0:
            # An ordinary user cannot write 0444 or 0400 files, even their own.
            assert [line.split()[2] for line in lines] == ["refused", "refused", "replaced"]
    assert not [p for p in shared.iterdir() if ".tmp" in p.name or p.name.startswith(".")]


def test_killed_save_leaves_the_old_or_the_new_model(tmp_path):
    """A save killed at any moment leaves the path holding one complete model."""
    path = str(tmp_path / "model.orv")
    x, y = make_data(n=200, p=4, seed=5)
    models = [ORV.fit(x, y, 4, n_trees=n, n_iter=8, verbosity=0)[0] for n in (1000, 1050)]
    contents = []
    for k, m in enumerate(models):
        m.save(str(tmp_path / f"ref{k}.orv"))
        contents.append((tmp_path / f"ref{k}.orv").read_bytes())
    assert min(len(c) for c in contents) > 2_000_000
    code = f"""
    import shutil
    from orv_py import ORV
    models = [ORV.load({str(tmp_path / "ref0.orv")!r}), ORV.load({str(tmp_path / "ref1.orv")!r})]
    models[0].save({path!r})
    print("ready", flush=True)
    k = 1
    while True:
        models[k].save({path!r})
        k = 1 - k
    """
    rng = np.random.default_rng(11)
    for attempt in range(12):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(float(rng.uniform(0.001, 0.05)))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
        assert (tmp_path / "model.orv").read_bytes() in contents, f"attempt {attempt}: the path holds a partial model"
    # A killed process cannot remove its temporary file; it is a dot file
    # beside the target, never the target itself.
    leftovers = [p.name for p in tmp_path.iterdir() if p.name not in ("model.orv", "ref0.orv", "ref1.orv")]
    assert all(name.startswith(".model.orv.tmp-") for name in leftovers), leftovers


FUZZ_CHILD = """
import sys
import numpy as np
from orv_py import ORV, InternalError
""" + LOAD_OR_REJECT + """
rng = np.random.default_rng(20261218)
goods = [open(p, "rb").read() for p in sys.argv[2:]]
scratch = sys.argv[1]
X = rng.normal(size=(6, 3))

def exercise(m):
    m.predict(X)
    for s in m.stage_predictors:
        s.predict(X)
        s.candidate_indices, s.scaling_plus, s.scaling_minus
        for t in s.grid_tensors + [s.combined_grid_tensor]:
            t.predict(X)
            t.splits, t.intervals, t.mean_factor, t.backbone_values, t.tilt_values, t.lambda_plus, t.scaling
    if m.stage_predictors:
        m.compute_per_stage_feature_importance(X)
        m.compute_aggregated_feature_importance(X)
        m.compute_combined_feature_importance(X, 0.5)
        m.compute_ice_curves(X, 1, np.array([-1.0, 0.0, 2.0]), X)
        m.compute_partial_dependence_function([0, 2], X[:2, [0, 2]], X)
        m.compute_first_order_partial_dependence_functions(X[:3], X)

counts = {"rejected": 0, "works": 0}
for it in range(2400):
    content = bytearray(goods[it % len(goods)])
    if it % 2 == 0:  # flip bits of one byte
        pos = int(rng.integers(len(content)))
        content[pos] ^= int(rng.integers(1, 256))
    else:  # nudge one 8-byte word: most often a count
        pos = 8 * int(rng.integers(len(content) // 8))
        value = int.from_bytes(content[pos:pos + 8], "little")
        content[pos:pos + 8] = ((value + int(rng.choice([-2, -1, 1, 2]))) % 2**64).to_bytes(8, "little")
    model = load_or_reject(content, scratch)
    if model is None:
        counts["rejected"] += 1
        continue
    exercise(model)  # an InternalError or any other exception fails the child
    counts["works"] += 1
print(counts["rejected"], counts["works"])
"""


def test_mutated_model_files_load_and_work_or_raise_value_error(tmp_path):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(60, 3))
    y = x[:, 0] - x[:, 1] ** 2
    with_inf = x.copy()
    with_inf[:4, 2] = np.inf  # infinite split points are legal
    models = [ORV.fit(x, y, 2, n_trees=3, n_iter=4, verbosity=0)[0],
              ORV.fit(with_inf, y, 2, n_trees=2, n_iter=6, colsample_bytree=0.5, bagged=True, verbosity=0)[0],
              ORV.fit(x, y, 1, n_trees=1, n_iter=2, split_strategy="best_split", verbosity=0)[0]]
    paths = []
    for k, m in enumerate(models):
        paths.append(str(tmp_path / f"good{k}.orv"))
        m.save(paths[-1])
    try:
        proc = subprocess.run([sys.executable, "-c", FUZZ_CHILD, str(tmp_path / "scratch.orv"), *paths],
                              capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pytest.fail("the fuzz child hung")
    assert proc.returncode == 0, f"{proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    rejected, works = map(int, proc.stdout.split())
    assert rejected > 300 and works > 300, (rejected, works)


def test_failed_flush_warns_whatever_the_verbosity(tmp_path):
    path = str(tmp_path / "run.db")
    x, y = make_data(n=80, p=3, seed=9)
    ORV.fit(x, y, 1, n_trees=2, n_iter=2, verbosity=0, visualdb=path)
    con = sqlite3.connect(path)
    con.execute("CREATE TRIGGER refuse BEFORE INSERT ON training_errors BEGIN SELECT RAISE(ABORT, 'refused'); END")
    con.commit()
    con.close()
    with pytest.warns(RuntimeWarning) as record:
        model, _ = ORV.fit(x, y, 2, n_trees=2, n_iter=2, verbosity=0, visualdb=path)
    assert len(model.stage_predictors) == 2
    [warning] = record
    assert str(warning.message).startswith(f"Failed to flush events to run database {path}: refused")


@pytest.mark.parametrize("how", ["deleted", "replaced"])
def test_run_database_removed_during_the_fit_warns(tmp_path, how):
    path = tmp_path / "run.db"
    x, y = make_data(n=80, p=3, seed=9)

    def remove_database(epoch, model, train_err, eval_err):
        if epoch == 0:
            for p in tmp_path.glob("run.db*"):
                p.unlink()
            if how == "replaced":
                path.write_bytes(b"")

    with pytest.warns(RuntimeWarning) as record:
        model, _ = ORV.fit(x, y, 2, n_trees=2, n_iter=2, verbosity=0, visualdb=str(path), after_epoch=remove_database)
    assert len(model.stage_predictors) == 2
    [warning] = record
    assert f"run database {path}: the database file {path} was deleted or replaced during the fit" in str(warning.message)


def test_empty_visualdb_is_rejected(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x, y = make_data(n=20, p=2)
    with pytest.raises(ValueError, match="visualdb"):
        ORV.fit(x, y, 1, n_trees=2, n_iter=2, verbosity=0, visualdb="")
    assert list(tmp_path.iterdir()) == []


def test_concurrent_fits_into_one_database_record_every_run(tmp_path):
    """Three processes fitting at once: each fit waits for the others' locks."""
    path = str(tmp_path / "runs.db")
    code = f"""
    import sys
    import numpy as np
    from orv_py import ORV
    rng = np.random.default_rng(int(sys.argv[1]))
    x = rng.normal(size=(300, 4))
    y = x[:, 0] - x[:, 1]
    for seed in range(15):
        ORV.fit(x, y, 3, n_trees=4, n_iter=6, seed=seed, verbosity=0, visualdb={path!r})
    """
    env = dict(os.environ, OMP_NUM_THREADS="2")
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(k)], env=env,
                                 stderr=subprocess.PIPE, text=True) for k in range(3)]
    try:
        errors = [child.communicate(timeout=240)[1] for child in children]
    finally:
        for child in children:
            child.kill()
    assert [child.returncode for child in children] == [0, 0, 0], errors
    con = sqlite3.connect(path)
    try:
        assert con.execute("SELECT COUNT(*) FROM runs").fetchone()[0] == 45
        # Every run's flush landed: three combined grids (one per epoch) each.
        per_run = con.execute("SELECT run_id, COUNT(*) FROM combined_grids GROUP BY run_id").fetchall()
        assert len(per_run) == 45 and {count for _, count in per_run} == {3}
        assert con.execute("SELECT COUNT(DISTINCT run_id) FROM events").fetchone()[0] == 45
    finally:
        con.close()
