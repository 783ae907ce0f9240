#include "orv/loss/loss.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"

namespace orv::loss {

namespace {

double weight_at(const std::vector<double>& weights, std::size_t i) { return weights.empty() ? 1.0 : weights[i]; }

double weighted_mean(const VectorView& y, const std::vector<double>& weights) {
    double sum = 0.0, total = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) {
        const double w = weight_at(weights, i);
        sum += w * y[i];
        total += w;
    }
    return total > 0.0 ? sum / total : 0.0;
}

// exp of a raw score, kept finite: a score this large already means a
// response beyond any float64 target.
double exp_raw(double f) { return std::exp(std::min(f, 700.0)); }

// The log of the mean response: the minimiser of both log-link losses' sum.
class LogLink : public Loss {
public:
    double inverse_link(double f) const override { return exp_raw(f); }
    double link(double mu) const override { return std::log(mu); }
    double initial_raw(const VectorView& y, const std::vector<double>& weights) const override {
        return std::log(std::max(weighted_mean(y, weights), 1e-300));
    }
};

// Half the Poisson deviance up to terms of y alone: e^f - y f.
class Poisson final : public LogLink {
public:
    std::string name() const override { return "poisson"; }
    double value(double y, double f) const override { return exp_raw(f) - y * f; }
    double gradient(double y, double f) const override { return exp_raw(f) - y; }
    double hessian(double, double f) const override { return std::max(exp_raw(f), 1e-300); }
    void check_target(const VectorView& y) const override {
        double sum = 0.0;
        bool negative = false;
        for (std::size_t i = 0; i < y.size; ++i) {
            negative = negative || y[i] < 0.0;
            sum += y[i];
        }
        if (negative || !(sum > 0.0)) throw ValueError("loss='poisson' requires non-negative y and sum(y) > 0.");
    }
};

// Half the Gamma deviance up to terms of y alone: y e^-f + f.
class Gamma final : public LogLink {
public:
    std::string name() const override { return "gamma"; }
    double value(double y, double f) const override { return y * std::exp(-f) + f; }
    double gradient(double y, double f) const override { return 1.0 - y * std::exp(-f); }
    double hessian(double y, double f) const override { return std::max(y * std::exp(-f), 1e-300); }
    void check_target(const VectorView& y) const override {
        for (std::size_t i = 0; i < y.size; ++i)
            if (!(y[i] > 0.0)) throw ValueError("loss='gamma' requires strictly positive y.");
    }
};

// The pinball loss of quantile q: q r above the target's quantile, (q - 1) r
// below, r = y - f. Trees take its gradient with unit weights (its second
// derivative is zero almost everywhere); the projection minimises the
// quadratic r^2 / (4 |r0|) + (q - 1/2) r, which lies above the loss and
// touches it at the current residual r0 (the classical majoriser of |r|).
class Quantile : public Loss {
public:
    explicit Quantile(double q, double factor = 1.0) : q_(q), factor_(factor) {}
    std::string name() const override { return "quantile"; }
    std::optional<double> quantile() const override { return q_; }
    double value(double y, double f) const override {
        const double r = y - f;
        return factor_ * (r >= 0.0 ? q_ * r : (q_ - 1.0) * r);
    }
    double gradient(double y, double f) const override { return factor_ * (y < f ? 1.0 - q_ : -q_); }
    double hessian(double, double) const override { return factor_; }
    double curvature(double y, double f) const override {
        // The floor keeps a sample sitting on the model from taking all the weight.
        const double r = std::max(std::abs(y - f), 1e-10 * (1.0 + std::abs(y)));
        return factor_ / (2.0 * r);
    }
    double inverse_link(double f) const override { return f; }
    double link(double mu) const override { return mu; }
    double initial_raw(const VectorView& y, const std::vector<double>& weights) const override {
        std::vector<std::size_t> order(y.size);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return y[a] < y[b]; });
        double total = 0.0;
        for (std::size_t i = 0; i < y.size; ++i) total += weight_at(weights, i);
        double seen = 0.0;
        for (std::size_t i : order) {
            seen += weight_at(weights, i);
            if (seen >= q_ * total) return y[i];
        }
        return y.size ? y[order.back()] : 0.0;
    }

private:
    double q_;
    double factor_;
};

// |y - f|: twice the pinball loss of the median.
class AbsoluteError final : public Quantile {
public:
    AbsoluteError() : Quantile(0.5, 2.0) {}
    std::string name() const override { return "absolute_error"; }
    std::optional<double> quantile() const override { return std::nullopt; }
};

// The binary log-loss of raw log-odds f for y in {0, 1}: log(1 + e^f) - y f.
class Logistic final : public Loss {
public:
    std::string name() const override { return "log_loss"; }
    double value(double y, double f) const override {
        const double softplus = f > 0.0 ? f + std::log1p(std::exp(-f)) : std::log1p(std::exp(f));
        return softplus - y * f;
    }
    double gradient(double y, double f) const override { return inverse_link(f) - y; }
    double hessian(double, double f) const override {
        const double p = inverse_link(f);
        return std::max(p * (1.0 - p), 1e-16);
    }
    double inverse_link(double f) const override {
        return f >= 0.0 ? 1.0 / (1.0 + std::exp(-f)) : std::exp(f) / (1.0 + std::exp(f));
    }
    double link(double p) const override { return std::log(p / (1.0 - p)); }
    double initial_raw(const VectorView& y, const std::vector<double>& weights) const override {
        const double p = std::clamp(weighted_mean(y, weights), 1e-12, 1.0 - 1e-12);
        return link(p);
    }
    void check_target(const VectorView& y) const override {
        for (std::size_t i = 0; i < y.size; ++i)
            if (y[i] != 0.0 && y[i] != 1.0)
                throw ValueError("loss='log_loss' needs a target of 0 and 1, got " + format::debug(y[i]) +
                                 " at index " + std::to_string(i));
    }
};

}  // namespace

std::unique_ptr<const Loss> make_loss(const std::string& name, double quantile) {
    if (name == "squared_error") return nullptr;
    if (name == "poisson") return std::make_unique<Poisson>();
    if (name == "gamma") return std::make_unique<Gamma>();
    if (name == "absolute_error") return std::make_unique<AbsoluteError>();
    if (name == "log_loss") return std::make_unique<Logistic>();
    if (name == "quantile") {
        if (!(quantile > 0.0 && quantile < 1.0))
            throw ValueError("quantile must be a number in (0, 1), got " + format::debug(quantile));
        return std::make_unique<Quantile>(quantile);
    }
    if (name == "softmax") throw ValueError("loss='softmax' fits one model per class: it has no single-model loss");
    std::string known;
    for (const char* n : kLossNames) known += (known.empty() ? "\"" : ", \"") + std::string(n) + "\"";
    throw ValueError("loss must be one of " + known + ", got \"" + name + "\"");
}

double mean_value(const Loss& loss, const VectorView& y, const double* f, const std::vector<double>& weights) {
    double sum = 0.0, total = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) {
        const double w = weight_at(weights, i);
        sum += w * loss.value(y[i], f[i]);
        total += w;
    }
    return sum / total;
}

}  // namespace orv::loss
