"""Model files that were not written by save: truncated, corrupted or
self-contradictory. Loading must raise ValueError or give a model whose
operations raise; it must never crash the interpreter."""

import struct
import textwrap

import numpy as np
import pytest

from conftest import LOAD_OR_REJECT, make_data, run_python
from orv_py import ORV, InternalError


# A minimal encoder of the file layout, to build inputs save never writes.
def u64(v):
    return struct.pack("<Q", v)


def f64(v):
    return struct.pack("<d", v)


def opt_f64(v):
    return b"\x00" if v is None else b"\x01" + f64(v)


def seq(items, enc):
    return u64(len(items)) + b"".join(enc(i) for i in items)


def grid_tensor(splits, counts, backbone, tilt, lam_plus, lam_minus, scaling=1.0):
    intervals = []
    for s in splits:
        bounds = [None, *s, None]
        intervals.append(list(zip(bounds[:-1], bounds[1:])))
    return (
        seq(splits, lambda s: seq(s, f64))
        + seq(counts, lambda c: seq(c, u64))
        + seq(intervals, lambda f: seq(f, lambda pair: u64(2) + opt_f64(pair[0]) + opt_f64(pair[1])))
        + f64(scaling)
        + seq(backbone, lambda b: seq(b, f64))
        + seq(tilt, lambda t: seq(t, f64))
        + f64(lam_plus)
        + f64(lam_minus)
    )


def model(primary, scaling_plus=None, scaling_minus=None):
    stage = u64(0) + primary + b"\x00" + struct.pack("<I", 2) + opt_f64(scaling_plus) + opt_f64(scaling_minus) + b"\x00"
    return u64(1) + stage


def load_bytes(tmp_path, content):
    path = tmp_path / "crafted.orv"
    path.write_bytes(content)
    return ORV.load(str(path))


def test_crafted_file_loads_and_predicts(tmp_path):
    primary = grid_tensor([[]], [[7]], [[1.0]], [[0.0]], 2.0, 0.5)
    assert len(primary) == 138
    loaded = load_bytes(tmp_path, model(primary))
    # Without stage weights the stage predicts f+ (s+ = 1, s- = 0).
    np.testing.assert_array_equal(loaded.predict(np.zeros((3, 1))), [2.0, 2.0, 2.0])
    assert loaded.stage_predictors[0].scaling_plus is None


@pytest.mark.parametrize(
    "primary,message",
    [
        (grid_tensor([[]], [[7]], [[]], [[]], 2.0, 0.5),
         ", feature 0: backbone_values has 0 entries, expected 1 for 0 splits"),
        (grid_tensor([[]], [[7]], [[1.0]], [], 2.0, 0.5), ": tilt_values has 0 features but splits has 1"),
        (grid_tensor([[0.5]], [[3, 4]], [[1.0]], [[0.0, 0.0]], 2.0, 0.5),
         ", feature 0: backbone_values has 1 entries, expected 2 for 1 splits"),
        (grid_tensor([[float("nan")]], [[3, 4]], [[1.0, 1.0]], [[0.0, 0.0]], 2.0, 0.5), ", feature 0: split 0 is NaN"),
    ],
    ids=["empty backbone", "missing tilt", "short backbone", "NaN split"],
)
def test_contradictory_files_are_rejected_at_load(tmp_path, primary, message):
    with pytest.raises(ValueError) as info:
        load_bytes(tmp_path, model(primary))
    assert str(info.value) == "Failed to deserialize ORV model: stage 0, combined grid tensor" + message


@pytest.mark.parametrize(
    "offset,value,message",
    [
        (8 + 8 + 138, 2, "tag for enum is not valid, found 2"),  # candidate_indices tag
        (8 + 8 + 138 + 1, 3, "invalid value: integer `3`, expected variant index 0 <= i < 3"),  # aggregation
    ],
)
def test_bad_tags_are_value_errors(tmp_path, offset, value, message):
    content = bytearray(model(grid_tensor([[]], [[7]], [[1.0]], [[0.0]], 2.0, 0.5)))
    content[offset] = value
    with pytest.raises(ValueError) as info:
        load_bytes(tmp_path, bytes(content))
    assert str(info.value) == "Failed to deserialize ORV model: " + message


MAGIC = b"\x89ORV\r\n\x1a\n"


