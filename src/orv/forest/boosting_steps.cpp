#include "orv/forest/boosting_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/format.hpp"
#include "orv/common/memory.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/forest/fitter.hpp"
#include "orv/forest/grid_snapshot.hpp"
#include "orv/forest/sampled_projection.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/run_database/send.hpp"

namespace orv::forest::boosting {

namespace {

constexpr const char* kTarget = "orv::forest::fitter";

// Rounds half away from zero and saturates into the unsigned 64-bit range.
std::uint64_t round_saturating(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// The finished model holds every epoch's bag of n_trees grid tensors plus its
// combined tensor, and each tensor at least its five per-feature lists with
// one value per feature; the last stage's aggregation also copies its bag onto
// the union grid and, with a similarity threshold, holds an n_trees x n_trees
// distance matrix and the list of pairs. Refusing a fit whose smallest possible
// footprint exceeds the memory this process can obtain at all ends it before
// any work, instead of after minutes with the machine's memory exhausted.
void check_model_memory(const ORVBoostedParams& params, std::size_t n, std::size_t p) {
    using memory::checked_add;
    using memory::checked_mul;
    const std::uint64_t epochs = params.epochs;
    const std::uint64_t n_trees = params.sp_params.n_trees;
    const std::uint64_t per_tensor = sizeof(grid_tensor::GridTensor) + 5 * sizeof(std::vector<double>) * p +
                                     4 * sizeof(double) * p + sizeof(std::uint64_t);
    // Saturating at "not representable" keeps every step below checked.
    auto add = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
        return a && b ? checked_add(*a, *b) : std::nullopt;
    };
    auto mul = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
        return a && b ? checked_mul(*a, *b) : std::nullopt;
    };
    const auto tensors = epochs == 0 ? std::optional<std::uint64_t>(0)
                                     : add(mul(epochs, checked_add(n_trees, 1)), n_trees);  // + the union copy
    std::optional<std::uint64_t> bytes = add(mul(tensors, per_tensor), checked_mul(2 * epochs * n, sizeof(double)));
    const bool distances = !(1.0 - params.sp_params.similarity_threshold >= 1.0);
    if (epochs > 0 && n_trees > 1 && distances) {
        const auto matrix = checked_mul(n_trees, n_trees);
        const auto pairs = checked_mul(n_trees, n_trees - 1);  // twice the pair count
        bytes = add(bytes, add(mul(matrix, sizeof(double)), mul(pairs, sizeof(std::pair<std::size_t, std::size_t>) / 2)));
    }
    if (!bytes || n_trees > std::numeric_limits<std::size_t>::max() / sizeof(grid_tensor::GridTensor))
        throw ValueError("n_trees=" + std::to_string(n_trees) + " with epochs=" + std::to_string(epochs) +
                         " asks for more grid tensors than can be represented");
    const auto cap = memory::obtainable_bytes();
    if (cap && *bytes > *cap)
        throw OutOfMemory("fitting " + std::to_string(epochs) + " epochs of n_trees=" + std::to_string(n_trees) +
                          " grid tensors on " + std::to_string(p) + " features needs at least " +
                          memory::gib_text(*bytes) + " of memory, more than the " + memory::gib_text(*cap) +
                          " this process can obtain");
}

// The columns of the design the sampled projection has not seen yet, then its weights.
std::optional<std::vector<double>> add_and_solve_sampled(BoostingRun& run, const MatrixView& design) {
    const std::size_t seen = run.sampled->cols();
    run.sampled->add_columns(run.design_values.data() + seen * run.x.rows, design.cols - seen);
    return run.sampled->solve();
}

// The rows the exact weighted projection counts in its rank tolerance.
std::size_t tolerance_rows(const BoostingRun& run) {
    return weighted_tolerance_rows(grid_tensor::weight_total(run.weights->size(), run.weights->data()));
}

// Adds the design's columns the growing factorization has not seen yet. In a
// weighted fit it factors the rows scaled by sqrt(w_i) (see solve_weighted).
void grow_factorization(BoostingRun& run, const MatrixView& design) {
    const std::size_t first = run.growing->cols();
    if (!run.weights) {
        // The design holds the epoch's own two columns only.
        run.growing->add_columns(run.design_values.data(), design.cols - first);
        return;
    }
    const std::size_t n = design.rows;
    const std::vector<double>& s = run.sqrt_weights;
    std::vector<double> scaled((design.cols - first) * n);
    for (std::size_t c = first; c < design.cols; ++c)
        for (std::size_t i = 0; i < n; ++i) scaled[(c - first) * n + i] = design(i, c) * s[i];
    run.growing->add_columns(scaled.data(), design.cols - first);
}

// Weighted least squares: min sum w_i (y_i - a_i . c)^2 is the ordinary
// problem on rows scaled by sqrt(w_i); a row of weight 0 drops out. (A growing
// factorization is solved by project() instead.)
std::optional<std::vector<double>> solve_weighted(BoostingRun& run, const MatrixView& design) {
    const std::size_t n = design.rows;
    const std::vector<double>& s = run.sqrt_weights;
    // Rows of weight 0 are left out, and the rank tolerance counts rows by
    // their weight sum (rounded up), as if each row were repeated.
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += s[i] > 0.0;
    Matrix a(m, design.cols);
    std::vector<double> b(m);
    for (std::size_t i = 0, r = 0; i < n; ++i) {
        if (!(s[i] > 0.0)) continue;
        for (std::size_t c = 0; c < design.cols; ++c) a(r, c) = design(i, c) * s[i];
        b[r++] = run.y[i] * s[i];
    }
    return solve_least_squares(a.view(), VectorView::of(b), tolerance_rows(run));
}

// The projection is serial and so is handing the freed pages back: they run
// side by side on two of the fit's threads. Neither touches the other's data,
// so the weights are the same as when they run one after the other.
// A tall design grows its factorization by the epoch's two columns; a small
// one is solved whole.
std::optional<std::vector<double>> project(BoostingRun& run, const MatrixView& design, bool return_pages) {
    auto solve = [&] {
        if (run.sampled) return add_and_solve_sampled(run, design);
        if (run.growing) {
            grow_factorization(run, design);
            return run.growing->solve();
        }
        return run.weights ? solve_weighted(run, design) : solve_least_squares(design, run.y);
    };
    if (!return_pages) return solve();
    std::optional<std::vector<double>> w;
    common::parallel_for(2, [&](std::size_t part) {
        if (part == 0) w = solve();
        else stage_predictor::fitter::return_freed_pages();
    });
    return w;
}

// Every error, gain and projection of the fit is a sum of squares of target
// units: a y whose own sum of squares overflows gives NaN splits and an
// overflowing model, so it is refused instead of fitted.
void check_target_magnitude(const VectorView& y) {
    double sum = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) {
        sum += y[i] * y[i];
        peak = std::max(peak, std::abs(y[i]));
    }
    if (!std::isfinite(sum))
        throw ValueError("y is too large to fit: the sum of its squares overflows (largest |y| is " +
                         format::debug(peak) + "); divide y by a constant");
}

