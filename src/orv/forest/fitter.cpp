#include "orv/forest/fitter.hpp"

// Eigen's own threading would make the projection depend on the thread count.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/common/threads.hpp"
#include "orv/binned/training_data.hpp"
#include "orv/forest/boosting_steps.hpp"
#include "orv/grid_tensor/state.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/run_database/evo_logger.hpp"
#include "orv/run_database/sqlite_logger.hpp"

namespace orv::forest {

namespace {

constexpr const char* kTarget = "orv::forest::fitter";

struct Telemetry {
    run_database::EventReceiver receiver;
    std::unique_ptr<run_database::EvoLogger> logger;
};

std::optional<Telemetry> setup_logging(const std::optional<std::string>& visualdb_path, const std::string& params_json,
                                       std::uint64_t n_rows, std::uint64_t n_cols) {
    if (!visualdb_path) return std::nullopt;
    ORV_INFO(kTarget, "Will save split events to database: " + *visualdb_path);
    run_database::LoggerConfig config;
    config.path = *visualdb_path;
    auto logger = run_database::create_logger(config);
    logger->start_run(params_json, n_rows, n_cols);
    auto [sender, receiver] = run_database::make_channel();
    run_database::set_event_sender(std::move(sender));
    return Telemetry{std::move(receiver), std::move(logger)};
}

// The error is returned as well as logged: the console line disappears at
// verbosity 0, and a lost run must still reach the user.
std::optional<std::string> flush_logger(run_database::EvoLogger& logger) {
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
        if (active) run_database::clear_event_sender();
    }
};


// w = V * pinv(Sigma) * U^T * rhs of a decomposition of a matrix with `rows`
// rows: singular values at or below the tolerance count as zero, which gives
// the minimum-norm solution of a rank-deficient design.
std::optional<std::vector<double>> min_norm_solution(const Eigen::BDCSVD<Eigen::MatrixXd>& svd,
                                                     const Eigen::VectorXd& rhs, std::size_t rows, std::size_t k) {
    if (svd.info() != Eigen::Success) return std::nullopt;
    const Eigen::VectorXd& sigma = svd.singularValues();
    double sigma_max = 0.0;
    for (Eigen::Index i = 0; i < sigma.size(); ++i) sigma_max = std::max(sigma_max, sigma(i));
    const double tol = static_cast<double>(std::max(rows, k)) * sigma_max * 2.220446049250313e-16;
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

// Four interleaved partial sums, added in a fixed order: several times faster
// than one chain of additions, and still the same for any thread count.
double dot(const double* a, const double* b, std::size_t len) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < len; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// Euclidean norm, scaled so that the squares neither overflow nor underflow.
double norm2(const double* a, std::size_t len) {
    double scale = 0.0;
    for (std::size_t i = 0; i < len; ++i) scale = std::max(scale, std::abs(a[i]));
    if (scale == 0.0 || !std::isfinite(scale)) return scale;
    double s0 = 0.0, s1 = 0.0;
    std::size_t i = 0;
    for (; i + 2 <= len; i += 2) {
        const double t0 = a[i] / scale, t1 = a[i + 1] / scale;
        s0 += t0 * t0;
        s1 += t1 * t1;
    }
    for (; i < len; ++i) {
        const double t = a[i] / scale;
        s0 += t * t;
    }
    return scale * std::sqrt(s0 + s1);
}

// Rows per block of the reflectors' passes: the blocks sit at fixed row
// offsets and their partial sums are added in block order, so a pass gives
// the same bits on any number of threads.
constexpr std::size_t kRowBlock = 16384;

// Reflector j acts as w := (I - tau v v^T) w over rows j .. n-1, v[j] being an
// implicit 1, on each of `count` columns w, w + n, ...: the head row takes
// w[j] -= s, the rows after it w[i] -= s v[i], with s = tau (w[j] + v . w)
// and v . w summed over the blocks in block order.
//
// A sequence of reflectors is applied with one pass over the rows each: the
// pass that updates the rows for one reflector also sums the next one's
// partial dot products over the same block, just updated. Every value gets
// the arithmetic of one reflector after the other, in the same order, so the
// result is the same as applying them one at a time. `partial` is scratch
// space of one value per block and column.
class ReflectorSequence {
public:
    ReflectorSequence(std::size_t n, double* w, std::size_t count, std::vector<double>& partial)
        : n_(n), count_(count), partial_(partial), s_(count) {
        for (std::size_t c = 0; c < count; ++c) cols_.push_back(w + c * n);
    }
    // The same on columns stored anywhere.
    ReflectorSequence(std::size_t n, std::vector<double*> cols, std::vector<double>& partial)
        : n_(n), cols_(std::move(cols)), count_(cols_.size()), partial_(partial), s_(count_) {}

    // Applies the reflectors (v, tau, j) given by `at(0) .. at(m-1)` in that order.
    template <class At>
    void apply(std::size_t m, At at) {
        if (count_ == 0) return;
        std::size_t next = skip_identity(0, m, at);
        if (next == m) return;
        Reflector cur = at(next);
        pass(nullptr, &cur);
        finish_dot(cur);
        while (true) {
            const std::size_t after = skip_identity(next + 1, m, at);
            if (after == m) {
                pass(&cur, nullptr);
                return;
            }
            const Reflector following = at(after);
            pass(&cur, &following);
            finish_dot(following);
            cur = following;
            next = after;
        }
    }

    struct Reflector {
        const double* v;
        double tau;
        std::size_t j;
    };

private:
    // A reflector with tau 0 is the identity and is left out.
    template <class At>
    static std::size_t skip_identity(std::size_t i, std::size_t m, At& at) {
        while (i < m && at(i).tau == 0.0) ++i;
        return i;
    }

    // r's tail covers the absolute blocks first_block(r) .. the last block.
    std::size_t first_block(const Reflector& r) const { return (r.j + 1) / kRowBlock; }
    std::size_t blocks(const Reflector& r) const { return n_ > r.j + 1 ? end_block() - first_block(r) : 0; }
    std::size_t end_block() const { return (n_ - 1) / kRowBlock + 1; }
    // Rows of r's tail in absolute block `block` (empty when none).
    std::pair<std::size_t, std::size_t> rows(const Reflector& r, std::size_t block) const {
        const std::size_t begin = std::max(r.j + 1, block * kRowBlock);
        const std::size_t end = std::min(n_, (block + 1) * kRowBlock);
        return {begin, std::max(begin, end)};
    }

    // Over every block of the two: the update by `update` (its s_ already
    // set), then the partial dot products of `dot` on the updated rows.
    void pass(const Reflector* update, const Reflector* dot) {
        const std::size_t dot_blocks = dot ? blocks(*dot) : 0;
        const std::size_t dot_first = dot ? first_block(*dot) : 0;
        const std::size_t update_blocks = update ? blocks(*update) : 0;
        const std::size_t update_first = update ? first_block(*update) : 0;
        if (dot_blocks == 0 && update_blocks == 0) return;
        // Both tails end at the last block: the pass runs from the earlier start.
        const std::size_t lo = !dot_blocks      ? update_first
                               : !update_blocks ? dot_first
                                                : std::min(dot_first, update_first);
        const std::size_t hi = end_block();
        partial_.assign(dot_blocks * count_, 0.0);
        // One item per block and column: a column's rows of a block see the
        // same operations either way, and a tall design of few blocks (the
        // sampled projection's) still spreads over more threads than blocks.
        const std::size_t items = (hi - lo) * count_;
        const bool parallel = items > 1 && common::fit_threads() > 1;
        common::parallel_for(items, [&](std::size_t i) {
            const std::size_t block = lo + i / count_, c = i % count_;
            double* col = cols_[c];
            if (update && block >= update_first && block < update_first + update_blocks) {
                const auto [begin, end] = rows(*update, block);
                const double sc = s_[c];
                for (std::size_t r = begin; r < end; ++r) col[r] -= sc * update->v[r];
            }
            if (dot && block >= dot_first && block < dot_first + dot_blocks) {
                const auto [begin, end] = rows(*dot, block);
                partial_[(block - dot_first) * count_ + c] = orv::forest::dot(dot->v + begin, col + begin, end - begin);
            }
        }, parallel);
    }

    // s = tau (w[j] + the partial sums in block order), and the head row's update.
    void finish_dot(const Reflector& r) {
        const std::size_t nb = blocks(r);
        for (std::size_t c = 0; c < count_; ++c) {
            double sum = cols_[c][r.j];
            for (std::size_t b = 0; b < nb; ++b) sum += partial_[b * count_ + c];
            s_[c] = r.tau * sum;
            cols_[c][r.j] -= s_[c];
        }
    }

    std::size_t n_;
    std::vector<double*> cols_;
    std::size_t count_;
    std::vector<double>& partial_;
    std::vector<double> s_;
};

// One reflector on the given columns, in one pass for all of them.
void apply_reflector(const double* v, double tau, std::size_t j, std::size_t n, std::vector<double*> cols,
                     std::vector<double>& partial) {
    ReflectorSequence(n, std::move(cols), partial).apply(1, [&](std::size_t) {
        return ReflectorSequence::Reflector{v, tau, j};
    });
}

}  // namespace

std::optional<std::vector<double>> solve_least_squares(const MatrixView& a, const VectorView& b,
                                                       std::optional<std::size_t> rows) {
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
    const Eigen::BDCSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
    return min_norm_solution(svd, rhs, rows.value_or(n), k);
}

std::size_t weighted_tolerance_rows(double weight_sum) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::min(std::ceil(weight_sum), 1e18)));
}

