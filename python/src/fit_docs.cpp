#include "fit_docs.hpp"

#include <string>

#include "fit_args.hpp"

namespace orv_py {
namespace {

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
    static const std::string doc = std::string("fit($cls, ") + fit_signature_text() + ")\n--\n\n" + kFitIntro +
                                   "\nParameters\n----------\n" + kDataDocs + fit_parameter_docs() + kReturns;
    return doc.c_str();
}

const char* orv_private_fit_doc() {
    static const std::string doc = "_fit($cls, " + fit_signature_with({ORV_PRIVATE_FIT_OPTIONS}) + ")\n--\n\n" +
                                   "ORV.fit with options for the package's Python layer (private: may change).\n"
                                   "\nOptions\n-------\n" +
                                   fit_option_docs({ORV_PRIVATE_FIT_OPTIONS});
    return doc.c_str();
}

const char* boosting_steps_doc() {
    static const std::string doc =
        "_BoostingSteps(" + fit_signature_with({ORV_STEPS_OPTIONS}) + ")\n--\n\n" +
        "Private: ORV._fit as separate steps, for drivers that fit each epoch's trees elsewhere.\n"
        "\n"
        "Driver: start(); then while plan_epoch() gives (epoch, n_iter, seeds): fit the trees, finish_epoch(shares);\n"
        "model() and result() give the fit so far. Worker: fit_trees(residual, epoch, n_iter, indices, seeds) on an\n"
        "object built from the same data and parameters returns that share's trees as bytes. The model equals\n"
        "ORV.fit's for any split of the trees into shares. A read-only C-contiguous float64 x or y is read in place.";
    return doc.c_str();
}

}  // namespace orv_py
