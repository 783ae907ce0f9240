// Python class ORV: the boosted model, its file form and its interpretation.
#include <Python.h>

#include "convert.hpp"
#include "firewall.hpp"
#include "interpret_docs.hpp"
#include "objects.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/interpret/ice.hpp"
#include "orv/interpret/importance.hpp"
#include "orv/interpret/partial_dependence.hpp"

namespace orv_py {
namespace {

using orv::forest::ORV;
using Box = Boxed<ORV>;

constexpr const char* kFitParams[] = {
    "x",           "y",           "epochs",         "decay",           "n_trees",
    "n_iter",      "split_try",   "colsample_bytree", "alpha",         "complexity_penalty",
    "min_split_loss", "min_interval_samples", "refinement_strategy", "prior_sample_size", "update_clamp",
    "tilt_tau",    "tilt_rho",    "split_strategy", "top_k",           "must_fill_all_k",
    "similarity_threshold", "bagged", "seed",       "verbosity",       "visualdb",
};
constexpr Signature kFitSignature{"ORV.fit", kFitParams, 25, 3};

constexpr const char* kFitDoc =
    "fit($cls, x, y, epochs, decay=1.0, n_trees=10, n_iter=10, split_try=10, colsample_bytree=0.8, alpha=0.0, "
    "complexity_penalty=0.0, min_split_loss=0.0, min_interval_samples=1, refinement_strategy=\"l2\", "
    "prior_sample_size=0.0, update_clamp=..., tilt_tau=0.01, tilt_rho=0.0, split_strategy=\"random\", top_k=10, "
    "must_fill_all_k=True, similarity_threshold=0.0, bagged=False, seed=42, verbosity=1, visualdb=None)\n--\n\n";

constexpr const char* kSaveDoc =
    "save($self, path)\n--\n\n"
    "Save the ORV model to a binary file (preserves exact floating point values).\n"
    "\n"
    "**Note**: Binary format is same-version-only. Models saved with one version of orv-py\n"
    "may not load with a different version due to schema changes. For portability across\n"
    "versions, consider exporting model parameters or predictions instead.";

constexpr const char* kLoadDoc =
    "load($cls, path)\n--\n\n"
    "Load an ORV model from a binary file.\n"
    "\n"
    "**Note**: Binary format is same-version-only. Models saved with one version of orv-py\n"
    "may not load with a different version due to schema changes.";

constexpr const char* kPathParams[] = {"path"};
constexpr Signature kSaveSignature{"ORV.save", kPathParams, 1, 1};
constexpr Signature kLoadSignature{"ORV.load", kPathParams, 1, 1};

constexpr const char* kPredictParams[] = {"x"};
constexpr Signature kPredictSignature{"ORV.predict", kPredictParams, 1, 1};

constexpr const char* kDataXParams[] = {"data_x"};
constexpr Signature kPerStageSignature{"ORV.compute_per_stage_feature_importance", kDataXParams, 1, 1};
constexpr Signature kAggregatedSignature{"ORV.compute_aggregated_feature_importance", kDataXParams, 1, 1};

constexpr const char* kCombinedParams[] = {"data_x", "gamma"};
constexpr Signature kCombinedSignature{"ORV.compute_combined_feature_importance", kCombinedParams, 2, 1};

constexpr const char* kIceParams[] = {"observations", "feature_index", "x_range", "data_x"};
constexpr Signature kIceSignature{"ORV.compute_ice_curves", kIceParams, 4, 4};

constexpr const char* kPdParams[] = {"fixed_indices", "fixed_values", "data_x"};
constexpr Signature kPdSignature{"ORV.compute_partial_dependence_function", kPdParams, 3, 3};

constexpr const char* kFirstOrderParams[] = {"values_x", "data_x"};
constexpr Signature kFirstOrderSignature{"ORV.compute_first_order_partial_dependence_functions", kFirstOrderParams, 2, 2};

const ORV& model_of(PyObject* self) { return unbox<ORV>(self); }

Ref pair_of(Ref a, Ref b) {
    std::vector<Ref> items;
    items.push_back(std::move(a));
    items.push_back(std::move(b));
    return new_tuple(std::move(items));
}

Ref triple_of(Ref a, Ref b, Ref c) {
    std::vector<Ref> items;
    items.push_back(std::move(a));
    items.push_back(std::move(b));
    items.push_back(std::move(c));
    return new_tuple(std::move(items));
}

Ref partial_dependence_result(const orv::interpret::PartialDependence& pd) {
    return pair_of(new_float_pair_list(pd.constants), new_array(pd.values));
}

PyObject* fit(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kFitSignature, args, kwargs);
        MatrixArg x = a.matrix(0);
        VectorArg y = a.vector(1);
        orv::forest::FitArguments f;
        f.epochs = a.count(2);
        f.decay = a.real_or(3, f.decay);
        f.n_trees = a.count_or(4, f.n_trees);
        f.n_iter = a.count_or(5, f.n_iter);
        f.split_try = a.count_or(6, f.split_try);
        f.colsample_bytree = a.real_or(7, f.colsample_bytree);
        f.alpha = a.real_or(8, f.alpha);
        f.complexity_penalty = a.real_or(9, f.complexity_penalty);
        f.min_split_loss = a.real_or(10, f.min_split_loss);
        f.min_interval_samples = a.count_or(11, f.min_interval_samples);
        f.refinement_strategy = a.name_or(12, "l2");
        f.prior_sample_size = a.real_or(13, f.prior_sample_size);
        f.update_clamp = a.real_or(14, f.update_clamp);
        f.tilt_tau = a.real_or(15, f.tilt_tau);
        f.tilt_rho = a.real_or(16, f.tilt_rho);
        f.split_strategy = a.name_or(17, "random");
        f.top_k = a.count_or(18, f.top_k);
        f.must_fill_all_k = a.flag_or(19, f.must_fill_all_k);
        f.similarity_threshold = a.real_or(20, f.similarity_threshold);
        f.bagged = a.flag_or(21, f.bagged);
        f.seed = a.count_or(22, f.seed);
        f.verbosity = a.verbosity_or(23, f.verbosity);
        f.visualdb = a.optional_path(24);