// A pass of a few operations per row over all rows: in blocks large enough
// that handing them out costs little next to reading them. Each row is
// written by itself, so any thread count gives the same values.
template <class Row>
void for_long_rows(std::size_t n, const Row& row) {
    common::for_blocks(n, 16384, row, common::rows_worth_parallel(n, 2));
}

// Columns 2e and 2e+1 of the design: f+ and -f-. A growing factorization keeps
// what it needs of the earlier columns, so the design then holds this epoch's
// two columns only (not in a weighted fit: its factorization is of the scaled
// rows, and its residuals are formed from the unscaled columns). Returns the
// design so far.
MatrixView write_design_columns(BoostingRun& run, std::size_t e, const std::vector<double>& f_plus,
                                const std::vector<double>& f_minus) {
    const std::size_t n = run.x.rows;
    std::vector<double>& design_values = run.design_values;
    const std::size_t first = run.growing && !run.weights ? 2 * e : 0;
    design_values.resize((2 * e + 2 - first) * n);
    double* plus = &design_values[(2 * e - first) * n];
    double* minus = plus + n;
    for_long_rows(n, [&](std::size_t i) {
        plus[i] = f_plus[i];
        minus[i] = -f_minus[i];
    });
    return MatrixView{design_values.data(), n, 2 * e + 2, 1, static_cast<std::ptrdiff_t>(n)};
}