GrowingLeastSquares::GrowingLeastSquares(const VectorView& b) : n_(b.size), qtb_(b.size) {
    for (std::size_t i = 0; i < n_; ++i) {
        qtb_[i] = b[i];
        if (!std::isfinite(qtb_[i])) failed_ = true;
    }
}

void GrowingLeastSquares::add_column(const double* column) { add_columns(column, 1); }

void GrowingLeastSquares::add_columns(const double* columns, std::size_t count) {
    const std::size_t c0 = k_;
    k_ += count;
    if (failed_ || count == 0) return;
    work_.assign(columns, columns + count * n_);
    for (double v : work_)
        if (!std::isfinite(v)) {
            failed_ = true;
            return;
        }
    // The reflectors so far, applied to all new columns in one pass each.
    ReflectorSequence(n_, work_.data(), count, partial_).apply(tau_.size(), [&](std::size_t j) {
        return ReflectorSequence::Reflector{&reflectors_[j * n_], tau_[j], j};
    });
    for (std::size_t q = 0; q < count; ++q) {
        const std::size_t c = c0 + q;
        double* w = work_.data() + q * n_;
        if (c >= n_) {
            // As many reflectors as rows already: the column is all of R's.
            r_.insert(r_.end(), w, w + n_);
            continue;
        }
        // The reflector that zeroes the column below row c (LAPACK's dlarfg).
        const double alpha = w[c];
        const double xnorm = norm2(w + c + 1, n_ - c - 1);
        double beta = alpha, tau = 0.0;
        reflectors_.resize((c + 1) * n_, 0.0);
        double* v = &reflectors_[c * n_];
        if (xnorm != 0.0) {
            beta = -std::copysign(std::hypot(alpha, xnorm), alpha);
            tau = (beta - alpha) / beta;
            const double scale = 1.0 / (alpha - beta);
            for (std::size_t i = c + 1; i < n_; ++i) v[i] = w[i] * scale;
        }
        tau_.push_back(tau);
        r_.insert(r_.end(), w, w + c);
        r_.push_back(beta);
        // The new reflector acts on the columns after it and on Q^T b.
        std::vector<double*> targets;
        for (std::size_t t = q + 1; t < count; ++t) targets.push_back(work_.data() + t * n_);
        targets.push_back(qtb_.data());
        apply_reflector(v, tau, c, n_, std::move(targets), partial_);
    }
}

