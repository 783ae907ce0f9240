// Docstrings of ORV.fit, ORV.predict and the boosting steps. Each begins
// with the text signature line, "--" and an empty line, so
// inspect.signature() can read it; the signature and the parameter sections
// are generated from the parameter table (orv/forest/fit_params.def).
#pragma once

namespace orv_py {

const char* orv_fit_doc();
const char* boosting_steps_doc();

// The keyword-only options of ORV.fit and of the boosting steps, in order;
// the steps leave out those of the calling thread (after_epoch, n_jobs).
#define ORV_FIT_OPTIONS \
    "after_epoch", "n_jobs", "max_bins", "bins_by_value", "refine_split", "positions_per_try", "histogram_subtraction", \
        "max_samples", "projection_rows", "tree_feature_fraction", "finite_x", "allow_missing", "eval_set", "init_model", \
        "sample_weight", "loss", "quantile", "n_classes", "newton_ridge", "newton_tolerance", "newton_max_steps", \
        "newton_full_every"
#define ORV_STEPS_OPTIONS \
    "max_bins", "bins_by_value", "refine_split", "positions_per_try", "histogram_subtraction", "max_samples", \
        "projection_rows", "tree_feature_fraction", "finite_x", \
        "allow_missing", "eval_set", "init_model", "sample_weight"

}  // namespace orv_py

inline constexpr const char* kDocPredict =
    "predict($self, x)\n"
    "--\n"
    "\n"
    "Predict the target for every row of x: the sum over the stages of each stage's\n"
    "positive minus negative component, weighted by the last projection of the fit. x is\n"
    "a float64 matrix, in any memory layout, whose columns are the features the model was\n"
    "fitted on; a value equal to a split falls in the interval to its right and NaN in the\n"
    "missing cell of its feature (a model fitted with allow_missing), else in its first\n"
    "interval. A model without stages predicts zeros. Returns a new 1-D float64 array of\n"
    "length n_samples.";

