#include "orv/stage_predictor/fitter.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/format.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/binned/data.hpp"
#include "orv/binned/tree.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/run_database/send.hpp"
#include "orv/stage_predictor/aggregate_bagged.hpp"

namespace orv::stage_predictor::fitter {

namespace {
constexpr const char* kTarget = "orv::stage_predictor::fitter";

// Keys the sample's generator apart from the tree's own, which the same seed drives.
constexpr std::uint64_t kSampleStream = 0x9e3779b97f4a7c15ull;

// One tree on a sample of the rows.
std::pair<grid_tensor::FitResult, grid_tensor::GridTensor> fit_on_sample(
    const MatrixView& x, const VectorView& y, const grid_tensor::GridTensorParams& params, random::ChaCha12Rng& rng,
    const binned::TrainingData& data, const std::vector<std::uint32_t>& rows, bool with_result) {
    const std::size_t n = rows.size(), p = x.cols;
    std::vector<double> ys(n), ws;
    for (std::size_t k = 0; k < n; ++k) ys[k] = y[rows[k]];
    const double* all_weights = data.sample_weight();
    if (all_weights) {
        ws.resize(n);
        for (std::size_t k = 0; k < n; ++k) ws[k] = all_weights[rows[k]];
    }
    const double* weights = all_weights ? ws.data() : nullptr;
    // The row counts of the sample, when they are not its weights.
    std::optional<const double*> counted = data.count_weight();
    std::vector<double> cs;
    if (counted && *counted) {
        cs.resize(n);
        for (std::size_t k = 0; k < n; ++k) cs[k] = (*counted)[rows[k]];
        counted = cs.data();
    }
    if (!binned::applies(params)) {
        Matrix xs(n, p);
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t j = 0; j < p; ++j) xs(k, j) = x(rows[k], j);
        return grid_tensor::fit_prepared(grid_tensor::prepare_fit(xs.view(), VectorView::of(ys), params, nullptr, true,
                                                                  weights, counted),
                                         params, rng, with_result);
    }
    const auto full = data.bins_for(params);
    const auto sample = binned::sample(*full, rows);
    // A binned tree reads its rows' bin codes, never their values: x gives it
    // the sample's shape only, so the sampled rows of x are not copied (a
    // megabyte-sized gather per tree on wide data).
    const MatrixView shape{x.data, n, p, x.row_stride, x.col_stride};
    return binned::fit(shape, VectorView::of(ys), params, rng, *sample, weights, with_result, counted);
}

// A tree's own training error is only read by its debug line and the run
// database; without either its prediction of the rows is left out.
bool tree_error_wanted() {
    return logging::enabled(logging::Level::Debug) || run_database::is_logging_enabled();
}

void log_stage_error(double error, const StagePredictor& stage) {
    ORV_INFO(kTarget, "Combined tree grid error: " + format::debug(error) + ", lambda+: " +
                          format::debug(stage.primary_grid_tensor.lambda_plus) + ", lambda-: " +
                          format::debug(stage.primary_grid_tensor.lambda_minus));
    run_database::log_grid_error_combined(false, error);
}
}  // namespace

std::vector<std::uint32_t> sample_rows(std::uint64_t seed, std::size_t n, std::uint64_t count) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(count, n));
    std::vector<std::uint32_t> rows;
    rows.reserve(k);
    if (k == n) {
        for (std::size_t i = 0; i < n; ++i) rows.push_back(static_cast<std::uint32_t>(i));
        return rows;
    }
    // Floyd's algorithm: k draws whatever n is, every k-set equally likely;
    // the chosen rows are marked in a bitmap and read back in ascending order.
    auto rng = random::ChaCha12Rng::seed_from_u64(seed ^ kSampleStream);
    std::vector<std::uint64_t> chosen((n + 63) / 64, 0);
    auto take = [&](std::size_t r) {
        std::uint64_t& word = chosen[r / 64];
        const std::uint64_t bit = std::uint64_t{1} << (r % 64);
        const bool had = (word & bit) != 0;
        word |= bit;
        return !had;
    };
    for (std::size_t j = n - k; j < n; ++j) {
        // A uniform integer in [0, j] by the high half of a 128-bit product
        // (bias below 2^-32 for any row count this fit can hold).
        const auto t = static_cast<std::size_t>((static_cast<unsigned __int128>(rng.next_u64()) * (j + 1)) >> 64);
        if (!take(t)) take(j);
    }
    for (std::size_t w = 0; w < chosen.size(); ++w)
        for (std::uint64_t bits = chosen[w]; bits != 0; bits &= bits - 1)
            rows.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
    return rows;
}

