"""The average of several fitted ORV models as one ORV model.

An ORV prediction is the sum over its stages of scaling_plus * f_plus -
scaling_minus * f_minus, linear in the two scalings. The average of K models
is therefore the model holding all their stages, each with both scalings
divided by K. The native module has no constructor from stages, so this works
on the model's own byte encoding (``ORV.to_bytes``): it walks each stage
record to its two scalings, rewrites them and joins the records under one
stage count. ``ORV.from_bytes`` validates the result as it does any model.
"""

from __future__ import annotations

import struct

from ._orv_py import ORV

_U64 = struct.Struct("<Q")
_F64 = struct.Struct("<d")


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def count(self) -> int:
        self._need(8)
        (value,) = _U64.unpack_from(self.data, self.pos)
        self.pos += 8
        return value

    def skip(self, n: int) -> None:
        self._need(n)
        self.pos += n

    def flag(self) -> bool:
        """Reads the tag byte of an optional value: True if the value follows."""
        self._need(1)
        self.pos += 1
        return self.data[self.pos - 1] != 0

    def optional(self, width: int) -> bool:
        """Skips an optional value of ``width`` bytes; True if it was present."""
        present = self.flag()
        if present:
            self.skip(width)
        return present

    def _need(self, n: int) -> None:
        if self.pos + n > len(self.data):
            raise ValueError("truncated ORV model bytes")


def _skip_grid_tensor(r: _Reader) -> None:
    for _ in range(2):  # splits, interval counts: per feature, a list of 8-byte values
        for _ in range(r.count()):
            r.skip(8 * r.count())
    for _ in range(r.count()):  # intervals: per feature, per interval, a list of optional bounds
        for _ in range(r.count()):
            for _ in range(r.count()):
                r.optional(8)
    r.skip(8)  # scaling
    for _ in range(2):  # backbone and tilt values
        for _ in range(r.count()):
            r.skip(8 * r.count())
    r.skip(16)  # lambda plus, lambda minus


def _scaled_stages(data: bytes, factor: float) -> list[bytes]:
    """The stage records of one encoded model, both scalings multiplied by ``factor``."""
    r = _Reader(data)
    stages = []
    for _ in range(r.count()):
        start = r.pos
        for _ in range(r.count()):  # the bag's grid tensors
            _skip_grid_tensor(r)
        _skip_grid_tensor(r)  # the combined one
        if r.flag():  # candidate indices
            r.skip(8 * r.count())
        r.skip(4)  # aggregation method
        scalings = []
        for _ in range(2):  # scaling plus, scaling minus
            at = r.pos + 1 - start
            if r.optional(8):
                scalings.append(at)
        r.optional(8)  # energy
        record = bytearray(data[start : r.pos])
        for at in scalings:
            (value,) = _F64.unpack_from(record, at)
            _F64.pack_into(record, at, value * factor)
        stages.append(bytes(record))
    if r.pos != len(data):
        raise ValueError("trailing bytes after the ORV model")
    return stages


def average_models(models: list[ORV]) -> ORV:
    """One ORV whose predictions are the mean of ``models``' predictions."""
    if not models:
        raise ValueError("average_models needs at least one model")
    factor = 1.0 / len(models)
    stages = [s for m in models for s in _scaled_stages(m.to_bytes(), factor)]
    return ORV.from_bytes(_U64.pack(len(stages)) + b"".join(stages))
