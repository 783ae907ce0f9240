/*
 * Boosts one raw-score model per class, with all classes coupled through the softmax of their
 * scores. The link between the parts is `raw`, which holds n scores per class, class after class,
 * so row i of class k sits at k * n + i. In an epoch, the probabilities from `raw` give each class
 * that has rows a working response and weights, from which one stage is fitted. project_softmax
 * then re-weights the stages of the classes jointly, set_weights writes the result into the
 * stages, and block_from_model rebuilds `raw` for the next epoch. Design columns, block weights
 * and stages must therefore stay in step: one constant, then two columns and two weights per
 * stage.
 */
#include "orv/forest/softmax.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "orv/binned/training_data.hpp"
#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/fit_context.hpp"
#include "orv/common/format.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/forest/boosting_steps.hpp"
#include "orv/forest/newton.hpp"
#include "orv/logging/simple.hpp"
#include "orv/stage_predictor/fitter.hpp"

namespace orv::forest {

namespace {

constexpr const char* kTarget = "orv::forest::fitter";

// An empty vector stands for unit weights, so an unweighted fit needs no array of ones.
double weight_at(const std::vector<double>& weights, std::size_t i) { return weights.empty() ? 1.0 : weights[i]; }

// The lowest hessian a tree's Newton step divides by (as the binary log-loss's).
constexpr double kMinHessian = 1e-16;

void check_classes(const VectorView& y, std::size_t n_classes, const char* what) {
    for (std::size_t i = 0; i < y.size; ++i) {
        const double c = y[i];
        // Written as a negated conjunction so that NaN, which fails every comparison, is rejected
        // too. A label of 2.5 fails because its floor is 2. Later code casts labels to array
        // indices without checking them again.
        if (!(c >= 0.0 && c < static_cast<double>(n_classes) && c == std::floor(c)))
            throw ValueError(std::string(what) + " must hold class indices 0 to " + std::to_string(n_classes - 1) +
                             " with loss='softmax', got " + format::debug(c) + " at index " + std::to_string(i));
    }
}

// Row i's class probabilities from raw scores (class after class), into p.
void probabilities(const std::vector<double>& raw, std::size_t n, std::size_t n_classes, std::vector<double>& p) {
    p.resize(raw.size());
    common::for_rows(n, n_classes, [&](std::size_t i) {
        // The row's largest score is subtracted before exponentiating, which leaves the ratios
        // unchanged but prevents overflow. Scores 1000 and 1001 become e^-1 and 1, giving about
        // 0.269 and 0.731. With finite scores one term is exactly 1, so the sum below cannot be
        // zero.
        double top = raw[i];
        for (std::size_t k = 1; k < n_classes; ++k) top = std::max(top, raw[k * n + i]);
        double sum = 0.0;
        for (std::size_t k = 0; k < n_classes; ++k) sum += (p[k * n + i] = std::exp(raw[k * n + i] - top));
        for (std::size_t k = 0; k < n_classes; ++k) p[k * n + i] /= sum;
    });
}

// One class's share of the projection: its design (a constant column, then
// f+ - f- and f+ + f- per stage, n values each) and their weights.
struct ClassBlock {
    std::vector<double> design;
    std::vector<double> w;
    // Counts the weights, not the design values, so `design` must hold n * w.size() values
    // whenever a block is projected or scored.
    std::size_t columns() const { return w.size(); }
};

// The loss leaves out the ridge term, and `steps` counts accepted steps only.
struct Projection {
    double mean_loss = 0.0;
    std::size_t steps = 0;
};

// Minimises the mean multinomial log-loss of base + D_k w_k over every
// class's weights, plus each class's ridge (as project_loss's, the constant
// columns unpenalised), by Newton steps on the per-class blocks of the
// hessian (the cross-class terms left out) with a step-halving line search on
// the joint objective. `raw` holds the scores at the blocks' weights on entry
// and at the result's on return.
Projection project_softmax(const VectorView& y, const std::vector<double>& weights, const std::vector<double>& base,
                           std::vector<ClassBlock>& blocks, const ORVBoostedParams& params, bool newest_only,
                           std::vector<double>& raw) {
    const double ridge = params.newton_ridge;
    const std::size_t n = y.size, n_classes = blocks.size();
    double total = 0.0;
    // The gradient and curvature below are sums over rows while the objective is a mean, so the
    // penalty is needed on both scales. A mean penalty of 0.01 with a total weight of 200 enters
    // the Newton system as 2.
    for (std::size_t i = 0; i < n; ++i) total += weight_at(weights, i);
    std::vector<std::vector<double>> mean_penalty(n_classes), penalty(n_classes);
    for (std::size_t k = 0; k < n_classes; ++k) {
        mean_penalty[k] = newton_detail::ridge_penalties(blocks[k].design, n, blocks[k].columns(), ridge, 1);
        penalty[k] = mean_penalty[k];
        for (double& v : penalty[k]) v *= total;
    }
    // Half the penalised squares on the mean scale, to be added to softmax_mean_loss. The line
    // search compares this sum, so a step may raise the plain loss if the ridge term falls by
    // more.
    auto ridge_term = [&](const std::vector<std::vector<double>>& w) {
        double s = 0.0;
        for (std::size_t k = 0; k < n_classes; ++k)
            for (std::size_t j = 0; j < w[k].size(); ++j) s += 0.5 * mean_penalty[k][j] * w[k][j] * w[k][j];
        return s;
    };
    std::vector<std::vector<double>> w(n_classes);
    // The steps work on copies; the blocks receive their new weights only after the loop.
    for (std::size_t k = 0; k < n_classes; ++k) w[k] = blocks[k].w;
    Projection out;
    out.mean_loss = softmax_mean_loss(y, raw, n_classes, weights);
    double current = out.mean_loss + ridge_term(w);
    std::vector<double> p, g(n), c(n), direction(n * n_classes), column, trial(raw.size());
    std::vector<std::vector<double>> delta(n_classes), trial_w(n_classes), moving_penalty(n_classes);
    std::vector<newton_detail::MovingColumns> moving;
    for (std::size_t k = 0; k < n_classes; ++k) {
        // With `newest_only` the choice of columns to move is left to MovingColumns. gather
        // reduces penalties and weights to those columns, and scatter later brings a step back to
        // the block's full length.
        moving.emplace_back(blocks[k].design, n, blocks[k].columns(), newest_only);
        moving_penalty[k] = moving[k].gather(penalty[k]);
    }
    for (std::size_t step = 0; step < params.newton_max_steps; ++step) {
        // Computed once per step, before the class loop, so that each class's block is linearised
        // at the same scores and the order of the classes does not matter.
        probabilities(raw, n, n_classes, p);
        bool any = false;
        for (std::size_t k = 0; k < n_classes; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                const double s = weight_at(weights, i), pk = p[k * n + i];
                // Derivative of the row's loss by its class-k score. With weight 2 and probability
                // 0.3 it is -1.4 if the row belongs to class k and 0.6 otherwise.
                g[i] = s * (pk - (y[i] == static_cast<double>(k) ? 1.0 : 0.0));
                // The floor keeps the curvature of a weighted row above zero when its probability
                // rounds to 0 or 1. A row of zero weight still contributes nothing.
                c[i] = s * std::max(pk * (1.0 - pk), kMinHessian);
            }
            const newton_detail::MovingColumns& m = moving[k];
            const auto d = newton_detail::reweighted_step(g, c, m.design(), m.size(), moving_penalty[k], m.gather(w[k]));
            // A class without a step gets a zero direction, so the other classes can still move in
            // this round.
            const std::vector<double> part = d ? *d : std::vector<double>(m.size(), 0.0);
            any = any || d.has_value();
            // The base is 0 because this is the change in scores along the step, not a score. The
            // line search can then form each trial by adding a multiple of it, without multiplying
            // by the design again.
            newton_detail::raw_scores(m.design(), n, m.size(), 0.0, part, column);
            delta[k] = m.scatter(part);
            std::copy(column.begin(), column.end(), direction.begin() + static_cast<std::ptrdiff_t>(k * n));
        }
        if (!any) break;
        double t = 1.0, trial_loss = out.mean_loss, trial_objective = current;
        bool accepted = false;
        // One step length is shared by the classes, because the blocks were solved separately and
        // their full steps together can overshoot. It starts at 1 and is halved up to 39 times,
        // down to about 1.8e-12.
        for (int halving = 0; halving < 40; ++halving, t *= 0.5) {
            for (std::size_t i = 0; i < raw.size(); ++i) trial[i] = raw[i] + t * direction[i];
            for (std::size_t k = 0; k < n_classes; ++k) {
                trial_w[k].resize(w[k].size());
                for (std::size_t j = 0; j < w[k].size(); ++j) trial_w[k][j] = w[k][j] + t * delta[k][j];
            }
            trial_loss = softmax_mean_loss(y, trial, n_classes, weights);
            trial_objective = trial_loss + ridge_term(trial_w);
            // A trial whose objective is NaN fails this test and is halved like one that rose. An
            // equal objective is accepted.
            if (trial_objective <= current) {
                accepted = true;
                break;
            }
        }
        // Nothing has been swapped yet, so the weights and scores of the last accepted step stand.
        if (!accepted) break;
        const double gain = current - trial_objective;
        // Swapping avoids copies; the old values left in the trial buffers are overwritten before
        // they are read again.
        w.swap(trial_w);
        raw.swap(trial);
        out.mean_loss = trial_loss;
        current = trial_objective;
        ++out.steps;
        // The test is relative to the objective: with a tolerance of 1e-6 and an objective of 0.5,
        // a gain of 5e-7 or less ends the loop. The negated form also stops on NaN.
        if (!(gain > params.newton_tolerance * std::max(std::abs(trial_objective), 1e-300))) break;
    }
    // The raw scores follow the accepted weights exactly (not their sum of steps).
    for (std::size_t k = 0; k < n_classes; ++k) {
        blocks[k].w = w[k];
        newton_detail::raw_scores(blocks[k].design, n, w[k].size(), base[k], w[k], column);
        std::copy(column.begin(), column.end(), raw.begin() + static_cast<std::ptrdiff_t>(k * n));
    }
    out.mean_loss = softmax_mean_loss(y, raw, n_classes, weights);
    return out;
}

// The stage weights of class block `b` into its stages from stage `first`
// on (those before it keep theirs bit for bit).
void set_weights(const ClassBlock& b, std::vector<stage_predictor::StagePredictor>& stages, std::size_t first) {
    // Weights a on f+ - f- and b on f+ + f- amount to (a + b) f+ - (a - b) f-. With a = 0.5 and b
    // = 0.1 the stage gets 0.6 and 0.4. The offset of 1 skips the constant column's weight.
    for (std::size_t s = first; s < stages.size(); ++s) {
        stages[s].scaling_plus = b.w[1 + 2 * s] + b.w[2 + 2 * s];
        stages[s].scaling_minus = b.w[1 + 2 * s] - b.w[2 + 2 * s];
    }
}

// The epochs the init models of a continued fit stand for, after checking
// them: every class with rows has a stage per epoch, every class without
// none, as the fit left them.
std::size_t check_init(const SoftmaxOptions& o, std::size_t n_classes, const std::vector<bool>& present,
                       std::size_t n_features) {
    const auto& init = *o.init_stages;
    // Must come first, since the loops below index both lists by class.
    if (init.size() != n_classes || o.init_base_scores.size() != n_classes)
        throw ValueError("init_model has " + std::to_string(init.size()) + " class models, the fit has n_classes=" +
                         std::to_string(n_classes) + ": pass the list of every class's model of one softmax fit");
    std::size_t epochs = 0;
    // The longest model sets the expected length. With stage counts 5, 5 and 3 and rows in all
    // three classes, the third is rejected.
    for (const auto& stages : init) epochs = std::max(epochs, stages.size());
    for (std::size_t k = 0; k < n_classes; ++k) {
        const std::string name = "init_model's model of class " + std::to_string(k);
        if (init[k].size() != (present[k] ? epochs : 0))
            throw ValueError(name + " has " + std::to_string(init[k].size()) + " stages, expected " +
                             std::to_string(present[k] ? epochs : 0) + (present[k] ? "" : " (no row has this class)") +
                             ": continue the models of one softmax fit on data with the same classes");
        if (!std::isfinite(o.init_base_scores[k])) throw ValueError(name + " has a base score that is not finite");
        for (std::size_t s = 0; s < init[k].size(); ++s)
            if (init[k][s].primary_grid_tensor.n_features() != n_features)
                throw ValueError(name + ", stage " + std::to_string(s) + ", has " +
                                 std::to_string(init[k][s].primary_grid_tensor.n_features()) +
                                 " features, the data has " + std::to_string(n_features));
    }
    return epochs;
}

// Class block `b`'s weights from its model as it stands (stages and base
// score) and its raw scores from them, into class k's share of `raw`: the
// state a fit continued from these models starts from.
void block_from_model(const std::vector<stage_predictor::StagePredictor>& stages, double base, double model_base,
                      std::size_t k, std::size_t n, ClassBlock& b, std::vector<double>& raw, std::vector<double>& column) {
    newton_detail::weights_of_model(stages, base, model_base, b.w);
    newton_detail::raw_scores(b.design, n, b.w.size(), base, b.w, column);
    // Overwrites only the n scores of class k, so the classes can be rebuilt one after another.
    std::copy(column.begin(), column.end(), raw.begin() + static_cast<std::ptrdiff_t>(k * n));
}

}  // namespace