std::pair<grid_tensor::FitResult, StagePredictor> fit_ensemble(const MatrixView& x, const VectorView& y,
                                                               const StagePredictorParams& params,
                                                               random::ChaCha12Rng& rng,
                                                               std::shared_ptr<const binned::TrainingData> data) {
    const std::vector<std::uint64_t> seeds = draw_tree_seeds(rng, params.n_trees);
    std::vector<TreeJob> jobs(seeds.size());
    for (std::size_t i = 0; i < seeds.size(); ++i) jobs[i] = TreeJob{i, seeds[i]};
    if (!data) data = binned::TrainingData::build(x, params.tg_params);
    std::vector<grid_tensor::GridTensor> bag = fit_trees(x, y, params.tg_params, jobs, data, true, params.max_samples);
    return aggregate_stage(std::move(bag), x, y, params, nullptr, data, data->sample_weight());
}

std::vector<std::uint64_t> draw_tree_seeds(random::ChaCha12Rng& rng, std::uint64_t n_trees) {
    // Seeds are drawn before any tree starts, so the stage does not depend on
    // how the jobs are scheduled.
    std::vector<std::uint64_t> seeds(static_cast<std::size_t>(n_trees));
    for (auto& s : seeds) s = rng.next_u64();
    return seeds;
}

