/*
 * Builds the two docstrings from fixed prose and from the signature and parameter text that
 * fit_args.hpp generates. The option macros pick the keyword-only names; for ORV.fit one list
 * feeds both the signature and the option section, so the two cannot drift apart. Each text is
 * assembled on the first call and kept, and callers get a pointer into it.
 */
#include "fit_docs.hpp"

#include <string>

#include "fit_args.hpp"

namespace orv_py {
namespace {

// Follows the signature block directly, so it starts without an empty line and ends with a
// newline; the "\nParameters" heading then supplies the empty line that separates the sections.
constexpr const char* kFitIntro =
    "Fit a boosted ORV model to x and y and return the tuple (model, fit_result). Each of\n"
    "the `epochs` boosting epochs fits `n_trees` grid tensors to the current residuals,\n"
    "combines them into one stage and then re-fits the weights of every stage so far by\n"
    "least squares against y, so the model after an epoch is the best weighted sum of its\n"
    "stages. A grid tensor is a product of per-feature step functions (a backbone and a\n"
    "tilt on each feature's intervals) grown split by split. The same data, parameters and\n"
    "seed give the same model whatever the number of threads (OMP_NUM_THREADS). Other\n"
    "Python threads keep running during the fit, and Ctrl-C stops it with KeyboardInterrupt.\n"
    "A value outside a parameter's range raises ValueError naming the parameter.\n";

constexpr const char* kDataDocs =
    "x : numpy.ndarray of float64, shape (n_samples, n_features)\n"
    "    Training features, in any memory layout. NaN is refused.\n"
    "y : numpy.ndarray of float64, shape (n_samples,)\n"
    "    Training target; every value must be finite.\n";

constexpr const char* kReturns =
    "\n"
    "Returns\n"
    "-------\n"
    "model : ORV\n"
    "    The fitted model.\n"
    "fit_result : FitResult\n"
    "    Its training residuals, fitted values and mean squared error.";

}  // namespace

const char* orv_fit_doc() {
    // A function-local static is initialised once, even with several threads calling, and is never
    // changed afterwards, so the pointer from c_str() stays valid until the program exits. A plain
    // local string would leave the caller a dangling pointer.
    static const std::string doc = "fit($cls, " + fit_signature_with({ORV_FIT_OPTIONS}) + ")\n--\n\n" + kFitIntro +
                                   "\nParameters\n----------\n" + kDataDocs + fit_parameter_docs() +
                                   "\nKeyword-only options (not part of the recorded hyperparameters):\n\n" +
                                   fit_option_docs({ORV_FIT_OPTIONS}) + kReturns;
    return doc.c_str();
}

const char* boosting_steps_doc() {
    // The text starts with the class name and has no "$cls", because CPython reads a class
    // signature from a docstring that opens with the type's own name and a parenthesis.
    static const std::string doc =
        "BoostingSteps(" + fit_signature_with({ORV_STEPS_OPTIONS}) + ")\n--\n\n" +
        "ORV.fit as separate steps, for drivers that fit each epoch's trees elsewhere (the Dask estimator).\n"
        "\n"
        "Takes ORV.fit's arguments except the options of the calling thread (after_epoch, n_jobs) and a run\n"
        "database (visualdb: ValueError). Driver: start(); then while plan_epoch() gives (epoch, n_iter, seeds):\n"
        "fit the trees, finish_epoch(shares) and read eval_error(); model() and result() give the fit so far.\n"
        "Worker: fit_trees(residual, epoch, n_iter, indices, seeds) on an object built from the same data and\n"
        "parameters returns that share's trees as bytes. The model equals ORV.fit's for any split of the trees\n"
        "into shares. A read-only C-contiguous float64 x or y is read in place.";
    return doc.c_str();
}

}  // namespace orv_py
