"""Regenerates the parameter lists of ORV.fit and BoostingSteps in
python/orv_py/_orv_py.pyi from the native module's parameter table.

    python tools/gen_stub.py          # rewrite the stub
    python tools/gen_stub.py --check  # exit 1 when the stub is stale

Only the lines between a "# <fit parameters: NAME>" marker and "# </fit
parameters>" are written; everything else in the stub is hand-kept. NAME
"ORV.fit:softmax" is ORV.fit's overload for loss="softmax", whose model and
after_epoch's are the list of the classes' models.
"""

from __future__ import annotations

import inspect
import pathlib
import re
import sys

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "orv_py" / "_orv_py.pyi"

_ANNOTATION = {
    "count": "SupportsIndex",
    "seed": "SupportsIndex",
    "verbosity": "SupportsIndex",
    "real": "_Real",
    "name": "str",
    "flag": "bool",
    "optional path": "str | None",
    "callable": "Callable[[int, ORV, float, float | None], object] | None",
    "optional count": "SupportsIndex | None",
    "optional real": "_Real | None",
    "option flag": "bool",
    "eval set": "tuple[_Matrix, _Vector] | None",
    "model": "ORV | None",
    "optional vector": "npt.ArrayLike | None",
}

# ORV.fit's overload for loss="softmax": these parameters' annotations instead.
_SOFTMAX = {
    "after_epoch": "Callable[[int, list[ORV], float, float | None], object] | None",
    "loss": 'Literal["softmax"]',
    "init_model": "Sequence[ORV] | None",
}

_MARKER = re.compile(r"^(?P<indent>\s*)# <fit parameters: (?P<name>[\w.:]+)>\n.*?^\s*# </fit parameters>\n",
                     re.MULTILINE | re.DOTALL)


def _default(entry):
    text = entry["signature_default"]
    return "..." if text == "1e309" else text  # +inf has no literal form in a stub


def _lines(method, indent):
    from orv_py import _orv_py

    table = {e["name"]: e for e in _orv_py._FIT_PARAMETERS}
    method, _, variant = method.partition(":")
    target = {"ORV.fit": _orv_py.ORV.fit, "BoostingSteps": _orv_py.BoostingSteps}[method]
    annotations = _SOFTMAX if variant == "softmax" else {}
    out = []
    for p in inspect.signature(target).parameters.values():
        if p.name in ("x", "y"):
            out.append(f"{p.name}: {'_Matrix' if p.name == 'x' else '_Vector'},")
            continue
        if p.kind is p.KEYWORD_ONLY and "*," not in out:
            out.append("*,")
        e = table[p.name]
        line = f"{p.name}: {annotations.get(p.name, _ANNOTATION[e['kind']])}"
        # The overload's loss is required: it is what selects the overload.
        if not e["required"] and not (variant and p.name == "loss"):
            line += f" = {_default(e)}"
        out.append(line + ",")
    return [indent + line + "\n" for line in out]


def render(text: str) -> str:
    def block(m):
        indent, name = m["indent"], m["name"]
        return (f"{indent}# <fit parameters: {name}>\n" + "".join(_lines(name, indent)) +
                f"{indent}# </fit parameters>\n")

    return _MARKER.sub(block, text)


def main(argv):
    current = STUB.read_text()
    fresh = render(current)
    if "--check" in argv:
        if fresh != current:
            print(f"{STUB} is stale: run python tools/gen_stub.py", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(fresh)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
