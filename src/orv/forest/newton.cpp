#include "orv/forest/newton.hpp"

// Eigen's own threading would make the projection depend on the thread count.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "orv/binned/training_data.hpp"
#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/format.hpp"
#include "orv/common/json.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/forest/boosting_steps.hpp"
#include "orv/forest/grid_snapshot.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/events.hpp"
#include "orv/run_database/send.hpp"
#include "orv/stage_predictor/fitter.hpp"

namespace orv::forest {

namespace {

constexpr const char* kTarget = "orv::forest::fitter";

// Rows per block of the projection's passes: blocks sit at fixed offsets and
// their partial sums are added in block order, so any thread count gives the
// same bits.
constexpr std::size_t kBlock = 4096;

double weight_at(const std::vector<double>& weights, std::size_t i) { return weights.empty() ? 1.0 : weights[i]; }

constexpr std::size_t kColumnsPerPass = 8;

// out[j] = sum_i v[i] * cols[j * stride + i] for j < C, each sum added in row order.
template <std::size_t C>
void column_dots(const double* v, const double* cols, std::size_t stride, std::size_t len, double* out) {
    double s[C] = {};
    for (std::size_t i = 0; i < len; ++i) {
        const double vi = v[i];
        for (std::size_t j = 0; j < C; ++j) s[j] += vi * cols[j * stride + i];
    }
    for (std::size_t j = 0; j < C; ++j) out[j] = s[j];
}

}  // namespace

namespace newton_detail {

void raw_scores(const std::vector<double>& design, std::size_t n, std::size_t k, double base,
                const std::vector<double>& w, std::vector<double>& out) {
    out.assign(n, base);
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    common::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
        for (std::size_t c = 0; c < k; ++c) {
            const double* col = design.data() + c * n;
            const double wc = w[c];
            if (wc == 0.0) continue;
            for (std::size_t i = begin; i < end; ++i) out[i] += col[i] * wc;
        }
    }, common::rows_worth_parallel(n, k));
}

std::optional<std::vector<double>> reweighted_step(const std::vector<double>& g, const std::vector<double>& c,
                                                   const std::vector<double>& design, std::size_t k,
                                                   const std::vector<double>& penalty, const std::vector<double>& w) {
    const std::size_t n = g.size();
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // Per block: the lower triangle of D^T C D (k x k, column-major) and D^T g.
    std::vector<double> partial(blocks * (k * k + k), 0.0);
    common::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock), len = end - begin;
        double* gram = partial.data() + b * (k * k + k);
        double* rhs = gram + k * k;
        std::vector<double> weighted(len);
        for (std::size_t a = 0; a < k; ++a) {
            const double* da = design.data() + a * n + begin;
            for (std::size_t i = 0; i < len; ++i) weighted[i] = c[begin + i] * da[i];
            std::size_t bcol = a;
            // Several columns per pass: each keeps its own sum in row order
            // (the same bits as one at a time), but the sums run side by side.
            for (; bcol + kColumnsPerPass <= k; bcol += kColumnsPerPass)
                column_dots<kColumnsPerPass>(weighted.data(), design.data() + bcol * n + begin, n, len,
                                             gram + a * k + bcol);
            for (; bcol < k; ++bcol) column_dots<1>(weighted.data(), design.data() + bcol * n + begin, n, len,
                                                   gram + a * k + bcol);
            double s = 0.0;
            for (std::size_t i = 0; i < len; ++i) s += da[i] * g[begin + i];
            rhs[a] = -s;
        }
    }, common::rows_worth_parallel(n, k * k));
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k));
    for (std::size_t b = 0; b < blocks; ++b) {
        const double* gb = partial.data() + b * (k * k + k);
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t bcol = a; bcol < k; ++bcol)
                gram(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(bcol)) += gb[a * k + bcol];
            rhs(static_cast<Eigen::Index>(a)) += gb[k * k + a];
        }
    }
    // The ridge term (penalty_j / 2) w_j^2 of the objective, in the same sum units.
    for (std::size_t a = 0; a < k; ++a) {
        gram(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(a)) += penalty[a];
        rhs(static_cast<Eigen::Index>(a)) -= penalty[a] * w[a];
    }
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t bcol = a + 1; bcol < k; ++bcol)
            gram(static_cast<Eigen::Index>(bcol), static_cast<Eigen::Index>(a)) =
                gram(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(bcol));
    if (!gram.allFinite() || !rhs.allFinite()) return std::nullopt;
    // Columns scaled to a unit diagonal: a stage of small components is then
    // not mistaken for a direction without information.
    Eigen::VectorXd unit(static_cast<Eigen::Index>(k));
    for (Eigen::Index a = 0; a < unit.size(); ++a) {
        const double d = gram(a, a);
        unit(a) = d > 0.0 ? 1.0 / std::sqrt(d) : 0.0;
    }
    gram = unit.asDiagonal() * gram * unit.asDiagonal();
    rhs = unit.cwiseProduct(rhs);
    const Eigen::BDCSVD<Eigen::MatrixXd> svd(gram, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const Eigen::VectorXd& sigma = svd.singularValues();
    const double sigma_max = sigma.size() ? sigma.maxCoeff() : 0.0;
    // The normal equations square the design's condition number: directions
    // below 1e-7 of the largest singular value of the scaled D (1e-14 of its
    // D^T C D's) carry no information the step can trust.
    const double tol = sigma_max * 1e-14;
    Eigen::VectorXd utb = svd.matrixU().transpose() * rhs;
    for (Eigen::Index i = 0; i < sigma.size(); ++i) utb(i) = sigma(i) > tol ? utb(i) / sigma(i) : 0.0;
    const Eigen::VectorXd delta = unit.cwiseProduct(svd.matrixV() * utb);
    std::vector<double> out(k);
    for (std::size_t j = 0; j < k; ++j) {
        out[j] = delta(static_cast<Eigen::Index>(j));
        if (!std::isfinite(out[j])) return std::nullopt;
    }
    return out;
}

