// Class BoostingSteps: one boosted fit driven step by step from Python, so a
// driver can fit each epoch's trees in other processes (the Dask estimator)
// and still get the model of ORV.fit byte for byte. The same class
// serves both ends: the driver calls start / plan_epoch / finish_epoch, and a
// worker holding the same data and parameters calls fit_trees.
#include "numpy_api.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "convert.hpp"
#include "orv/binned/training_data.hpp"
#include "firewall.hpp"
#include "fit_args.hpp"
#include "fit_docs.hpp"
#include "objects.hpp"
#include "pickling.hpp"
#include "runner.hpp"
#include "orv/common/errors.hpp"
#include "orv/forest/boosting_steps.hpp"
#include "orv/forest/model_file.hpp"
#include "orv/forest/params.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"

namespace orv_py {
namespace {

namespace boosting = orv::forest::boosting;
using orv::grid_tensor::GridTensor;

struct Steps {
    // x and y, read in place while `*_owner` holds the array, or owned here.
    Ref x_owner, y_owner;
    std::vector<double> x_storage, y_storage;
    orv::MatrixView x;
    orv::VectorView y;
    orv::forest::ORVBoostedParams params;

    // The driver's options, applied by start(): eval_set (copied, so that a
    // caller changing its arrays between steps cannot change the errors) and
    // the stages to continue from.
    bool has_eval = false;
    std::vector<double> eval_x, eval_y;
    std::optional<std::vector<double>> eval_weight;
    std::size_t eval_rows = 0, eval_cols = 0;
    std::vector<orv::stage_predictor::StagePredictor> init_stages;
    // sample_weight, copied for the same reason; checked with x and y by
    // start() and by the first fit_trees.
    std::optional<std::vector<double>> sample_weight;
    std::optional<orv::VectorView> weight_view() const {
        return sample_weight ? std::optional(orv::VectorView::of(*sample_weight)) : std::nullopt;
    }

    std::optional<boosting::BoostingRun> run;  // the driver's side, after start()
    bool finite_x = false;                      // refuse infinite x values too
    bool allow_missing = false;                 // NaN in x is a missing value
    bool busy = false;                         // a driver step runs without the lock