        // Unknown strategy names fail before any data is touched.
        const orv::forest::ORVBoostedParams params = orv::forest::build_params(f);

        x.make_row_contiguous();
        y.make_contiguous();
        // fit_boosted rejects unusable data itself, before any console line.
        auto [result, stages] = orv::forest::fit_boosted(x.view, y.view, params);

        ModuleState& st = state_of(type);
        return pair_of(new_orv(st, ORV{std::move(stages)}), new_fit_result(st, result)).release();
    });
}

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPredictSignature, args, kwargs);
        MatrixArg x = a.matrix(0);
        return new_array(model_of(self).predict(x.view)).release();
    });
}

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kSaveSignature, args, kwargs);
        const std::string path = a.path(0);
        orv::forest::model_file::save_to_file(model_of(self), path);
        return Ref::borrow(Py_None).release();
    });
}

PyObject* load(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kLoadSignature, args, kwargs);
        const std::string path = a.path(0);
        return new_orv(state_of(type), orv::forest::model_file::load_from_file(path)).release();
    });
}

PyObject* get_stage_predictors(PyObject* self, void*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        const ORV& model = model_of(self);
        ModuleState& st = state_of(self);
        Ref list = owned(PyList_New(static_cast<Py_ssize_t>(model.stages.size())));
        for (std::size_t k = 0; k < model.stages.size(); ++k) {
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), new_stage_predictor(st, model.stages[k]).release()));
        }
        return list.release();
    });
}

PyObject* per_stage_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPerStageSignature, args, kwargs);
        MatrixArg data_x = a.matrix(0);
        data_x.make_row_contiguous();
        auto [b, d] = orv::interpret::compute_per_stage_feature_importance_internal(model_of(self).stages, data_x.view);
        return pair_of(new_array(b), new_array(d)).release();
    });
}