def loss_model(name=b"poisson", quantile=0.5, base=0.25, version=2):
    """A one-stage file of the layout that records the loss (tensors with empty missing cells)."""
    primary = grid_tensor([[]], [[7]], [[1.0]], [[0.0]], 2.0, 0.5) + u64(0) * 3
    head = MAGIC + u64(version) + u64(len(name)) + name + f64(quantile) + f64(base)
    return head + model(primary, 1.0, 0.0)


def test_crafted_loss_file_loads_with_its_loss(tmp_path):
    loaded = load_bytes(tmp_path, loss_model(b"quantile", 0.25, -1.5))
    assert (loaded.loss, loaded.quantile, loaded.base_score) == ("quantile", 0.25, -1.5)
    np.testing.assert_array_equal(loaded.predict(np.zeros((2, 1))), [0.5, 0.5])


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(name=b"hinge"), "unknown loss name in the model file"),
        (dict(name=b"\xff\xfe"), "unknown loss name in the model file"),
        (dict(name=b"x" * 65), "invalid length 65 of the loss name, expected at most 64 bytes"),
        (dict(name=b"quantile", quantile=1.0), "invalid quantile 1.000000 for loss 'quantile'"),
        (dict(name=b"quantile", quantile=float("nan")), "invalid quantile nan for loss 'quantile'"),
        (dict(quantile=0.7), "invalid quantile 0.700000 for loss 'poisson'"),
        (dict(base=float("inf")), "the base score is not finite"),
        (dict(version=3), "unsupported version 3 of the model file; this build reads versions up to 2"),
    ],
    ids=["unknown", "not text", "long name", "quantile 1", "quantile NaN", "quantile of poisson", "base inf",
         "newer version"],
)
def test_bad_loss_records_are_value_errors(tmp_path, kw, message):
    with pytest.raises(ValueError) as info:
        load_bytes(tmp_path, loss_model(**kw))
    assert str(info.value) == "Failed to deserialize ORV model: " + message


def test_truncated_and_corrupted_files_never_crash(tmp_path):
    x, y = make_data(n=30, p=2, seed=1)
    path = tmp_path / "small.orv"
    ORV.fit(x, y, 2, n_trees=2, n_iter=2, verbosity=0)[0].save(str(path))
    # And a model with missing cells: the versioned layout.
    x[::3, 0] = np.nan
    versioned = tmp_path / "missing.orv"
    ORV.fit(x, y, 2, n_trees=2, n_iter=2, verbosity=0, allow_missing=True)[0].save(str(versioned))
    # And one fitted with a loss: the layout that records it.
    with_loss = tmp_path / "poisson.orv"
    ORV.fit(np.nan_to_num(x), np.abs(y), 2, n_trees=2, n_iter=2, verbosity=0, loss="poisson")[0].save(str(with_loss))
    # Run in a child interpreter so that a crash shows as a failed exit code.
    result = run_python(
        LOAD_OR_REJECT + textwrap.dedent(f"""
        import numpy as np
        from orv_py import ORV, InternalError

        files = [open(p, "rb").read() for p in ({str(path)!r}, {str(versioned)!r}, {str(with_loss)!r})]
        scratch = {str(tmp_path / "scratch.orv")!r}
        x = np.random.default_rng(0).normal(size=(5, 2))

        def attempt(content):
            model = load_or_reject(content, scratch)
            if model is None:
                return "rejected"
            try:
                model.predict(x)
                for stage in model.stage_predictors:
                    stage.combined_grid_tensor.intervals
                model.compute_ice_curves(x, 0, np.array([0.0, 1.0]), x)
            except (ValueError, InternalError):
                return "raised"
            return "loaded"

        x[::2, 1] = np.nan  # NaN rows reach the missing cells, or interval 0
        for good in files:
            for k in range(len(good)):
                content = good[:k]
                assert attempt(content) == "rejected", k
            rng = np.random.default_rng(20240601)
            outcomes = {{}}
            for _ in range(400):
                content = bytearray(good)
                pos = int(rng.integers(len(content)))
                content[pos] ^= int(rng.integers(1, 256))
                outcome = attempt(bytes(content))
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
            print(len(good), sorted(outcomes.items()))
        """)
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert "rejected" in result.stdout and "loaded" in result.stdout