    // The worker's side: the training data of x, built by the first fit_trees.
    // fit_trees may run on several threads at once (Dask runs a rerun task next
    // to a worker's own), so the lazy initialisation is locked.
    std::mutex data_mutex;
    std::shared_ptr<const orv::binned::TrainingData> data;
};

using Box = Boxed<Steps>;

Steps& steps_of(PyObject* self) { return *reinterpret_cast<Box*>(self)->value; }

// The parameters of ORV.fit, then its keyword-only options that do not
// concern the calling thread.
constexpr std::array kStepsOptions{ORV_STEPS_OPTIONS};
constexpr auto kParams = fit_params_then(kStepsOptions);
constexpr Signature kNewSignature{"BoostingSteps", kParams.data(), kParams.size(), 3, kFitParamCount};

constexpr const char* kFitTreesParams[] = {"residual", "epoch", "n_iter", "indices", "seeds", "n_jobs"};
constexpr Signature kFitTreesSignature{"BoostingSteps.fit_trees", kFitTreesParams, 6, 5};

constexpr const char* kFinishParams[] = {"shares"};
constexpr Signature kFinishSignature{"BoostingSteps.finish_epoch", kFinishParams, 1, 1};

// One item of `shares`, bound like an argument list so its parts go through
// the usual converters.
constexpr const char* kShareParams[] = {"indices", "trees"};
constexpr Signature kShareSignature{"BoostingSteps.finish_epoch() share", kShareParams, 2, 2};

// An argument the converter read in place (it holds the array) is kept in
// place for the life of the object when it is also read-only and
// C-contiguous; anything else is copied, so a caller changing its array
// between two steps cannot change the fit.
bool keep_in_place(const ArrayHold& hold) {
    if (!hold.array) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(hold.array.get());
    return PyArray_IS_C_CONTIGUOUS(arr) && !PyArray_ISWRITEABLE(arr);
}

void keep_matrix(Steps& s, MatrixArg arg) {
    if (keep_in_place(arg.hold)) {
        s.x_owner = std::move(arg.hold.array);
        s.x = arg.view;
        return;
    }
    arg.make_row_contiguous();
    if (arg.storage.empty()) arg.storage.assign(arg.view.data, arg.view.data + arg.view.rows * arg.view.cols);
    s.x_storage = std::move(arg.storage);
    s.x = orv::MatrixView::row_major(s.x_storage.data(), arg.view.rows, arg.view.cols);
}

void keep_vector(Steps& s, VectorArg arg) {
    if (keep_in_place(arg.hold)) {
        s.y_owner = std::move(arg.hold.array);
        s.y = arg.view;
        return;
    }
    s.y_storage = arg.take_values();
    s.y = orv::VectorView::of(s.y_storage);
}

PyObject* steps_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return firewall(type, [&]() -> PyObject* {
        BoundArgs a(kNewSignature, args, kwargs);
        MatrixArg x = a.matrix(a.index("x"));
        VectorArg y = a.vector(a.index("y"));
        const orv::forest::FitArguments f = fit_arguments_of(a);
        FitOptions options = fit_options_of(a, state_of(type).orv_type);
        // Events of trees fitted in other processes cannot reach this
        // process's run database.
        if (f.visualdb)
            throw orv::ValueError("a run database (visualdb) cannot be recorded when the boosting steps are driven one by one");
        auto steps = std::make_unique<Steps>();
        steps->params = orv::forest::build_params(f);
        apply_options(options, steps->params);
        steps->finite_x = options.finite_x;
        steps->allow_missing = options.allow_missing;
        keep_matrix(*steps, std::move(x));
        keep_vector(*steps, std::move(y));
        if (options.eval_x) {
            // Copied, so that a caller changing its arrays between steps
            // cannot change the errors.
            MatrixArg& ex = *options.eval_x;
            ex.make_row_contiguous();
            steps->eval_x.assign(ex.view.data, ex.view.data + ex.view.rows * ex.view.cols);
            steps->eval_rows = ex.view.rows;
            steps->eval_cols = ex.view.cols;
            steps->eval_y = options.eval_y->take_values();
            if (options.eval_weight) steps->eval_weight = options.eval_weight->take_values();
            steps->has_eval = true;
        }
        check_init_model_loss(options);
        if (options.init_model) steps->init_stages = std::move(options.init_model->stages);
        if (options.sample_weight) steps->sample_weight = options.sample_weight->take_values();

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        Ref obj = owned(alloc(type, 0));
        reinterpret_cast<Box*>(obj.get())->value = steps.release();
        return obj.release();
    });
}

// Marks a driver step as running while it releases the lock, so a second
// thread cannot enter the same fit meanwhile.
class BusyScope {
public:
    explicit BusyScope(Steps& s) : s_(s) {
        if (s_.busy) throw orv::ValueError("another step of this fit is running");
        s_.busy = true;
    }
    ~BusyScope() { s_.busy = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    Steps& s_;
};

boosting::BoostingRun& run_of(Steps& s) {
    if (!s.run) throw orv::ValueError("the fit has not been started: call start() first");
    return *s.run;
}

std::size_t work_of(const Steps& s) { return s.x.rows * std::max<std::size_t>(s.x.cols, 1); }

PyObject* start(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        if (s.run) throw orv::ValueError("the fit has already been started");
        BusyScope busy(s);
        std::optional<orv::forest::EvalSet> eval;
        if (s.has_eval) {
            eval = orv::forest::EvalSet{orv::MatrixView::row_major(s.eval_x.data(), s.eval_rows, s.eval_cols),
                                        orv::VectorView::of(s.eval_y)};
            if (s.eval_weight) eval->sample_weight = orv::VectorView::of(*s.eval_weight);
        }
        s.run = run_native(work_of(s), [&] {
            const auto w = s.weight_view();
            auto run = boosting::start(
                orv::grid_tensor::check_training_data(s.x, s.y, s.finite_x, s.allow_missing, w ? &*w : nullptr),
                s.params, true, eval);
            boosting::resume(run, std::move(s.init_stages));
            return run;
        });
        return Ref::borrow(Py_None).release();
    });
}