// residual := y - design w after a projection; without w, y minus the newest
// stage's unscaled prediction (its f+ and f-).
void update_residual(BoostingRun& run, const MatrixView& design, const std::optional<std::vector<double>>& w,
                     const std::vector<double>& f_plus, const std::vector<double>& f_minus) {
    const std::size_t n = run.x.rows;
    const VectorView& y = run.y;
    std::vector<double>& residual = run.residual;
    if (!w) {
        for_long_rows(n, [&](std::size_t i) { residual[i] = y[i] - (f_plus[i] - f_minus[i]); });
        return;
    }
    // Weights all 1 scale nothing: the factorization's fitted values are then
    // the unweighted fit's, bit for bit.
    if (run.growing && (!run.weights || run.unit_weights)) {
        const std::vector<double> fitted = run.growing->fitted(*w);
        for_long_rows(n, [&](std::size_t i) { residual[i] = y[i] - fitted[i]; });
        return;
    }
    // Column by column within blocks of rows keeps each row's sum in column
    // order while reading the stored columns contiguously; the blocks are
    // independent, so any thread count gives the same sums.
    const std::size_t k = design.cols;
    const std::vector<double>& design_values = run.design_values;
    constexpr std::size_t kBlock = 4096;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    common::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
        double projected[kBlock] = {};
        for (std::size_t c = 0; c < k; ++c) {
            const double* column = &design_values[c * n];
            for (std::size_t i = begin; i < end; ++i) projected[i - begin] += column[i] * (*w)[c];
        }
        for (std::size_t i = begin; i < end; ++i) residual[i] = y[i] - projected[i - begin];
    }, common::rows_worth_parallel(n, k));
}

void set_weights(std::vector<stage_predictor::StagePredictor>& stages, const std::vector<double>& w) {
    for (std::size_t s = 0; s < stages.size(); ++s) {
        stages[s].scaling_plus = w[2 * s];
        stages[s].scaling_minus = w[2 * s + 1];
    }
}

// The unscaled components of the newest stage on the evaluation rows.
void add_eval_components(BoostingRun& run, const stage_predictor::StagePredictor& stage) {
    const EvalSet& ev = *run.eval;
    const std::size_t m = ev.x.rows;
    const stage_predictor::PreparedStage prepared(stage.primary_grid_tensor, ev.x.cols);
    double* f_plus = run.eval_f_plus.emplace_back(m).data();
    double* f_minus = run.eval_f_minus.emplace_back(m).data();
    common::for_rows(m, ev.x.cols, [&](std::size_t i) { prepared.unscaled_row(ev.x, i, f_plus[i], f_minus[i]); });
}

// Pairwise summation in NumPy's order (its add.reduce of a contiguous float64
// array: blocks of at most 128 values summed in eight interleaved lanes,
// halves split at a multiple of 8), so that the evaluation error is the value
// np.mean((y - model.predict(x)) ** 2) gives, and as accurate on many rows.
double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += a[i];
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += a[i];
        return s;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// The mean squared error of the model's prediction on the evaluation rows from