void eval_components(const EvalSet& ev, const stage_predictor::StagePredictor& stage, std::vector<double>& f_plus,
                     std::vector<double>& f_minus) {
    const std::size_t m = ev.x.rows;
    const stage_predictor::PreparedStage prepared(stage.primary_grid_tensor, ev.x.cols);
    f_plus.resize(m);
    f_minus.resize(m);
    common::for_rows(m, ev.x.cols, [&](std::size_t i) { prepared.unscaled_row(ev.x, i, f_plus[i], f_minus[i]); });
}

MovingColumns::MovingColumns(const std::vector<double>& design, std::size_t n, std::size_t k, bool newest_only)
    : full_(design), k_(k) {
    if (!newest_only || k <= 3) return;
    index_ = {0, k - 2, k - 1};
    part_.reserve(3 * n);
    for (const std::size_t c : index_)
        part_.insert(part_.end(), design.begin() + static_cast<std::ptrdiff_t>(c * n),
                     design.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
}

std::vector<double> MovingColumns::gather(const std::vector<double>& v) const {
    if (all()) return v;
    std::vector<double> out;
    for (const std::size_t c : index_) out.push_back(v[c]);
    return out;
}

std::vector<double> MovingColumns::scatter(const std::vector<double>& part) const {
    if (all()) return part;
    std::vector<double> out(k_, 0.0);
    for (std::size_t j = 0; j < index_.size(); ++j) out[index_[j]] = part[j];
    return out;
}

std::vector<double> ridge_penalties(const std::vector<double>& design, std::size_t n, std::size_t k, double ridge,
                                    std::size_t unpenalised) {
    std::vector<double> mean_penalty(k, 0.0);
    for (std::size_t j = unpenalised; j < k && ridge > 0.0; ++j) {
        double sq = 0.0;
        for (std::size_t i = 0; i < n; ++i) sq += design[j * n + i] * design[j * n + i];
        mean_penalty[j] = ridge * sq / static_cast<double>(n);
    }
    return mean_penalty;
}

void append_stage_columns(const std::vector<double>& f_plus, const std::vector<double>& f_minus,
                          std::vector<double>& design) {
    // Not f+ and -f-: the two components nearly cancel (their lambdas are
    // close), so those columns would be almost opposite and their normal
    // equations ill-conditioned. With weights a and b the stage adds
    // (a + b) f+ - (a - b) f-.
    for (std::size_t i = 0; i < f_plus.size(); ++i) design.push_back(f_plus[i] - f_minus[i]);
    for (std::size_t i = 0; i < f_plus.size(); ++i) design.push_back(f_plus[i] + f_minus[i]);
}

stage_predictor::StagePredictor fit_newton_stage(boosting::BoostingRun& run, const ORVBoostedParams& params,
                                                 std::size_t epoch, std::uint64_t n_iter,
                                                 const std::vector<stage_predictor::fitter::TreeJob>& jobs,
                                                 const std::shared_ptr<const binned::TrainingData>& training,
                                                 std::shared_ptr<std::vector<double>> tree_weights,
                                                 std::vector<double>& design,
                                                 std::shared_ptr<const std::vector<double>> counts,
                                                 stage_predictor::fitter::UnscaledPredictions* unscaled_out) {
    const MatrixView& x = run.x;
    const std::size_t n = x.rows;
    double square = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = (*tree_weights)[i];
        square += s * run.residual[i] * run.residual[i];
        total += s;
    }
    // A target of weighted mean zero (as -g/h is at the best constant)
    // gives the two-tensor fit nothing to start from: its components
    // cancel. The trees see it shifted by its root mean square, which
    // the constant column of the projection takes back out.
    const double shift = total > 0.0 ? std::sqrt(square / total) : 0.0;
    for (double& r : run.residual) r += shift;
    auto epoch_data = std::make_shared<binned::TrainingData>(*training);
    epoch_data->weights = std::move(tree_weights);
    // min_interval_samples counts rows (or sample weights), not hessians.
    epoch_data->counts = std::move(counts);
    const std::shared_ptr<const binned::TrainingData> trees_data = epoch_data;

    auto bag = boosting::fit_trees(x, VectorView::of(run.residual), params, epoch, n_iter, jobs, trees_data, false);
    common::throw_if_cancelled();
    return common::with_epoch(epoch, [&] {
        stage_predictor::fitter::UnscaledPredictions unscaled;
        auto fitted = stage_predictor::fitter::aggregate_stage(std::move(bag), x, VectorView::of(run.residual), run.sp,
                                                               &unscaled, trees_data, trees_data->sample_weight());
        stage_predictor::fitter::return_freed_pages();
        stage_predictor::StagePredictor stage = std::move(fitted.second);
        auto& [f_plus, f_minus] = unscaled;
        double e_plus = 0.0, e_minus = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            e_plus += f_plus[i] * f_plus[i];
            e_minus += f_minus[i] * f_minus[i];
        }
        stage.energy = (e_plus + e_minus) / static_cast<double>(n);
        append_stage_columns(f_plus, f_minus, design);
        if (unscaled_out) *unscaled_out = std::move(unscaled);
        return stage;
    });
}