PyObject* plan_epoch(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        BusyScope busy(s);
        boosting::BoostingRun& run = run_of(s);
        if (!boosting::has_next_epoch(run)) return Ref::borrow(Py_None).release();
        if (run.epoch_open) throw orv::ValueError("the planned epoch has not been finished");
        const boosting::EpochPlan plan = boosting::plan_epoch(run);
        std::vector<Ref> items;
        items.push_back(owned(PyLong_FromSize_t(plan.epoch)));
        items.push_back(owned(PyLong_FromUnsignedLongLong(plan.n_iter)));
        items.push_back(new_int_list(plan.seeds));
        return new_tuple(std::move(items)).release();
    });
}

PyObject* residual(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        BusyScope busy(s);
        return new_array(run_of(s).residual).release();
    });
}

// A share of trees travels as a one-stage model whose bag is the share (its
// combined tensor is the first tree, or empty), so the model file's decoder
// and its checks read it back.
Ref encode_trees(std::vector<GridTensor> trees) {
    orv::stage_predictor::StagePredictor stage;
    if (!trees.empty()) stage.primary_grid_tensor = trees.front();
    stage.grid_tensors = std::move(trees);
    orv::forest::ORV carrier;
    carrier.stages.push_back(std::move(stage));
    return new_bytes(orv::forest::model_file::to_bytes(carrier));
}

std::vector<GridTensor> decode_trees(PyObject* data) {
    orv::forest::ORV carrier = model_from_buffer(data, "BoostingSteps.finish_epoch() share");
    if (carrier.stages.size() != 1)
        throw orv::ValueError("a share of fitted trees holds one stage, found " + std::to_string(carrier.stages.size()));
    return std::move(carrier.stages.front().grid_tensors);
}

PyObject* fit_trees(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        BoundArgs a(kFitTreesSignature, args, kwargs);
        VectorArg residual = a.vector(0);
        const std::uint64_t epoch = a.count(1);
        const std::uint64_t n_iter = a.count(2);
        const std::vector<std::uint64_t> indices = a.index_list(3);
        const std::vector<std::uint64_t> seeds = a.index_list(4);
        const int n_jobs = n_jobs_of(a, a.index("n_jobs"));
        if (residual.view.size != s.x.rows)
            throw orv::ValueError("residual has " + std::to_string(residual.view.size) + " values, the data has " +
                                  std::to_string(s.x.rows) + " rows");
        if (indices.size() != seeds.size())
            throw orv::ValueError("indices and seeds differ in length (" + std::to_string(indices.size()) + " and " +
                                  std::to_string(seeds.size()) + ")");
        if (n_iter < 1) throw orv::ValueError("n_iter must be at least 1");
        std::vector<orv::stage_predictor::fitter::TreeJob> jobs(indices.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = {indices[i], seeds[i]};

        NativeCall call(n_jobs);
        std::vector<GridTensor> trees = call.run([&] {
            // This process may never have started a fit: its console lines
            // follow the fit's verbosity, and it records no events.
            orv::logging::install_simple_logger();
            orv::logging::set_max_level(orv::logging::parse_level_filter(s.params.log_level));
            orv::run_database::FitEventSlot no_events;
            std::shared_ptr<const orv::binned::TrainingData> data;
            {
                std::lock_guard<std::mutex> lock(s.data_mutex);
                if (!s.data) {
                    const auto w = s.weight_view();
                    const auto checked = orv::grid_tensor::check_training_data(s.x, s.y, s.finite_x, s.allow_missing,
                                                                               w ? &*w : nullptr);
                    s.data = orv::binned::TrainingData::build(s.x, s.params.sp_params.tg_params,
                                                              checked.sample_weight());
                }
                data = s.data;
            }
            residual.make_contiguous();
            return boosting::fit_trees(s.x, residual.view, s.params, static_cast<std::size_t>(epoch), n_iter, jobs,
                                       data);
        });
        return encode_trees(std::move(trees)).release();
    });
}