// the kept components: each row adds predict_row's term of every stage in
// stage order (ORV::predict's sum), and the squared errors are added
// pairwise (pairwise_sum). With weights it is np.average's weighted mean: the
// sum of the weighted squares over the sum of the weights, both pairwise.
double eval_error(const BoostingRun& run) {
    const EvalSet& ev = *run.eval;
    const std::size_t m = ev.x.rows;
    const std::size_t stages = run.stages.size();
    std::vector<double> prediction(m, 0.0);
    constexpr std::size_t kBlock = 4096;
    const std::size_t blocks = (m + kBlock - 1) / kBlock;
    common::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t begin = b * kBlock, end = std::min(m, begin + kBlock);
        for (std::size_t k = 0; k < stages; ++k) {
            const double w_plus = run.stages[k].weight_plus(), w_minus = run.stages[k].weight_minus();
            const double* f_plus = run.eval_f_plus[k].data();
            const double* f_minus = run.eval_f_minus[k].data();
            for (std::size_t i = begin; i < end; ++i) prediction[i] += w_plus * f_plus[i] + w_minus * (-f_minus[i]);
        }
    }, common::rows_worth_parallel(m, stages));
    for (std::size_t i = 0; i < m; ++i) {
        const double d = ev.y[i] - prediction[i];
        prediction[i] = d * d;
    }
    if (const auto& w = run.eval_weight) {
        for (std::size_t i = 0; i < m; ++i) prediction[i] *= (*w)[i];
        return pairwise_sum(prediction.data(), m) / pairwise_sum(w->data(), m);
    }
    return (0.0 + pairwise_sum(prediction.data(), m)) / static_cast<double>(m);
}

// Returns the checked copy of the set's weights (null without).
std::shared_ptr<const std::vector<double>> validate_eval_set(const EvalSet& ev, std::size_t cols,
                                                             bool allow_missing) {
    if (ev.x.rows != ev.y.size)
        throw ValueError("eval_set's x and y must have the same number of rows, got " + std::to_string(ev.x.rows) +
                         " and " + std::to_string(ev.y.size));
    if (ev.x.rows == 0) throw ValueError("eval_set's x must contain at least one row");
    if (ev.x.cols != cols)
        throw ValueError("eval_set's x has " + std::to_string(ev.x.cols) + " columns, the training x has " +
                         std::to_string(cols));
    for (std::size_t i = 0; i < ev.x.rows; ++i)
        for (std::size_t j = 0; j < ev.x.cols; ++j)
            if (std::isnan(ev.x(i, j)) && !allow_missing)
                throw ValueError("eval_set's x contains NaN (first at row " + std::to_string(i) + ", column " +
                                 std::to_string(j) + ")");
    for (std::size_t i = 0; i < ev.y.size; ++i)
        if (!std::isfinite(ev.y[i]))
            throw ValueError("eval_set's y contains a NaN or infinite value (first at index " + std::to_string(i) +
                             ")");
    if (!ev.sample_weight) return nullptr;
    return grid_tensor::check_sample_weight(*ev.sample_weight, ev.x.rows, "eval_set's sample_weight",
                                            "eval_set's x");
}

// plan_epoch's changes to the run for epoch e, without its log line.
std::vector<std::uint64_t> advance_plan(BoostingRun& run, std::size_t e) {
    if (e >= 1)
        run.sp.tg_params.n_iter =
            std::max<std::uint64_t>(1, round_saturating(static_cast<double>(run.sp.tg_params.n_iter) * run.params.decay));
    return stage_predictor::fitter::draw_tree_seeds(run.rng, run.sp.n_trees);
}

}  // namespace