std::vector<grid_tensor::GridTensor> fit_trees(const MatrixView& x, const VectorView& y,
                                               const grid_tensor::GridTensorParams& params,
                                               const std::vector<TreeJob>& jobs,
                                               std::shared_ptr<const binned::TrainingData> data,
                                               bool return_pages, std::optional<std::uint64_t> max_samples) {
    // Every job runs in the caller's context (epoch, event slot, cancel
    // token) with its own tree id, whichever thread runs it.
    const common::JobContext context = common::JobContext::capture();
    const std::size_t n_trees = jobs.size();
    if (!data) data = binned::TrainingData::build(x, params);
    // Every tree starts from the same statistics of the same residuals: they
    // are built once and each tree fits from its own copy.
    // (The binned fit reads the shared bin codes and keeps its per-tree path.)
    const bool sampled = max_samples && *max_samples < x.rows;
    const bool share = n_trees > 0 && !sampled && !binned::applies(params);
    std::optional<grid_tensor::FittingState> prepared;
    if (share) prepared = grid_tensor::prepare_fit(x, y, params, data->order, true, data->sample_weight(),
                                                   data->count_weight());
    // The binned trees share their initial bin sums the same way: each grows a copy.
    std::shared_ptr<const binned::StartState> start;
    std::shared_ptr<const binned::BinnedData> bins;
    if (n_trees > 0 && !sampled && binned::applies(params)) {
        bins = data->bins_for(params);
        start = binned::prepare(x, y, params, *bins, data->sample_weight(), data->count_weight());
    }

    // Each tree copies the prepared state when it starts; the last one to
    // start takes it over instead, once every other copy is made.
    std::shared_mutex prepared_lock;
    std::atomic<std::size_t> to_start{n_trees};
    auto take_prepared = [&]() -> grid_tensor::FittingState {
        std::shared_lock copying(prepared_lock);
        if (to_start.fetch_sub(1) > 1) return *prepared;
        copying.unlock();
        std::unique_lock taking(prepared_lock);
        return std::move(*prepared);
    };

    std::vector<grid_tensor::GridTensor> bag(n_trees);
    std::exception_ptr failure;
    // Threads without a tree of their own help inside the trees (see the
    // statistics update), so a stage of fewer trees than threads uses them all.
    // The first failure in tree order wins, whatever finished first.
    try {
        common::parallel_for(n_trees, [&](std::size_t i) {
            auto job = [&] {
                common::throw_if_cancelled();
                auto tree_rng = random::ChaCha12Rng::seed_from_u64(jobs[i].seed);
                const bool with_result = tree_error_wanted();
                auto fitted = sampled ? fit_on_sample(x, y, params, tree_rng, *data,
                                                      sample_rows(jobs[i].seed, x.rows, *max_samples), with_result)
                              : start ? binned::fit_prepared(*start, params, tree_rng, with_result)
                              : share ? grid_tensor::fit_prepared(take_prepared(), params, tree_rng, with_result)
                                      : binned::fit_tree(x, y, params, tree_rng, data.get());
                ORV_DEBUG(kTarget, "Fitted tree grid, lambda+: " + format::debug(fitted.second.lambda_plus) +
                                       ", lambda-: " + format::debug(fitted.second.lambda_minus) +
                                       ", error: " + format::debug(fitted.first.error));
                run_database::log_grid_error_fitted(false, fitted.first.error);
                bag[i] = std::move(fitted.second);
            };
            context.run_tree(jobs[i].index, job);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    context.restore_caller();
    prepared.reset();
    start.reset();
    // The trees' statistics are gone; hand their pages back instead of letting
    // the allocator keep them from one stage to the next.
    if (return_pages) return_freed_pages();
    if (failure) std::rethrow_exception(failure);
    return bag;
}

void return_freed_pages() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::pair<grid_tensor::FitResult, StagePredictor> aggregate_stage(
    std::vector<grid_tensor::GridTensor> bag, const MatrixView& x, const VectorView& y,
    const StagePredictorParams& params, UnscaledPredictions* unscaled,
    const std::shared_ptr<const binned::TrainingData>& data, const double* weights) {
    const std::size_t n_trees = bag.size();
    const double trim = 1.0 - params.similarity_threshold;
    ORV_INFO(kTarget, "Using bagged two-tensor aggregation with similarity_threshold=" +
                          format::plain(params.similarity_threshold) + ", trim_percentage=" + format::plain(trim));
    grid_tensor::GridTensor primary =
        aggregate_bagged::aggregate_bagged_two_tensor(bag, x, trim, data ? data->order.get() : nullptr, weights);

    StagePredictor stage;
    stage.grid_tensors = std::move(bag);
    stage.candidate_indices = std::vector<std::uint64_t>(n_trees);
    for (std::size_t i = 0; i < n_trees; ++i) (*stage.candidate_indices)[i] = i;
    stage.aggregation_method = params.aggregation_method;
    stage.scaling_plus = primary.lambda_plus;
    stage.scaling_minus = primary.lambda_minus;
    stage.primary_grid_tensor = std::move(primary);

    // The stage's prediction is its scaled unscaled pair, computed once here
    // and handed to a caller that needs the pair as well.
    std::shared_ptr<const binned::BinnedData> bins;
    if (data && binned::applies(params.tg_params)) bins = data->bins_for(params.tg_params);
    auto [f_plus, f_minus] = extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x, bins.get());
    const double scaling_plus = *stage.scaling_plus;
    const double scaling_minus = *stage.scaling_minus;
    if (unscaled && !logging::enabled(logging::Level::Debug)) {
        // The boosting loop keeps the pair and needs only the error, for its
        // console line: one pass with the same arithmetic, no row vectors.
        const std::size_t n = f_plus.size();
        if (n == 0 || y.size != n) throw InternalError("cannot compute the error of a stage on no samples");
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = y[i] - (scaling_plus * f_plus[i] + scaling_minus * (-f_minus[i]));
            sum += weights ? weights[i] * r * r : r * r;
        }
        grid_tensor::FitResult result;
        result.error = sum / grid_tensor::weight_total(n, weights);
        *unscaled = {std::move(f_plus), std::move(f_minus)};
        log_stage_error(result.error, stage);
        return {std::move(result), std::move(stage)};
    }
    std::vector<double> prediction(f_plus.size());
    for (std::size_t i = 0; i < prediction.size(); ++i)
        prediction[i] = scaling_plus * f_plus[i] + scaling_minus * (-f_minus[i]);
    if (unscaled) *unscaled = {std::move(f_plus), std::move(f_minus)};
    const std::size_t n = prediction.size();
    if (logging::enabled(logging::Level::Debug)) {
        std::optional<double> mean;
        if (n > 0) {
            double s = 0.0;
            for (double v : prediction) s += v;
            mean = s / static_cast<double>(n);
        }
        ORV_DEBUG(kTarget, "Combined preds mean: " + format::debug_optional(mean));
    }
    if (n == 0 || y.size != n) throw InternalError("cannot compute the error of a stage on no samples");
    grid_tensor::FitResult result;
    result.error = grid_tensor::mean_square_residuals(y, prediction, result.residuals, weights);
    result.y_hat = std::move(prediction);
    log_stage_error(result.error, stage);
    return {std::move(result), std::move(stage)};
}

}  // namespace orv::stage_predictor::fitter