std::vector<double> GrowingLeastSquares::fitted(const std::vector<double>& w) {
    if (failed_ || w.size() != k_) throw InternalError("fitted values asked of a failed or mismatched projection");
    std::vector<double> u(n_, 0.0);
    std::size_t offset = 0;
    for (std::size_t c = 0; c < k_; ++c) {
        const std::size_t len = std::min(c + 1, n_);
        for (std::size_t i = 0; i < len; ++i) u[i] += r_[offset + i] * w[c];
        offset += len;
    }
    // Q = H_0 H_1 ... H_{m-1}: the last reflector acts first.
    const std::size_t m = tau_.size();
    ReflectorSequence(n_, u.data(), 1, partial_).apply(m, [&](std::size_t i) {
        const std::size_t j = m - 1 - i;
        return ReflectorSequence::Reflector{&reflectors_[j * n_], tau_[j], j};
    });
    return u;
}

std::optional<std::vector<double>> GrowingLeastSquares::solve() const {
    if (failed_) return std::nullopt;
    if (k_ == 0) return std::vector<double>{};
    // min ||A w - b|| = min ||R w - (Q^T b)[0, m)||: the remaining rows of
    // Q^T b do not depend on w.
    const std::size_t m = std::min(n_, k_);
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(k_));
    std::size_t offset = 0;
    for (std::size_t c = 0; c < k_; ++c) {
        const std::size_t len = std::min(c + 1, n_);
        for (std::size_t i = 0; i < len; ++i) {
            const double v = r_[offset + i];
            if (!std::isfinite(v)) return std::nullopt;
            r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = v;
        }
        offset += len;
    }
    Eigen::VectorXd rhs(static_cast<Eigen::Index>(m));
    for (std::size_t i = 0; i < m; ++i) {
        if (!std::isfinite(qtb_[i])) return std::nullopt;
        rhs(static_cast<Eigen::Index>(i)) = qtb_[i];
    }
    const Eigen::BDCSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeThinU | Eigen::ComputeThinV);
    return min_norm_solution(svd, rhs, tolerance_rows_.value_or(n_), k_);
}