// shares: a sequence of (indices, bytes) pairs, the trees of each share in
// the order of its indices; together they hold every tree of the epoch once.
PyObject* finish_epoch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        BoundArgs a(kFinishSignature, args, kwargs);
        BusyScope busy(s);
        boosting::BoostingRun& run = run_of(s);
        if (!run.epoch_open) throw orv::ValueError("no epoch is planned: call plan_epoch() first");
        const std::size_t n_trees = static_cast<std::size_t>(run.sp.n_trees);
        std::vector<std::optional<GridTensor>> slots(n_trees);

        PyObject* shares = a.object(0);
        const auto add_share = [&](Py_ssize_t, Ref share) {
            if (!PyTuple_Check(share.get()) || PyTuple_Size(share.get()) != 2) {
                PyErr_SetString(PyExc_TypeError, "each share must be a tuple (indices, bytes)");
                throw PythonError{};
            }
            BoundArgs pair(kShareSignature, share.get(), nullptr);
            const std::vector<std::uint64_t> indices = pair.index_list(0);
            std::vector<GridTensor> trees = decode_trees(pair.object(1));
            if (trees.size() != indices.size())
                throw orv::ValueError("a share lists " + std::to_string(indices.size()) + " trees but holds " +
                                      std::to_string(trees.size()));
            for (std::size_t i = 0; i < indices.size(); ++i) {
                if (indices[i] >= n_trees)
                    throw orv::ValueError("tree index " + std::to_string(indices[i]) + " is out of range for " +
                                          std::to_string(n_trees) + " trees");
                if (slots[indices[i]])
                    throw orv::ValueError("tree " + std::to_string(indices[i]) + " is in more than one share");
                slots[indices[i]] = std::move(trees[i]);
            }
        };
        if (PyBytes_Check(shares) || !for_each_item(shares, add_share)) {
            PyErr_SetString(PyExc_TypeError, "BoostingSteps.finish_epoch() argument 'shares' must be a sequence");
            throw PythonError{};
        }
        std::vector<GridTensor> bag;
        bag.reserve(n_trees);
        for (std::size_t t = 0; t < n_trees; ++t) {
            if (!slots[t]) throw orv::ValueError("tree " + std::to_string(t) + " of the epoch is missing");
            bag.push_back(std::move(*slots[t]));
        }
        const double err = run_native(work_of(s), [&] {
            orv::run_database::FitEventSlot no_events;
            return boosting::finish_epoch(run, std::move(bag));
        });
        return new_float(err).release();
    });
}

PyObject* model(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        BusyScope busy(s);
        return new_orv(state_of(self), orv::forest::ORV{run_of(s).stages}).release();
    });
}

PyObject* eval_error(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        BusyScope busy(s);
        return new_optional_float(run_of(s).eval_error).release();
    });
}

PyObject* result(PyObject* self, PyObject*) {
    return firewall(Py_TYPE(self), [&]() -> PyObject* {
        Steps& s = steps_of(self);
        BusyScope busy(s);
        return new_fit_result(state_of(self), boosting::result_of(run_of(s))).release();
    });
}

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

PyMethodDef methods[] = {
    {"start", start, METH_NOARGS,
     "start($self)\n--\n\nValidate the data, log the fit's header, seed its generator and continue from\n"
     "init_model's stages."},
    {"plan_epoch", plan_epoch, METH_NOARGS,
     "plan_epoch($self)\n--\n\nOpen the next epoch: (epoch, n_iter, seeds), or None after the last one."},
    {"residual", residual, METH_NOARGS,
     "residual($self)\n--\n\nThe current residuals (a new array): the target of the planned epoch's trees."},
    {"fit_trees", as_cfunction(fit_trees), METH_VARARGS | METH_KEYWORDS,
     "fit_trees($self, residual, epoch, n_iter, indices, seeds, n_jobs=None)\n--\n\n"
     "Fit the trees (indices[i], seeds[i]) of an epoch on residual; their encoding, in the order given."},
    {"finish_epoch", as_cfunction(finish_epoch), METH_VARARGS | METH_KEYWORDS,
     "finish_epoch($self, shares)\n--\n\n"
     "End the planned epoch with its trees, given as (indices, bytes) pairs from fit_trees covering every\n"
     "tree once: aggregate, project, update the residuals. Returns the training mean squared error."},
    {"model", model, METH_NOARGS, "model($self)\n--\n\nAn ORV of the stages fitted so far."},
    {"result", result, METH_NOARGS, "result($self)\n--\n\nThe FitResult of the fit so far."},
    {"eval_error", eval_error, METH_NOARGS,
     "eval_error($self)\n--\n\nThe mean squared error on eval_set after the last finished epoch (ORV.fit's\n"
     "eval_error), or None without an evaluation set or before the first epoch."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(boosting_steps_doc())},
    {Py_tp_new, reinterpret_cast<void*>(steps_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Steps>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec boosting_steps_spec = {
    "orv_py._orv_py.BoostingSteps",
    sizeof(Box),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace orv_py