BoostingRun start(const grid_tensor::CheckedData& data, const ORVBoostedParams& params, bool may_stop_early,
                  std::optional<EvalSet> eval) {
    const MatrixView& x = data.x();
    const VectorView& y = data.y();
    const auto& weights = data.sample_weight();
    check_target_magnitude(y);
    std::shared_ptr<const std::vector<double>> eval_weight;
    if (eval) eval_weight = validate_eval_set(*eval, x.cols, params.sp_params.tg_params.allow_missing);
    // SQLite would open a private temporary database for an empty name: the
    // run would be recorded nowhere anyone can read it.
    if (params.visualdb_path && params.visualdb_path->empty())
        throw ValueError("visualdb must be the path of a database file, not an empty string");
    // The design matrix holds n x 2*epochs values; a size that does not even fit
    // in memory's address range would otherwise wrap around.
    if (params.epochs > std::numeric_limits<std::size_t>::max() / 2 / x.rows)
        throw ValueError("epochs=" + std::to_string(params.epochs) + " is too large for " +
                         std::to_string(x.rows) + " rows");
    check_model_memory(params, x.rows, x.cols);
    logging::install_simple_logger();
    logging::set_max_level(logging::parse_level_filter(params.log_level));
    ORV_INFO(kTarget, "Fitting boosted model with hyperparameters: " + debug_text(params));

    BoostingRun run;
    run.x = x;
    run.y = y;
    run.params = params;
    run.sp = params.sp_params;
    run.rng = random::ChaCha12Rng::seed_from_u64(params.seed);
    run.eval = eval;
    run.eval_weight = std::move(eval_weight);
    run.residual.resize(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) run.residual[i] = y[i];
    run.weights = weights;
    std::vector<double> scaled_y;
    if (weights) {
        run.unit_weights = std::all_of(weights->begin(), weights->end(), [](double v) { return v == 1.0; });
        run.sqrt_weights.resize(x.rows);
        scaled_y.resize(x.rows);
        for (std::size_t i = 0; i < x.rows; ++i) {
            run.sqrt_weights[i] = std::sqrt((*weights)[i]);
            scaled_y[i] = y[i] * run.sqrt_weights[i];
        }
    }
    // Without an early stop every epoch runs, so the design is allocated once
    // (a weighted fit keeps every column: its residuals are formed from them).
    if (params.projection_rows && x.rows > *params.projection_rows) {
        run.sampled.emplace(y, *params.projection_rows, params.seed, weights ? weights->data() : nullptr);
        // Every column is kept for the residuals; reserved whole so that it never reallocates.
        run.design_values.reserve(2 * static_cast<std::size_t>(params.epochs) * x.rows);
    } else {
        if (x.rows >= kGrowingProjectionRows) {
            run.growing.emplace(weights ? VectorView::of(scaled_y) : y);
            if (weights) run.growing->set_tolerance_rows(tolerance_rows(run));
        }
        if ((!run.growing || weights) && !may_stop_early)
            run.design_values.reserve(2 * static_cast<std::size_t>(params.epochs) * x.rows);
    }
    return run;
}

namespace {

void check_resumable(const BoostingRun& run, const std::vector<stage_predictor::StagePredictor>& stages) {
    if (run.next_epoch != 0 || run.epoch_open) throw InternalError("a fit can only resume before its first epoch");
    if (stages.size() > run.params.epochs)
        throw ValueError("init_model has " + std::to_string(stages.size()) + " stages, more than epochs=" +
                         std::to_string(run.params.epochs));
    const MatrixView& x = run.x;
    for (std::size_t s = 0; s < stages.size(); ++s)
        if (stages[s].primary_grid_tensor.n_features() != x.cols)
            throw ValueError("init_model's stage " + std::to_string(s) + " has " +
                             std::to_string(stages[s].primary_grid_tensor.n_features()) +
                             " features, the data has " + std::to_string(x.cols));
}

}  // namespace

void replay_plans(BoostingRun& run, const std::vector<stage_predictor::StagePredictor>& stages) {
    check_resumable(run, stages);
    for (std::size_t e = 0; e < stages.size(); ++e) advance_plan(run, e);
    run.next_epoch = stages.size();
}