void weights_of_model(const std::vector<stage_predictor::StagePredictor>& stages, double base, double model_base,
                      std::vector<double>& w) {
    w.assign(1 + 2 * stages.size(), 0.0);
    w[0] = model_base - base;
    for (std::size_t s = 0; s < stages.size(); ++s) {
        const double wp = stages[s].weight_plus(), wm = stages[s].weight_minus();
        w[1 + 2 * s] = 0.5 * (wp + wm);
        w[2 + 2 * s] = 0.5 * (wp - wm);
    }
}

}  // namespace newton_detail

namespace {

using newton_detail::eval_components;
using newton_detail::raw_scores;
using newton_detail::weights_of_model;

double mean_loss(const loss::Loss& loss, const VectorView& y, const std::vector<double>& weights,
                 const std::vector<double>& f) {
    return loss::mean_value(loss, y, f.data(), weights);
}

// The reweighted least-squares step of `loss` at raw scores f.
std::optional<std::vector<double>> newton_step(const loss::Loss& loss, const VectorView& y,
                                               const std::vector<double>& weights, const std::vector<double>& f,
                                               const std::vector<double>& design, std::size_t k,
                                               const std::vector<double>& penalty, const std::vector<double>& w) {
    const std::size_t n = y.size;
    std::vector<double> g(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = weight_at(weights, i);
        g[i] = s * loss.gradient(y[i], f[i]);
        c[i] = s * loss.curvature(y[i], f[i]);
    }
    return newton_detail::reweighted_step(g, c, design, k, penalty, w);
}

// The run's parameters with the loss (and its quantile) it minimises.
std::string params_json(const ORVBoostedParams& params, const loss::Loss& loss) {
    std::string json = to_json(params);
    std::string extra = ",\"loss\":" + json::quote(loss.name());
    if (const auto q = loss.quantile()) extra += ",\"quantile\":" + format::json_number(*q);
    json.insert(json.rfind('}'), extra);
    return json;
}

// Per epoch, as the least-squares fit records them: the projected weights of
// every stage so far and the new stage's combined grid.
void record_epoch(const std::vector<stage_predictor::StagePredictor>& stages, const stage_predictor::StagePredictor& stage,
                  std::size_t e, std::vector<double> f_plus, std::vector<double> f_minus) {
    for (std::size_t s = 0; s < stages.size(); ++s)
        run_database::send_message(run_database::EpochScalingMsg{s, *stages[s].scaling_plus, e});
    run_database::send_message(run_database::EpochScalingMsg{e, *stage.scaling_plus, e});
    log_combined_grid_snapshot(stage, e, std::move(f_plus), std::move(f_minus));
}

void check_finite_fit(double error, const std::vector<stage_predictor::StagePredictor>& stages) {
    bool finite = std::isfinite(error);
    for (const auto& stage : stages)
        finite = finite && std::isfinite(stage.weight_plus()) && std::isfinite(stage.weight_minus());
    if (!finite)
        throw ValueError("the fit overflowed: training loss " + format::debug(error) +
                         " or a stage weight is not finite");
}

}  // namespace

