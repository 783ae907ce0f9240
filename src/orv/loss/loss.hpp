// Losses a boosted model can minimise besides the squared error, one small
// interface each: the per-sample value and its first two derivatives in the
// raw score, the link between the raw score and the response, and the
// constant raw score a fit starts from.
//
// The squared error has no object here: it keeps the boosting loop's own
// least-squares path, bit for bit. Every other loss goes through Newton
// steps (forest/newton.hpp).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv/common/matrix.hpp"

namespace orv::loss {

class Loss {
public:
    virtual ~Loss() = default;

    // The name it is chosen by ("poisson", "quantile", ...).
    virtual std::string name() const = 0;
    // The quantile of "quantile"; absent for every other loss.
    virtual std::optional<double> quantile() const { return std::nullopt; }

    // Per sample, at raw score f for target y.
    virtual double value(double y, double f) const = 0;
    virtual double gradient(double y, double f) const = 0;
    // The weight of a sample in a tree's Newton step (its working response is
    // -gradient / hessian). Positive.
    virtual double hessian(double y, double f) const = 0;
    // The curvature of a quadratic the weight projection minimises in place of
    // the loss: the hessian for a smooth loss; for the piecewise linear ones
    // that of a quadratic lying above the loss and touching it at f, so that
    // each reweighted step can only lower the loss. Positive.
    virtual double curvature(double y, double f) const { return hessian(y, f); }

    // Response from raw score and back (exp / log, the logistic sigmoid / logit, identity).
    virtual double inverse_link(double f) const = 0;
    virtual double link(double mu) const = 0;

    // The constant raw score that minimises the weighted loss over y (weights
    // empty: all 1). y has passed check_target.
    virtual double initial_raw(const VectorView& y, const std::vector<double>& weights) const = 0;

    // ValueError when y holds a value outside the loss's domain.
    virtual void check_target(const VectorView& y) const { (void)y; }
};

// The names a fit accepts, "squared_error" first; make_loss makes all but
// "softmax", the loss of several models at once (forest/softmax.hpp).
inline constexpr std::array<const char*, 7> kLossNames = {"squared_error", "poisson", "gamma",    "absolute_error",
                                                           "quantile",      "log_loss", "softmax"};

// The loss called `name`; nullptr for "squared_error" (the least-squares path).
// `quantile` is read by "quantile" only and must lie in (0, 1). Unknown names
// and quantiles outside (0, 1) are a ValueError.
std::unique_ptr<const Loss> make_loss(const std::string& name, double quantile = 0.5);

// Sum of weights[i] * loss.value(y[i], f[i]) over i, divided by the sum of
// the weights (weights empty: all 1): the mean loss of a model's raw scores.
double mean_value(const Loss& loss, const VectorView& y, const double* f, const std::vector<double>& weights);

}  // namespace orv::loss