struct RunRecording::State {
    // Held in the order fit_boosted holds them, so destroyed in the same order.
    run_database::FitEventSlot event_slot;
    SenderGuard guard;
    std::optional<Telemetry> telemetry;
};

RunRecording::RunRecording(const std::string& visualdb_path, const std::string& params_json, std::uint64_t n_rows,
                           std::uint64_t n_cols)
    : state_(std::make_unique<State>()) {
    state_->telemetry = setup_logging(visualdb_path, params_json, n_rows, n_cols);
    state_->guard.active = true;
}

RunRecording::~RunRecording() = default;

std::optional<std::string> RunRecording::finish() {
    Telemetry& t = *state_->telemetry;
    run_database::drain_logging_events(t.receiver, *t.logger);
    run_database::clear_event_sender();
    state_->guard.active = false;
    return flush_logger(*t.logger);
}

std::pair<grid_tensor::FitResult, std::vector<stage_predictor::StagePredictor>> fit_boosted(
    const MatrixView& x, const VectorView& y, const ORVBoostedParams& params, BoostingOptions options) {
    return fit_boosted(
        grid_tensor::check_training_data(x, y, false, params.sp_params.tg_params.allow_missing), params,
        std::move(options));
}

std::pair<grid_tensor::FitResult, std::vector<stage_predictor::StagePredictor>> fit_boosted(
    const grid_tensor::CheckedData& data, const ORVBoostedParams& params, BoostingOptions options) {
    const MatrixView& x = data.x();
    BoostingHook* hook = options.hook;
    boosting::BoostingRun run = boosting::start(data, params, hook != nullptr, options.eval);
    // Before the run database is opened: a model that cannot be continued
    // leaves no run behind.
    boosting::resume(run, std::move(options.init_stages));

    // This fit's own event slot: concurrent fits in other threads keep theirs.
    run_database::FitEventSlot event_slot;
    SenderGuard guard;
    std::optional<Telemetry> telemetry = setup_logging(params.visualdb_path, to_json(params), x.rows, x.cols);
    guard.active = telemetry.has_value();

    // Sorted orders and bin codes depend only on x: built once, shared by every tree and epoch.
    const auto training = binned::TrainingData::build(x, params.sp_params.tg_params, data.sample_weight());
    while (boosting::has_next_epoch(run)) {
        const boosting::EpochPlan plan = boosting::plan_epoch(run);
        auto bag = boosting::fit_trees(x, VectorView::of(run.residual), params, plan.epoch, plan.n_iter,
                                       boosting::all_trees(plan), training, false);
        const double epoch_err = boosting::finish_epoch(run, std::move(bag), true, training);
        if (hook && hook->after_epoch(plan.epoch, run.stages, epoch_err, run.eval_error)) break;
    }
    grid_tensor::FitResult result = boosting::result_of(run);
    // A fit that overflowed on the way has no model worth returning.
    bool finite = std::isfinite(result.error);
    for (const auto& stage : run.stages)
        finite = finite && std::isfinite(stage.weight_plus()) && std::isfinite(stage.weight_minus());
    if (!finite)
        throw ValueError("the fit overflowed: training error " + format::debug(result.error) +
                         " or a stage weight is not finite; y is too large, divide it by a constant");

    if (telemetry) {
        run_database::drain_logging_events(telemetry->receiver, *telemetry->logger);
        run_database::clear_event_sender();
        guard.active = false;
        result.flush_error = flush_logger(*telemetry->logger);
    }
    return {std::move(result), std::move(run.stages)};
}

}  // namespace orv::forest
