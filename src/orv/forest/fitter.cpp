#include "orv/forest/fitter.hpp"

// Eigen's own threading would make the projection depend on the thread count.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/common/random.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/logging/buffers.hpp"
#include "orv/logging/context.hpp"
#include "orv/logging/evo.hpp"
#include "orv/logging/manager.hpp"
#include "orv/logging/simple.hpp"
#include "orv/logging/sqlite_logger.hpp"
#include "orv/stage_predictor/fitter.hpp"

namespace orv::forest {

namespace {

constexpr const char* kTarget = "orv::forest::fitter";

struct Telemetry {
    logging::EventReceiver receiver;
    std::unique_ptr<logging::EvoLogger> logger;
};

std::optional<Telemetry> setup_logging(const std::optional<std::string>& visualdb_path, const ORVBoostedParams& params,
                                       std::uint64_t n_rows, std::uint64_t n_cols) {
    if (!visualdb_path) return std::nullopt;
    ORV_INFO(kTarget, "Will save split events to database: " + *visualdb_path);
    logging::LoggerConfig config;
    config.path = *visualdb_path;
    auto logger = logging::create_logger(config);
    logger->start_run(to_json(params), n_rows, n_cols);
    auto [sender, receiver] = logging::make_channel();
    logging::set_event_sender(std::move(sender));
    return Telemetry{std::move(receiver), std::move(logger)};
}

void log_combined_grid_snapshot(logging::EvoLogger* logger, const stage_predictor::StagePredictor& stage,
                                std::uint64_t epoch, std::optional<std::vector<double>> f_plus,
                                std::optional<std::vector<double>> f_minus) {
    if (!logger) return;
    logging::CombinedGridSnapshot snap;
    snap.energy = stage.energy;
    snap.scaling = stage.scaling_plus;
    snap.scaling_plus = stage.scaling_plus;
    snap.scaling_minus = stage.scaling_minus;
    snap.grid_json = logging::grid_json(stage.primary_grid_tensor);
    snap.f_plus = std::move(f_plus);
    snap.f_minus = std::move(f_minus);
    snap.epoch = epoch;
    logging::send_message(logging::CombinedGridMsg{std::move(snap)});
}

void flush_logger(logging::EvoLogger& logger) {
    if (auto err = logger.flush()) {
        ORV_WARN(kTarget, "Failed to flush events to database: " + *err);
    } else {
        ORV_INFO(kTarget, "Successfully saved split events to database");
    }
}

// Clears the global sender on every exit path, so a failed fit does not leave
// later fits producing events into a channel nobody reads.
struct SenderGuard {
    bool active = false;
    ~SenderGuard() {
        if (active) logging::clear_event_sender();
    }
};

// Rounds half away from zero and saturates into the unsigned 64-bit range.
std::uint64_t round_saturating(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace

std::optional<std::vector<double>> solve_least_squares(const MatrixView& a, const VectorView& b) {
    const std::size_t n = a.rows;
    const std::size_t k = a.cols;
    if (b.size != n) return std::nullopt;
    Eigen::MatrixXd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
    Eigen::VectorXd rhs(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const double v = a(i, j);
            if (!std::isfinite(v)) return std::nullopt;
            m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
        }
        if (!std::isfinite(b[i])) return std::nullopt;
        rhs(static_cast<Eigen::Index>(i)) = b[i];
    }
    if (k == 0) return std::vector<double>{};
    Eigen::BDCSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const Eigen::VectorXd& sigma = svd.singularValues();
    double sigma_max = 0.0;
    for (Eigen::Index i = 0; i < sigma.size(); ++i) sigma_max = std::max(sigma_max, sigma(i));
    const double tol = static_cast<double>(std::max(n, k)) * sigma_max * 2.220446049250313e-16;
    // Pseudo-inverse: singular values at or below the tolerance count as zero,
    // which gives the minimum-norm solution of a rank-deficient design.
    Eigen::VectorXd utb = svd.matrixU().transpose() * rhs;
    for (Eigen::Index i = 0; i < sigma.size(); ++i) utb(i) = sigma(i) > tol ? utb(i) / sigma(i) : 0.0;
    const Eigen::VectorXd w = svd.matrixV() * utb;
    std::vector<double> out(k);
    for (std::size_t j = 0; j < k; ++j) {
        out[j] = w(static_cast<Eigen::Index>(j));
        if (!std::isfinite(out[j])) return std::nullopt;
    }
    return out;
}

std::pair<grid_tensor::FitResult, std::vector<stage_predictor::StagePredictor>> fit_boosted(
    const MatrixView& x, const VectorView& y, const ORVBoostedParams& params, BoostingHook* hook) {
    // Unusable data is rejected before any line is logged or any file touched.
    grid_tensor::validate_training_data(x, y);
    // The design matrix holds n x 2*epochs values; a size that does not even fit
    // in memory's address range would otherwise wrap around.
    if (params.epochs > std::numeric_limits<std::size_t>::max() / 2 / x.rows)
        throw ValueError("epochs=" + std::to_string(params.epochs) + " is too large for " +
                         std::to_string(x.rows) + " rows");
    logging::install_simple_logger();
    logging::set_max_level(logging::parse_level_filter(params.log_level));
    ORV_INFO(kTarget, "Fitting boosted model with hyperparameters: " + debug_text(params));

    const std::size_t n = x.rows;
    const std::size_t p = x.cols;
    // This fit's own event slot: concurrent fits in other threads keep theirs.
    logging::FitEventSlot event_slot;
    SenderGuard guard;
    std::optional<Telemetry> telemetry = setup_logging(params.visualdb_path, params, n, p);
    guard.active = telemetry.has_value();

    stage_predictor::StagePredictorParams sp = params.sp_params;
    auto rng = random::ChaCha12Rng::seed_from_u64(params.seed);
    std::vector<double> residual(n);
    for (std::size_t i = 0; i < n; ++i) residual[i] = y[i];
    std::vector<stage_predictor::StagePredictor> stages;
    const std::size_t epochs = static_cast<std::size_t>(params.epochs);
    // Column-major n x 2E design: epoch e owns columns 2e and 2e+1, stored
    // contiguously at [2e*n, (2e+2)*n). Without a hook every epoch runs, so it
    // is allocated once; a hook may stop early, so the design then grows with
    // the epochs instead of reserving room for all of them up front.
    std::vector<double> design_values;
    if (!hook) design_values.reserve(2 * epochs * n);
    // Sorted orders depend only on x: computed once, shared by every tree and epoch.
    const auto order = grid_tensor::FeatureOrder::compute(x);

    for (std::size_t e = 0; e < epochs; ++e) {
        common::throw_if_cancelled();
        const double epoch_err = logging::with_epoch(e, [&] {
            ORV_INFO(kTarget, "Fitting epoch " + std::to_string(e));
            if (e >= 1)
                sp.tg_params.n_iter =
                    std::max<std::uint64_t>(1, round_saturating(static_cast<double>(sp.tg_params.n_iter) * params.decay));
            auto fitted = stage_predictor::fitter::fit_ensemble(x, VectorView::of(residual), sp, rng, order);
            stage_predictor::StagePredictor stage = std::move(fitted.second);
            common::throw_if_cancelled();

            auto [f_plus, f_minus] = stage_predictor::extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x);
            double e_plus = 0.0, e_minus = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                e_plus += f_plus[i] * f_plus[i];
                e_minus += f_minus[i] * f_minus[i];
            }
            e_plus /= static_cast<double>(n);
            e_minus /= static_cast<double>(n);
            stage.energy = e_plus + e_minus;
            ORV_INFO(kTarget, "Energy of epoch " + std::to_string(e) + ": f+=" + format::fixed(e_plus, 6) +
                                  ", f-=" + format::fixed(e_minus, 6) + ", total=" + format::fixed(e_plus + e_minus, 6));

            design_values.resize((2 * e + 2) * n);
            for (std::size_t i = 0; i < n; ++i) {
                design_values[2 * e * n + i] = f_plus[i];
                design_values[(2 * e + 1) * n + i] = -f_minus[i];
            }
            const std::size_t k = 2 * e + 2;
            const MatrixView design{design_values.data(), n, k, 1, static_cast<std::ptrdiff_t>(n)};
            const auto w = solve_least_squares(design, y);
            if (w) {
                ORV_INFO(kTarget, "New projected weights (two-tensor mode): " + format::debug_array(*w));
                for (std::size_t s = 0; s < e; ++s) {
                    stages[s].scaling_plus = (*w)[2 * s];
                    stages[s].scaling_minus = (*w)[2 * s + 1];
                }
                stage.scaling_plus = (*w)[2 * e];
                stage.scaling_minus = (*w)[2 * e + 1];
                // Column by column keeps each row's sum in column order while
                // reading the stored columns contiguously.
                std::vector<double> fitted(n, 0.0);
                for (std::size_t c = 0; c < k; ++c) {
                    const double* column = &design_values[c * n];
                    for (std::size_t i = 0; i < n; ++i) fitted[i] += column[i] * (*w)[c];
                }
                for (std::size_t i = 0; i < n; ++i) residual[i] = y[i] - fitted[i];
            } else {
                ORV_WARN(kTarget, "OLS solve failed for OrthogonalGreedy, falling back to unscaled predictions");
                for (std::size_t i = 0; i < n; ++i) residual[i] = y[i] - (f_plus[i] - f_minus[i]);
            }
            double err = 0.0;
            for (double r : residual) err += r * r;
            err /= static_cast<double>(n);

            if (telemetry) {
                for (std::size_t s = 0; s < e; ++s)
                    if (stages[s].scaling_plus)
                        logging::send_message(logging::EpochScalingMsg{s, *stages[s].scaling_plus, e});
                if (stage.scaling_plus) logging::send_message(logging::EpochScalingMsg{e, *stage.scaling_plus, e});
                log_combined_grid_snapshot(telemetry->logger.get(), stage, e, std::move(f_plus), std::move(f_minus));
            }
            ORV_INFO(kTarget, "Epoch " + std::to_string(e) + ", error: " + format::debug(err));
            stages.push_back(std::move(stage));
            return err;
        });
        if (hook && hook->after_epoch(e, stages, epoch_err)) break;
    }

    grid_tensor::FitResult result;
    double sum = 0.0;
    for (double r : residual) sum += r * r;
    result.error = sum / static_cast<double>(n);
    result.y_hat.resize(n);
    for (std::size_t i = 0; i < n; ++i) result.y_hat[i] = y[i] - residual[i];
    result.residuals = std::move(residual);

    if (telemetry) {
        logging::drain_logging_events(telemetry->receiver, *telemetry->logger);
        logging::clear_event_sender();
        guard.active = false;
        flush_logger(*telemetry->logger);
    }
    return {std::move(result), std::move(stages)};
}

}  // namespace orv::forest
