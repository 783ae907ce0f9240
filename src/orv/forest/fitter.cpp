#include "orv/forest/fitter.hpp"

// Eigen's own threading would make the projection depend on the thread count.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "orv/forest/boosting_steps.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/logging/evo.hpp"
#include "orv/logging/manager.hpp"
#include "orv/logging/simple.hpp"
#include "orv/logging/sqlite_logger.hpp"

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

// The error is returned as well as logged: the console line disappears at
// verbosity 0, and a lost run must still reach the user.
std::optional<std::string> flush_logger(logging::EvoLogger& logger) {
    auto err = logger.flush();
    if (err) {
        ORV_WARN(kTarget, "Failed to flush events to database: " + *err);
    } else {
        ORV_INFO(kTarget, "Successfully saved split events to database");
    }
    return err;
}

// Clears the global sender on every exit path, so a failed fit does not leave
// later fits producing events into a channel nobody reads.
struct SenderGuard {
    bool active = false;
    ~SenderGuard() {
        if (active) logging::clear_event_sender();
    }
};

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
    boosting::BoostingRun run = boosting::start(x, y, params, hook != nullptr);

    // This fit's own event slot: concurrent fits in other threads keep theirs.
    logging::FitEventSlot event_slot;
    SenderGuard guard;
    std::optional<Telemetry> telemetry = setup_logging(params.visualdb_path, params, x.rows, x.cols);
    guard.active = telemetry.has_value();

    // Sorted orders depend only on x: computed once, shared by every tree and epoch.
    const auto order = grid_tensor::FeatureOrder::compute(x);
    while (boosting::has_next_epoch(run)) {
        const boosting::EpochPlan plan = boosting::plan_epoch(run);
        auto bag = boosting::fit_trees(x, VectorView::of(run.residual), params, plan.epoch, plan.n_iter,
                                       boosting::all_trees(plan), order, false);
        const double epoch_err = boosting::finish_epoch(run, std::move(bag), true);
        if (hook && hook->after_epoch(plan.epoch, run.stages, epoch_err)) break;
    }
    grid_tensor::FitResult result = boosting::result_of(run);

    if (telemetry) {
        logging::drain_logging_events(telemetry->receiver, *telemetry->logger);
        logging::clear_event_sender();
        guard.active = false;
        result.flush_error = flush_logger(*telemetry->logger);
    }
    return {std::move(result), std::move(run.stages)};
}

}  // namespace orv::forest