LossProjection project_loss(const loss::Loss& loss, const VectorView& y, const std::vector<double>& weights,
                            double base, const std::vector<double>& design, std::size_t k, std::vector<double> w0,
                            double ridge, std::size_t unpenalised, double tolerance, std::size_t max_steps,
                            bool newest_only) {
    const std::size_t n = y.size;
    if (w0.size() != k || design.size() != n * k) throw InternalError("projection of a mismatched design");
    LossProjection out;
    out.w = std::move(w0);
    // Column j's ridge weight in the objective's mean units, ridge times its
    // mean square (so the penalty does not depend on a column's scale), and
    // in the sum units of the Newton step (times the weight total).
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weight_at(weights, i);
    const std::vector<double> mean_penalty = newton_detail::ridge_penalties(design, n, k, ridge, unpenalised);
    std::vector<double> penalty(k, 0.0);
    for (std::size_t j = 0; j < k; ++j) penalty[j] = mean_penalty[j] * total;
    auto objective = [&](const std::vector<double>& w, double mean) {
        double p = 0.0;
        for (std::size_t j = 0; j < k; ++j) p += 0.5 * mean_penalty[j] * w[j] * w[j];
        return mean + p;
    };
    std::vector<double> f, trial(n), direction, trial_w(k);
    raw_scores(design, n, k, base, out.w, f);
    out.mean_loss = mean_loss(loss, y, weights, f);
    if (k == 0) return out;
    double current = objective(out.w, out.mean_loss);
    const newton_detail::MovingColumns moving(design, n, k, newest_only);
    const std::vector<double> moving_penalty = moving.gather(penalty);
    for (std::size_t step = 0; step < max_steps; ++step) {
        const auto part = newton_step(loss, y, weights, f, moving.design(), moving.size(), moving_penalty,
                                      moving.gather(out.w));
        if (!part) break;
        // D delta, so that each trial of the line search costs one pass.
        raw_scores(moving.design(), n, moving.size(), 0.0, *part, direction);
        const std::optional<std::vector<double>> delta = moving.scatter(*part);
        double t = 1.0;
        bool accepted = false;
        double trial_loss = out.mean_loss, trial_objective = current;
        for (int halving = 0; halving < 40; ++halving, t *= 0.5) {
            for (std::size_t i = 0; i < n; ++i) trial[i] = f[i] + t * direction[i];
            for (std::size_t j = 0; j < k; ++j) trial_w[j] = out.w[j] + t * (*delta)[j];
            trial_loss = mean_loss(loss, y, weights, trial);
            trial_objective = objective(trial_w, trial_loss);
            if (trial_objective <= current) {
                accepted = true;
                break;
            }
        }
        if (!accepted) break;
        const double gain = current - trial_objective;
        out.w = trial_w;
        f.swap(trial);
        out.mean_loss = trial_loss;
        current = trial_objective;
        ++out.steps;
        if (!(gain > tolerance * std::max(std::abs(trial_objective), 1e-300))) break;
    }
    return out;
}

