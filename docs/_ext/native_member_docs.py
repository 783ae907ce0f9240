"""Reference text for the native members whose docstrings are empty.

The extension module keeps its properties' docstrings empty (tests hold it to
that), so the API reference takes their text from here. A member that gets a
docstring of its own keeps it: this text only fills an empty one.
"""

DOCS = {
    "orv_py.ORV.stage_predictors": "The model's stages in order, as new :class:`~orv_py.StagePredictor` objects (copies).",
    "orv_py.GridTensor.fit": """Fit one grid tensor on ``x`` (float64, n × p) and ``y`` (n values), without boosting.

The greedy search runs until ``n_iter`` splits are active, trying ``split_try``
random candidates per step; ``colsample_bytree`` is the share of features a step
examines, ``complexity_penalty`` is subtracted from every split's gain, and
``seed`` seeds the generator (the same seed and data give the same tensor).
Returns the tuple (``GridTensor``, :class:`~orv_py.FitResult`).""",
    "orv_py.GridTensor.predict": """The tensor's prediction on the rows of ``x`` (float64, n × p): a new float64 array of n values.""",
    "orv_py.GridTensor.scaling": "Float: the factor the tensor's prediction is multiplied by.",
    "orv_py.GridTensor.splits": "Per feature, the sorted split values (a list of lists of floats); "
                                "a value equal to a split belongs to the interval on its right.",
    "orv_py.GridTensor.intervals": "Per feature, the (lower, upper) bounds of each interval; the outer bounds "
                                   "are -inf and +inf, and a feature without splits has the one pair (-inf, +inf).",
    "orv_py.GridTensor.mean_factor": "Per feature and interval, the mean factor b·cosh(d) of backbone b and tilt d "
                                     "(equal to the backbone where the tilt is 0).",
    "orv_py.GridTensor.grid_values": "The same lists as :attr:`mean_factor`.",
    "orv_py.GridTensor.backbone_values": "Per feature and interval, the backbone value b (positive).",
    "orv_py.GridTensor.tilt_values": "Per feature and interval, the tilt value d.",
    "orv_py.GridTensor.lambda_plus": "Float: the weight λ+ of the positive half.",
    "orv_py.GridTensor.lambda_minus": "Float: the weight λ− of the negative half.",
    "orv_py.StagePredictor.predict": """The stage's prediction on the rows of ``x`` (float64, n × p): a new float64 array of n values.""",
    "orv_py.StagePredictor.grid_tensors": "The bag's grid tensors in tree order, as new :class:`~orv_py.GridTensor` "
                                          "objects.",
    "orv_py.StagePredictor.combined_grid_tensor": "The grid tensor the bag was aggregated into, which the stage "
                                                  "predicts with (a new :class:`~orv_py.GridTensor`).",
    "orv_py.StagePredictor.candidate_indices": "The tree indices of the bag (a list of ints; empty when the stage "
                                               "records none).",
    "orv_py.StagePredictor.scaling_plus": "The stage's projected weight of the positive half, or None.",
    "orv_py.StagePredictor.scaling_minus": "The stage's projected weight of the negative half, or None.",
    "orv_py.FitResult.err": "Float: the mean squared residual of the fit.",
    "orv_py.FitResult.residuals": "The training residuals ``y - y_hat`` (a float64 array; every access returns "
                                  "the same array).",
    "orv_py.FitResult.y_hat": "The fitted values on the training rows (a float64 array; every access returns the "
                              "same array).",
}


def fill_empty_docstring(app, what, name, obj, options, lines):
    if name in DOCS and not any(line.strip() for line in lines):
        lines[:] = DOCS[name].splitlines()


def keep_autodoc_signature(app, what, name, obj, options, signature, return_annotation):
    # autodoc reads the native methods' signatures right; numpydoc would put back the raw
    # text signature, "($cls, x, ...)". Returning first, autodoc's stays.
    if what in ("method", "class") and name.startswith("orv_py.") and signature is not None:
        return signature, return_annotation
    return None