double softmax_mean_loss(const VectorView& y, const std::vector<double>& raw, std::size_t n_classes,
                         const std::vector<double>& weights) {
    const std::size_t n = y.size;
    std::vector<double> row_loss(n);
    // Each row writes its own slot and the weighted sum is taken afterwards in row order, so the
    // rounding of the total does not depend on how the rows were spread over threads.
    common::for_rows(n, n_classes, [&](std::size_t i) {
        double top = raw[i];
        for (std::size_t k = 1; k < n_classes; ++k) top = std::max(top, raw[k * n + i]);
        double sum = 0.0;
        for (std::size_t k = 0; k < n_classes; ++k) sum += std::exp(raw[k * n + i] - top);
        // Adding `top` back undoes the shift inside the logarithm. For scores 1000 and 1001 with
        // class 0 as the label this is 0.313 + 1001 - 1000 = 1.313, the negative log of 0.269.
        row_loss[i] = std::log(sum) + top - raw[static_cast<std::size_t>(y[i]) * n + i];
    });
    double s = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = weight_at(weights, i);
        s += wi * row_loss[i];
        total += wi;
    }
    // The weights must not sum to zero, or the result is NaN. check_sample_weight enforces this
    // for sample weights.
    return s / total;
}

SoftmaxFit fit_boosted_softmax(const grid_tensor::CheckedData& data, const ORVBoostedParams& params,
                               std::size_t n_classes, SoftmaxOptions options) {
    const MatrixView& x = data.x();
    const VectorView& y = data.y();
    if (n_classes < 2) throw ValueError("loss='softmax' needs n_classes of at least 2, got " + std::to_string(n_classes));
    check_classes(y, n_classes, "y");
    if (options.eval) check_classes(options.eval->y, n_classes, "eval_set's y");
    if (params.visualdb_path) throw ValueError("visualdb is not supported with loss='softmax' yet");
    // A limit equal to or above the row count changes nothing and is accepted: 1000 passes for
    // 1000 rows but not for 1001.
    if (params.projection_rows && x.rows > *params.projection_rows)
        throw ValueError("projection_rows is not supported with loss='softmax' yet: its weights are projected on "
                         "every row (projection_rows=None)");
    boosting::BoostingRun run = boosting::start(data, params, true, options.eval);
    const std::size_t n = x.rows;
    const std::vector<double> weights = data.sample_weight() ? *data.sample_weight() : std::vector<double>{};

    // The start: the log of each class's weighted frequency.
    std::vector<double> freq(n_classes, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        freq[static_cast<std::size_t>(y[i])] += weight_at(weights, i);
        total += weight_at(weights, i);
    }
    std::vector<double> base(n_classes);
    std::vector<bool> present(n_classes);
    for (std::size_t k = 0; k < n_classes; ++k) {
        // The floor keeps the start finite for a class without weight, at about -27.6. A class
        // holding a quarter of the weight starts at log 0.25, about -1.386.
        base[k] = std::log(std::max(freq[k] / total, 1e-12));
        // Decided by weight, not by row count: a class found only in rows of zero weight counts as
        // absent and gets no stages.
        present[k] = freq[k] > 0.0;
    }

    const auto training = binned::TrainingData::build(x, params.sp_params.tg_params);
    std::vector<ClassBlock> blocks(n_classes);
    std::vector<double> raw(n * n_classes);
    for (std::size_t k = 0; k < n_classes; ++k) {
        // The constant column starts with weight 0, so the block's scores equal the class's base,
        // which is what `raw` is filled with here.
        blocks[k].design.assign(n, 1.0);
        blocks[k].w.assign(1, 0.0);
        std::fill(raw.begin() + static_cast<std::ptrdiff_t>(k * n), raw.begin() + static_cast<std::ptrdiff_t>((k + 1) * n),
                  base[k]);
    }
    std::vector<std::vector<stage_predictor::StagePredictor>> stages(n_classes);
    // Per class and stage, its unscaled components on the evaluation rows.
    std::vector<std::vector<std::vector<double>>> eval_plus(n_classes), eval_minus(n_classes);
    std::optional<double> eval_error;
    // `base` stays fixed as the offset the projections work from. `current_base` adds the constant
    // column's weight and is the base score the models are reported with.
    std::vector<double> p, column, current_base = base;
    if (options.init_stages) {
        // The init models as this fit's first epochs: what every class drew
        // from the generator, their design columns and evaluation components.
        const std::size_t epochs = check_init(options, n_classes, present, x.cols);
        // Absent classes have no stages to replay from, so the first class with rows serves. One
        // exists because the total weight is positive. The replay reads its stages, so it has to
        // precede the move further down.
        const std::size_t reference = static_cast<std::size_t>(
            std::find(present.begin(), present.end(), true) - present.begin());
        boosting::replay_plans(run, (*options.init_stages)[reference]);
        // Repeats the draws the epoch loop makes for classes 1 and up, absent ones included,
        // because that loop draws before it skips them. Three classes and five epochs make ten
        // calls.
        for (std::size_t e = 0; e < epochs; ++e)
            for (std::size_t k = 1; k < n_classes; ++k) stage_predictor::fitter::draw_tree_seeds(run.rng, run.sp.n_trees);
        common::throw_if_cancelled();
        ORV_INFO(kTarget, "Continuing from " + std::to_string(epochs) + " fitted stages per class");
        for (std::size_t k = 0; k < n_classes; ++k) {
            stages[k] = std::move((*options.init_stages)[k]);
            for (const auto& stage : stages[k]) {
                const auto [f_plus, f_minus] =
                    stage_predictor::extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x);
                // The columns go in by stage order, since set_weights finds a stage's weights by
                // its index. They must all be there before block_from_model scores the block.
                newton_detail::append_stage_columns(f_plus, f_minus, blocks[k].design);
                if (run.eval)
                    newton_detail::eval_components(*run.eval, stage, eval_plus[k].emplace_back(),
                                                   eval_minus[k].emplace_back());
            }
            current_base[k] = options.init_base_scores[k];
            block_from_model(stages[k], base[k], current_base[k], k, n, blocks[k], raw, column);
        }
    }
    double train_loss = softmax_mean_loss(y, raw, n_classes, weights);
    ORV_INFO(kTarget, "Loss softmax over " + std::to_string(n_classes) + " classes, initial loss " +
                          format::debug(train_loss));
    while (boosting::has_next_epoch(run)) {
        const boosting::EpochPlan plan = boosting::plan_epoch(run);
        const std::size_t e = plan.epoch;
        // Taken once per epoch, so each class's stage answers the same scores and no class sees
        // another's new stage before the projection.
        probabilities(raw, n, n_classes, p);
        for (std::size_t k = 0; k < n_classes; ++k) {
            // Class 0 takes the epoch's seeds, every further class its own
            // draw from the fit's generator.
            std::vector<std::uint64_t> seeds =
                k == 0 ? plan.seeds : stage_predictor::fitter::draw_tree_seeds(run.rng, run.sp.n_trees);
            // Must stay below the seed draw: skipping earlier would shift the generator for the
            // classes that follow.
            if (!present[k]) continue;
            auto tree_weights = std::make_shared<std::vector<double>>(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double pk = p[k * n + i];
                const double h = std::max(pk * (1.0 - pk), kMinHessian);
                // At probability 0.2 the hessian is 0.16, so a row of class k gets 0.8 / 0.16 = 5
                // and any other row -0.2 / 0.16 = -1.25. The buffer belongs to the run and is
                // overwritten for the next class, so the stage must be fitted before the loop goes
                // on.
                run.residual[i] = ((y[i] == static_cast<double>(k) ? 1.0 : 0.0) - pk) / h;
                (*tree_weights)[i] = weight_at(weights, i) * h;
            }
            boosting::EpochPlan class_plan = plan;
            class_plan.seeds = std::move(seeds);
            stage_predictor::StagePredictor stage = newton_detail::fit_newton_stage(
                run, params, e, plan.n_iter, boosting::all_trees(class_plan), training, tree_weights, blocks[k].design,
                data.sample_weight());
            common::with_epoch(e, [&] {
                // One zero weight for each of the new stage's two columns. The stage adds nothing
                // to the scores until the projection, so `raw` still matches the blocks when it is
                // passed in.
                blocks[k].w.push_back(0.0);
                blocks[k].w.push_back(0.0);
                if (run.eval) {
                    newton_detail::eval_components(*run.eval, stage, eval_plus[k].emplace_back(),
                                                   eval_minus[k].emplace_back());
                }
                // Comes last because the evaluation components above are read from the stage
                // before it is moved away.
                stages[k].push_back(std::move(stage));
            });
        }
        common::with_epoch(e, [&] {
            const bool all = newton_detail::projects_all(params, e);
            const Projection projection = project_softmax(y, weights, base, blocks, params, !all, raw);
            for (std::size_t k = 0; k < n_classes; ++k) {
                // If only the newest stage was projected, writing starts at the last index, such
                // as 3 of 4 stages. The test for an empty list keeps size() - 1 from wrapping
                // around for an absent class.
                set_weights(blocks[k], stages[k], all || stages[k].empty() ? 0 : stages[k].size() - 1);
                current_base[k] = base[k] + blocks[k].w[0];
                // The next epoch goes on from the models as they stand, as a
                // fit continued from them does.
                block_from_model(stages[k], base[k], current_base[k], k, n, blocks[k], raw, column);
            }
            train_loss = softmax_mean_loss(y, raw, n_classes, weights);
            ORV_INFO(kTarget, "Epoch " + std::to_string(e) + ", " + std::to_string(projection.steps) +
                                  " reweighted steps, loss: " + format::debug(train_loss));
            if (run.eval) {
                const EvalSet& ev = *run.eval;
                const std::size_t m = ev.x.rows;
                // Rebuilt from the base each epoch, because a projection can change the weights of
                // earlier stages. The unscaled components are kept per stage, so no tree has to be
                // evaluated again.
                std::vector<double> eval_raw(m * n_classes);
                for (std::size_t k = 0; k < n_classes; ++k) {
                    double* r = eval_raw.data() + k * m;
                    std::fill(r, r + m, current_base[k]);
                    for (std::size_t s = 0; s < stages[k].size(); ++s) {
                        const double wp = stages[k][s].weight_plus(), wm = stages[k][s].weight_minus();
                        for (std::size_t i = 0; i < m; ++i) r[i] += wp * eval_plus[k][s][i] + wm * (-eval_minus[k][s][i]);
                    }
                }
                eval_error = softmax_mean_loss(ev.y, eval_raw, n_classes,
                                               run.eval_weight ? *run.eval_weight : std::vector<double>{});
                ORV_INFO(kTarget, "Epoch " + std::to_string(e) + ", eval loss: " + format::debug(*eval_error));
            }
        });
        // The epoch is closed and counted before the hook runs, so a hook that ends the fit leaves
        // the run with this epoch complete.
        run.epoch_open = false;
        ++run.next_epoch;
        if (options.hook && options.hook->after_epoch(e, stages, current_base, train_loss, eval_error)) break;
    }
    // Also reached when no epoch ran. The stage weights are tested besides the loss, so a model
    // with an infinite or NaN weight is not returned.
    bool finite = std::isfinite(train_loss);
    for (const auto& class_stages : stages)
        for (const auto& stage : class_stages)
            finite = finite && std::isfinite(stage.weight_plus()) && std::isfinite(stage.weight_minus());
    if (!finite) throw ValueError("the fit overflowed: training loss " + format::debug(train_loss) +
                                  " or a stage weight is not finite");

    SoftmaxFit fit;
    fit.base_scores = current_base;
    fit.result.error = train_loss;
    // `raw` was last rebuilt from the final stages and bases, so these probabilities are those of
    // the returned models.
    probabilities(raw, n, n_classes, p);
    fit.result.y_hat.resize(n);
    fit.result.residuals.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        fit.result.y_hat[i] = p[static_cast<std::size_t>(y[i]) * n + i];
        fit.result.residuals[i] = 1.0 - fit.result.y_hat[i];
    }
    fit.stages = std::move(stages);
    return fit;
}

}  // namespace orv::forest