PyObject* aggregated_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kAggregatedSignature, args, kwargs);
        MatrixArg data_x = a.matrix(0);
        data_x.make_row_contiguous();
        const auto r = orv::interpret::compute_aggregated_feature_importance(model_of(self).stages, data_x.view);
        return triple_of(new_array(r.backbone), new_array(r.tilt), new_array(r.stage_weights)).release();
    });
}

PyObject* combined_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kCombinedSignature, args, kwargs);
        MatrixArg data_x = a.matrix(0);
        const std::optional<double> gamma = a.optional_real(1);
        data_x.make_row_contiguous();
        const auto r = orv::interpret::compute_combined_feature_importance(model_of(self).stages, data_x.view, gamma);
        return triple_of(new_array(r.combined), new_array(r.backbone), new_array(r.tilt)).release();
    });
}

PyObject* ice_curves(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kIceSignature, args, kwargs);
        MatrixArg observations = a.matrix(0);
        const std::uint64_t feature_index = a.count(1);
        VectorArg x_range = a.vector(2);
        MatrixArg data_x = a.matrix(3);
        observations.make_row_contiguous();
        x_range.make_contiguous();
        data_x.make_row_contiguous();
        return new_array(orv::interpret::compute_ice_curves(model_of(self).stages, observations.view, feature_index,
                                                            x_range.view, data_x.view))
            .release();
    });
}

PyObject* partial_dependence(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kPdSignature, args, kwargs);
        const std::vector<std::uint64_t> fixed_indices = a.index_list(0);
        MatrixArg fixed_values = a.matrix(1);
        MatrixArg data_x = a.matrix(2);
        fixed_values.make_row_contiguous();
        data_x.make_row_contiguous();
        const auto pd = orv::interpret::compute_partial_dependence_function(model_of(self).stages, fixed_indices,
                                                                            fixed_values.view, data_x.view);
        return partial_dependence_result(pd).release();
    });
}

PyObject* first_order_partial_dependence(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        BoundArgs a(kFirstOrderSignature, args, kwargs);
        MatrixArg values_x = a.matrix(0);
        MatrixArg data_x = a.matrix(1);
        values_x.make_row_contiguous();
        data_x.make_row_contiguous();
        const auto per_feature =
            orv::interpret::compute_first_order_partial_dependence_functions(model_of(self).stages, values_x.view, data_x.view);
        Ref list = owned(PyList_New(static_cast<Py_ssize_t>(per_feature.size())));
        for (std::size_t j = 0; j < per_feature.size(); ++j) {
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), partial_dependence_result(per_feature[j]).release()));
        }
        return list.release();
    });
}

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

constexpr int kMethod = METH_VARARGS | METH_KEYWORDS;
constexpr int kClassMethod = METH_VARARGS | METH_KEYWORDS | METH_CLASS;

PyMethodDef methods[] = {
    {"fit", as_cfunction(fit), kClassMethod, kFitDoc},
    {"load", as_cfunction(load), kClassMethod, kLoadDoc},
    {"save", as_cfunction(save), kMethod, kSaveDoc},
    {"predict", as_cfunction(predict), kMethod, "predict($self, x)\n--\n\n"},
    {"compute_per_stage_feature_importance", as_cfunction(per_stage_importance), kMethod, kDocComputePerStageFeatureImportance},
    {"compute_aggregated_feature_importance", as_cfunction(aggregated_importance), kMethod,
     kDocComputeAggregatedFeatureImportance},
    {"compute_combined_feature_importance", as_cfunction(combined_importance), kMethod, kDocComputeCombinedFeatureImportance},
    {"compute_ice_curves", as_cfunction(ice_curves), kMethod, kDocComputeIceCurves},
    {"compute_partial_dependence_function", as_cfunction(partial_dependence), kMethod, kDocComputePartialDependenceFunction},
    {"compute_first_order_partial_dependence_functions", as_cfunction(first_order_partial_dependence), kMethod,
     kDocComputeFirstOrderPartialDependenceFunctions},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"stage_predictors", get_stage_predictors, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<ORV>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec orv_spec = {
    "orv_py._orv_py.ORV",
    sizeof(Box),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

Ref new_orv(ModuleState& st, ORV model) { return new_boxed(st.orv_type, std::move(model)); }

}  // namespace orv_py