void resume(BoostingRun& run, std::vector<stage_predictor::StagePredictor> stages) {
    check_resumable(run, stages);
    const MatrixView& x = run.x;
    if (stages.empty()) return;
    common::throw_if_cancelled();
    ORV_INFO(kTarget, "Continuing from " + std::to_string(stages.size()) + " fitted stages");
    // Each epoch as the earlier fit ended it: its draws, its design columns
    // (and factorization), its components on the evaluation rows.
    std::vector<double> f_plus, f_minus;
    MatrixView design;
    for (std::size_t e = 0; e < stages.size(); ++e) {
        advance_plan(run, e);
        std::tie(f_plus, f_minus) = stage_predictor::extract_two_tensor_predictions_unscaled(
            stages[e].primary_grid_tensor, x);
        design = write_design_columns(run, e, f_plus, f_minus);
        if (run.growing) grow_factorization(run, design);
        if (run.sampled) run.sampled->add_columns(run.design_values.data() + 2 * e * x.rows, 2);
        if (run.eval) add_eval_components(run, stages[e]);
    }
    // The last epoch's projection, as that epoch made it.
    const auto w = run.sampled   ? add_and_solve_sampled(run, design)
                   : run.growing ? run.growing->solve()
                   : run.weights ? solve_weighted(run, design)
                                 : solve_least_squares(design, run.y);
    if (w) set_weights(stages, *w);
    update_residual(run, design, w, f_plus, f_minus);
    run.stages = std::move(stages);
    run.next_epoch = run.stages.size();
    if (run.eval) run.eval_error = eval_error(run);
}

bool has_next_epoch(const BoostingRun& run) { return run.next_epoch < run.params.epochs; }

EpochPlan plan_epoch(BoostingRun& run) {
    if (run.epoch_open) throw InternalError("an epoch was planned before the previous one was finished");
    if (!has_next_epoch(run)) throw InternalError("no epoch left to plan");
    common::throw_if_cancelled();
    const std::size_t e = run.next_epoch;
    return common::with_epoch(e, [&] {
        ORV_INFO(kTarget, "Fitting epoch " + std::to_string(e));
        EpochPlan plan;
        plan.epoch = e;
        plan.seeds = advance_plan(run, e);
        plan.n_iter = run.sp.tg_params.n_iter;
        run.epoch_open = true;
        return plan;
    });
}