LossFit fit_boosted_loss(const grid_tensor::CheckedData& data, const ORVBoostedParams& params,
                         const loss::Loss& loss, double base_score, BoostingOptions options) {
    const MatrixView& x = data.x();
    const VectorView& y = data.y();
    loss.check_target(y);
    if (options.eval) loss.check_target(options.eval->y);
    // The Newton projection re-fits the weights on every row; a sample of
    // them would need its own reweighted solve.
    if (params.projection_rows && x.rows > *params.projection_rows)
        throw ValueError("projection_rows is not supported with loss='" + loss.name() +
                         "' yet: its weights are projected on every row (projection_rows=None)");
    if (!std::isfinite(base_score)) throw ValueError("the base score must be finite");
    BoostingHook* hook = options.hook;
    boosting::BoostingRun run = boosting::start(data, params, true, options.eval);
    boosting::replay_plans(run, options.init_stages);
    // After the checks of the init stages: a fit that cannot start leaves no run behind.
    std::optional<RunRecording> recording;
    if (params.visualdb_path) recording.emplace(*params.visualdb_path, params_json(params, loss), x.rows, x.cols);
    const std::size_t n = x.rows;
    // The samples' own weights (empty: every sample weighs 1).
    const std::vector<double> weights = data.sample_weight() ? *data.sample_weight() : std::vector<double>{};

    // Sorted orders and bin codes depend only on x: built once; each epoch
    // shares them with its own tree weights.
    const auto training = binned::TrainingData::build(x, params.sp_params.tg_params);
    // n x (1 + 2E), column after column: a constant column, then two per
    // stage. The constant's weight moves the base score: trees fit their
    // target shifted off a zero mean (below), and the shift must not stay in
    // the model.
    std::vector<double> design(n, 1.0);
    std::vector<double> w(1, 0.0);
    std::vector<double> raw(n, base_score);
    std::vector<std::vector<double>> eval_plus, eval_minus;
    double model_base = base_score;  // base_score plus the constant's weight
    // The model's mean loss on the evaluation rows: each stage's components
    // were computed once, when it was added.
    const auto eval_loss = [&] {
        const EvalSet& ev = *run.eval;
        std::vector<double> eval_raw(ev.x.rows, model_base);
        for (std::size_t s = 0; s < run.stages.size(); ++s) {
            const double wp = run.stages[s].weight_plus(), wm = run.stages[s].weight_minus();
            for (std::size_t i = 0; i < ev.x.rows; ++i) eval_raw[i] += wp * eval_plus[s][i] + wm * (-eval_minus[s][i]);
        }
        return loss::mean_value(loss, ev.y, eval_raw.data(), run.eval_weight ? *run.eval_weight : std::vector<double>{});
    };
    if (!options.init_stages.empty()) {
        // The init model's stages and base score as this fit's first epochs:
        // their design columns and evaluation components, its weights.
        common::throw_if_cancelled();
        ORV_INFO(kTarget, "Continuing from " + std::to_string(options.init_stages.size()) + " fitted stages");
        if (!std::isfinite(options.init_base_score)) throw ValueError("init_model's base score is not finite");
        run.stages = std::move(options.init_stages);
        for (const auto& stage : run.stages) {
            const auto [f_plus, f_minus] =
                stage_predictor::extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x);
            newton_detail::append_stage_columns(f_plus, f_minus, design);
            if (run.eval) eval_components(*run.eval, stage, eval_plus.emplace_back(), eval_minus.emplace_back());
        }
        model_base = options.init_base_score;
        weights_of_model(run.stages, base_score, model_base, w);
        raw_scores(design, n, w.size(), base_score, w, raw);
        if (run.eval) run.eval_error = eval_loss();
    }
    double train_loss = mean_loss(loss, y, weights, raw);
    ORV_INFO(kTarget, "Loss " + loss.name() + ", base score " + format::debug(base_score) + ", initial loss " +
                          format::debug(train_loss));
    while (boosting::has_next_epoch(run)) {
        const boosting::EpochPlan plan = boosting::plan_epoch(run);
        const std::size_t e = plan.epoch;
        // The Newton step: the trees fit -g/h with weights h (times the
        // sample's own weight).
        auto tree_weights = std::make_shared<std::vector<double>>(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double h = loss.hessian(y[i], raw[i]);
            run.residual[i] = -loss.gradient(y[i], raw[i]) / h;
            (*tree_weights)[i] = weight_at(weights, i) * h;
        }
        stage_predictor::fitter::UnscaledPredictions unscaled;
        stage_predictor::StagePredictor stage = newton_detail::fit_newton_stage(
            run, params, e, plan.n_iter, boosting::all_trees(plan), training, tree_weights, design,
            data.sample_weight(), recording ? &unscaled : nullptr);
        common::with_epoch(e, [&] {
            auto& [f_plus, f_minus] = unscaled;
            w.push_back(0.0);
            w.push_back(0.0);
            const bool all = newton_detail::projects_all(params, e);
            LossProjection projection = project_loss(loss, y, weights, base_score, design, w.size(), w,
                                                     params.newton_ridge, 1, params.newton_tolerance,
                                                     params.newton_max_steps, !all);
            w = std::move(projection.w);
            ORV_INFO(kTarget, "New projected weights (" + std::to_string(projection.steps) +
                                  " reweighted steps): " + format::debug_array(w));
            // Stages the projection left keep their weights bit for bit.
            for (std::size_t s = 0; all && s < run.stages.size(); ++s) {
                run.stages[s].scaling_plus = w[1 + 2 * s] + w[2 + 2 * s];
                run.stages[s].scaling_minus = w[1 + 2 * s] - w[2 + 2 * s];
            }
            stage.scaling_plus = w[1 + 2 * e] + w[2 + 2 * e];
            stage.scaling_minus = w[1 + 2 * e] - w[2 + 2 * e];
            if (recording) record_epoch(run.stages, stage, e, std::move(f_plus), std::move(f_minus));
            model_base = base_score + w[0];
            run.stages.push_back(std::move(stage));
            weights_of_model(run.stages, base_score, model_base, w);
            raw_scores(design, n, w.size(), base_score, w, raw);
            train_loss = mean_loss(loss, y, weights, raw);
            ORV_INFO(kTarget, "Epoch " + std::to_string(e) + ", loss: " + format::debug(train_loss));
            if (run.eval) {
                eval_components(*run.eval, run.stages.back(), eval_plus.emplace_back(), eval_minus.emplace_back());
                run.eval_error = eval_loss();
                // A NaN would violate the column's NOT NULL and lose the whole flush.
                if (recording && !std::isnan(*run.eval_error)) run_database::log_grid_error_combined(true, *run.eval_error);
                ORV_INFO(kTarget, "Epoch " + std::to_string(e) + ", eval loss: " + format::debug(*run.eval_error));
            }
        });
        run.epoch_open = false;
        ++run.next_epoch;
        if (hook) {
            hook->set_base_score(model_base);
            if (hook->after_epoch(e, run.stages, train_loss, run.eval_error)) break;
        }
    }
    check_finite_fit(train_loss, run.stages);

    LossFit fit;
    if (recording) fit.result.flush_error = recording->finish();
    fit.base_score = model_base;
    fit.result.error = train_loss;
    fit.result.y_hat.resize(n);
    fit.result.residuals.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        fit.result.y_hat[i] = loss.inverse_link(raw[i]);
        fit.result.residuals[i] = y[i] - fit.result.y_hat[i];
    }
    fit.stages = std::move(run.stages);
    return fit;
}

}  // namespace orv::forest