std::vector<stage_predictor::fitter::TreeJob> all_trees(const EpochPlan& plan) {
    std::vector<stage_predictor::fitter::TreeJob> jobs(plan.seeds.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = {i, plan.seeds[i]};
    return jobs;
}

std::vector<grid_tensor::GridTensor> fit_trees(const MatrixView& x, const VectorView& residual,
                                               const ORVBoostedParams& params, std::size_t epoch,
                                               std::uint64_t n_iter,
                                               const std::vector<stage_predictor::fitter::TreeJob>& jobs,
                                               std::shared_ptr<const binned::TrainingData> data,
                                               bool return_pages) {
    grid_tensor::GridTensorParams tg = params.sp_params.tg_params;
    tg.n_iter = n_iter;
    return common::with_epoch(
        epoch, [&] {
            return stage_predictor::fitter::fit_trees(x, residual, tg, jobs, std::move(data), return_pages,
                                                      params.sp_params.max_samples);
        });
}

double finish_epoch(BoostingRun& run, std::vector<grid_tensor::GridTensor> bag, bool return_pages,
                    const std::shared_ptr<const binned::TrainingData>& data) {
    if (!run.epoch_open) throw InternalError("an epoch was finished without being planned");
    if (bag.size() != run.sp.n_trees)
        throw ValueError("the epoch needs " + std::to_string(run.sp.n_trees) + " fitted trees, got " +
                         std::to_string(bag.size()));
    for (std::size_t t = 0; t < bag.size(); ++t)
        if (bag[t].splits.size() != run.x.cols)
            throw ValueError("fitted tree " + std::to_string(t) + " has " + std::to_string(bag[t].splits.size()) +
                             " features, the data has " + std::to_string(run.x.cols));
    common::throw_if_cancelled();
    const MatrixView& x = run.x;
    const std::size_t n = x.rows;
    const std::size_t e = run.next_epoch;
    const double err = common::with_epoch(e, [&] {
        stage_predictor::fitter::UnscaledPredictions unscaled;
        auto fitted =
            stage_predictor::fitter::aggregate_stage(std::move(bag), x, VectorView::of(run.residual), run.sp, &unscaled,
                                                     data, run.weights ? run.weights->data() : nullptr);
        stage_predictor::StagePredictor stage = std::move(fitted.second);

        auto& [f_plus, f_minus] = unscaled;
        const double* sw = run.weights ? run.weights->data() : nullptr;
        double e_plus = 0.0, e_minus = 0.0;
        if (!sw) {
            for (std::size_t i = 0; i < n; ++i) {
                e_plus += f_plus[i] * f_plus[i];
                e_minus += f_minus[i] * f_minus[i];
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                e_plus += sw[i] * f_plus[i] * f_plus[i];
                e_minus += sw[i] * f_minus[i] * f_minus[i];
            }
        }
        const double total_weight = grid_tensor::weight_total(n, sw);
        e_plus /= total_weight;
        e_minus /= total_weight;
        stage.energy = e_plus + e_minus;
        ORV_INFO(kTarget, "Energy of epoch " + std::to_string(e) + ": f+=" + format::fixed(e_plus, 6) +
                              ", f-=" + format::fixed(e_minus, 6) + ", total=" + format::fixed(e_plus + e_minus, 6));

        const MatrixView design = write_design_columns(run, e, f_plus, f_minus);
        const auto w = project(run, design, return_pages);
        std::vector<stage_predictor::StagePredictor>& stages = run.stages;
        if (w) {
            ORV_INFO(kTarget, "New projected weights (two-tensor mode): " + format::debug_array(*w));
            set_weights(stages, *w);
            stage.scaling_plus = (*w)[2 * e];
            stage.scaling_minus = (*w)[2 * e + 1];
        } else {
            ORV_WARN(kTarget, "OLS solve failed for OrthogonalGreedy, falling back to unscaled predictions");
        }
        update_residual(run, design, w, f_plus, f_minus);
        const double mse = grid_tensor::weighted_square_sum(run.residual, sw) / total_weight;

        // Only a fit with a run database has a sender in its slot; without
        // one the snapshot (grid document, per-sample vectors) is not built.
        if (run_database::is_logging_enabled()) {
            for (std::size_t s = 0; s < e; ++s)
                if (stages[s].scaling_plus)
                    run_database::send_message(run_database::EpochScalingMsg{s, *stages[s].scaling_plus, e});
            if (stage.scaling_plus) run_database::send_message(run_database::EpochScalingMsg{e, *stage.scaling_plus, e});
            log_combined_grid_snapshot(stage, e, std::move(f_plus), std::move(f_minus));
        }
        ORV_INFO(kTarget, "Epoch " + std::to_string(e) + ", error: " + format::debug(mse));
        stages.push_back(std::move(stage));
        if (run.eval) {
            add_eval_components(run, stages.back());
            run.eval_error = eval_error(run);
            ORV_INFO(kTarget, "Epoch " + std::to_string(e) + ", eval error: " + format::debug(*run.eval_error));
            // A NaN would violate the column's NOT NULL and lose the whole flush.
            if (!std::isnan(*run.eval_error)) run_database::log_grid_error_combined(true, *run.eval_error);
        }
        return mse;
    });
    run.epoch_open = false;
    ++run.next_epoch;
    return err;
}

grid_tensor::FitResult result_of(const BoostingRun& run) {
    const std::size_t n = run.x.rows;
    grid_tensor::FitResult result;
    const double* sw = run.weights ? run.weights->data() : nullptr;
    result.error = grid_tensor::weighted_square_sum(run.residual, sw) / grid_tensor::weight_total(n, sw);
    result.y_hat.resize(n);
    for (std::size_t i = 0; i < n; ++i) result.y_hat[i] = run.y[i] - run.residual[i];
    result.residuals = run.residual;
    return result;
}

}  // namespace orv::forest::boosting
