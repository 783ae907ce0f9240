// Shapley values of a sum of products of per-feature factors.
//
// For one product term and one background row the game is
// v(S) = prod_{j in S} a_j prod_{j not in S} c_j, whose Shapley value is
//     phi_i = (a_i - c_i) * integral_0^1 prod_{j != i} (c_j + s (a_j - c_j)) ds
// (docs/explanations.md derives it). The integrand is a polynomial of degree
// q - 1 in s, so Gauss-Legendre quadrature with ceil(q / 2) nodes is exact, and
// at each node the products over j != i come from prefix and suffix products:
// O(q^2 / 2) for all q players, with no division (a zero factor is harmless).
// Players with a_j == c_j are null players; they are dropped from the game and
// their common factor multiplies the rest.
#include "orv/interpret/contributions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"

namespace orv::interpret {
namespace {

struct Rule {
    std::vector<double> nodes;    // on [0, 1]
    std::vector<double> weights;  // summing to 1
};

// Gauss-Legendre rule with m nodes on [0, 1], by Newton's method on P_m.
Rule gauss_legendre(std::size_t m) {
    Rule r;
    r.nodes.resize(m);
    r.weights.resize(m);
    const double pi = std::numbers::pi;
    for (std::size_t i = 0; i < (m + 1) / 2; ++i) {
        double x = std::cos(pi * (static_cast<double>(i) + 0.75) / (static_cast<double>(m) + 0.5));
        double dp = 1.0;
        for (int iter = 0; iter < 100; ++iter) {
            double p0 = 1.0;
            double p1 = x;
            for (std::size_t k = 2; k <= m; ++k) {
                const double kk = static_cast<double>(k);
                const double p2 = ((2.0 * kk - 1.0) * x * p1 - (kk - 1.0) * p0) / kk;
                p0 = p1;
                p1 = p2;
            }
            if (m == 1) p0 = 1.0;
            // P_m(x) = p1, P_{m-1}(x) = p0.
            dp = static_cast<double>(m) * (x * p1 - p0) / (x * x - 1.0);
            const double step = p1 / dp;
            x -= step;
            if (std::abs(step) < 1e-16) break;
        }
        const double w = 2.0 / ((1.0 - x * x) * dp * dp);
        // Map [-1, 1] to [0, 1]: nodes (1 -+ x) / 2, weights w / 2.
        r.nodes[i] = 0.5 * (1.0 - x);
        r.nodes[m - 1 - i] = 0.5 * (1.0 + x);
        r.weights[i] = 0.5 * w;
        r.weights[m - 1 - i] = 0.5 * w;
    }
    return r;
}

// Rules for every game size up to max_players: exact node counts up to 64
// nodes, powers of two above (more nodes than needed are still exact).
class Rules {
public:
    explicit Rules(std::size_t max_players) {
        const std::size_t need = nodes_for(max_players);
        exact_.push_back(Rule{});
        for (std::size_t m = 1; m <= std::min<std::size_t>(need, kExact); ++m) exact_.push_back(gauss_legendre(m));
        for (std::size_t m = 2 * kExact; m / 2 < need; m *= 2) large_.push_back(gauss_legendre(m));
    }
    const Rule& for_players(std::size_t q) const {
        const std::size_t m = nodes_for(q);
        if (m <= kExact) return exact_[m];
        std::size_t k = 0;
        for (std::size_t size = 2 * kExact; size < m; size *= 2) ++k;
        return large_[k];
    }

private:
    static constexpr std::size_t kExact = 64;
    static std::size_t nodes_for(std::size_t q) { return (q + 1) / 2; }
    std::vector<Rule> exact_;
    std::vector<Rule> large_;
};

// A player's factor in the integrand at node s: c + s (a - c), the blend of
// its background and row factors. Every kernel below multiplies these.
inline double blended(double a, double c, double s) { return c + s * (a - c); }

// prefix[j] = product of the blended factors before j; returns the product of all q.
inline double prefix_products(const double* a, const double* c, std::size_t q, double s, double* prefix) {
    double run = 1.0;
    for (std::size_t j = 0; j < q; ++j) {
        prefix[j] = run;
        run *= blended(a[j], c[j], s);
    }
    return run;
}

// phi[j] += scale * (a_j - c_j) * integral of prod_{l != j} (c_l + s (a_l - c_l)).
void add_game(const Rule& rule, const double* a, const double* c, std::size_t q, double scale, double* phi,
              double* prefix) {
    for (std::size_t node = 0; node < rule.nodes.size(); ++node) {
        const double s = rule.nodes[node];
        const double w = scale * rule.weights[node];
        prefix_products(a, c, q, s, prefix);
        double suffix = w;
        for (std::size_t j = q; j-- > 0;) {
            phi[j] += (a[j] - c[j]) * (prefix[j] * suffix);
            suffix *= blended(a[j], c[j], s);
        }
    }
}

// The two halves of a stage at once: same players, same nodes. Writes
// phi[j] = scale_plus * (game of ap, cp) + scale_minus * (game of am, cm).
void add_two_games(const Rule& rule, const double* ap, const double* cp, const double* am, const double* cm,
                   std::size_t q, double scale_plus, double scale_minus, double* phi, double* prefix_plus,
                   double* prefix_minus) {
    for (std::size_t j = 0; j < q; ++j) phi[j] = 0.0;
    for (std::size_t node = 0; node < rule.nodes.size(); ++node) {
        const double s = rule.nodes[node];
        double run_plus = 1.0;
        double run_minus = 1.0;
        for (std::size_t j = 0; j < q; ++j) {
            prefix_plus[j] = run_plus;
            prefix_minus[j] = run_minus;
            run_plus *= blended(ap[j], cp[j], s);
            run_minus *= blended(am[j], cm[j], s);
        }
        double suffix_plus = scale_plus * rule.weights[node];
        double suffix_minus = scale_minus * rule.weights[node];
        for (std::size_t j = q; j-- > 0;) {
            phi[j] += (ap[j] - cp[j]) * (prefix_plus[j] * suffix_plus) + (am[j] - cm[j]) * (prefix_minus[j] * suffix_minus);
            suffix_plus *= blended(ap[j], cp[j], s);
            suffix_minus *= blended(am[j], cm[j], s);
        }
    }
}

// One stage's factors on a set of rows: [row * p + j], plus and minus half.
struct Factors {
    std::vector<double> plus;
    std::vector<double> minus;
};

void row_factors(const grid_tensor::GridTensor& t, const MatrixView& x, std::size_t i, double* plus, double* minus) {
    for (std::size_t j = 0; j < x.cols; ++j) {
        const std::size_t k = detail::clamped_interval(t, j, x(i, j));
        const double b = detail::backbone_at(t, j, k);
        const double d = detail::tilt_at(t, j, k);
        plus[j] = b * std::exp(d);
        minus[j] = b * std::exp(-d);
    }
}

}  // namespace

namespace detail {

void add_product_game_shapley(const double* a, const double* c, std::size_t q, double scale, double* phi) {
    const Rules rules(q);
    std::vector<double> prefix(q);
    if (q > 0) add_game(rules.for_players(q), a, c, q, scale, phi, prefix.data());
}

}  // namespace detail

namespace {

// What every row's games share: the background's factors per stage (one row
// of per-feature means when independent), the signed weights of the halves.
struct Prepared {
    std::size_t m = 0;
    std::vector<Factors> bg;
    std::vector<double> scale_plus;
    std::vector<double> scale_minus;
    double base = 0.0;
};

Prepared prepare(const Stages& stages, const MatrixView& x, const MatrixView& background, bool independent) {
    const std::size_t p = x.cols;
    if (background.cols != p)
        throw ValueError("x and background must have the same number of columns, got " + std::to_string(p) + " and " +
                         std::to_string(background.cols));
    if (background.rows == 0) throw ValueError("background must have at least one row");
    const std::size_t n_stages = stages.size();
    detail::checked_count(x.rows, p, 1);
    detail::checked_count(background.rows, p, n_stages);

    Prepared prep;
    prep.m = independent ? 1 : background.rows;
    prep.bg.resize(n_stages);
    prep.scale_plus.resize(n_stages);
    prep.scale_minus.resize(n_stages);
    for (std::size_t l = 0; l < n_stages; ++l) {
        const auto& stage = stages[l];
        const grid_tensor::GridTensor& t = stage.primary_grid_tensor;
        if (t.n_features() != p)
            throw ValueError("Feature count mismatch: x has " + std::to_string(p) + " columns but grid has " +
                             std::to_string(t.n_features()));
        detail::check_tensor_lists(t, l);
        prep.scale_plus[l] = stage.weight_plus() * t.lambda_plus;
        prep.scale_minus[l] = -(stage.weight_minus() * t.lambda_minus);
        Factors all;
        all.plus.resize(background.rows * p);
        all.minus.resize(background.rows * p);
        for (std::size_t r = 0; r < background.rows; ++r)
            row_factors(t, background, r, all.plus.data() + r * p, all.minus.data() + r * p);
        if (independent) {
            Factors mean;
            mean.plus.assign(p, 0.0);
            mean.minus.assign(p, 0.0);
            for (std::size_t r = 0; r < background.rows; ++r)
                for (std::size_t j = 0; j < p; ++j) {
                    mean.plus[j] += all.plus[r * p + j];
                    mean.minus[j] += all.minus[r * p + j];
                }
            for (std::size_t j = 0; j < p; ++j) {
                mean.plus[j] /= static_cast<double>(background.rows);
                mean.minus[j] /= static_cast<double>(background.rows);
                // A feature constant over the background must stay a null
                // player exactly, not up to the rounding of its mean.
                bool constant = true;
                for (std::size_t r = 1; r < background.rows && constant; ++r)
                    constant = all.plus[r * p + j] == all.plus[j] && all.minus[r * p + j] == all.minus[j];
                if (constant) {
                    mean.plus[j] = all.plus[j];
                    mean.minus[j] = all.minus[j];
                }
            }
            all = std::move(mean);
        }
        double stage_sum = 0.0;
        for (std::size_t r = 0; r < prep.m; ++r) {
            double pp = 1.0;
            double pm = 1.0;
            for (std::size_t j = 0; j < p; ++j) {
                pp *= all.plus[r * p + j];
                pm *= all.minus[r * p + j];
            }
            stage_sum += prep.scale_plus[l] * pp + prep.scale_minus[l] * pm;
        }
        prep.base += stage_sum / static_cast<double>(prep.m);
        prep.bg[l] = std::move(all);
    }
    return prep;
}

// One game: the q players where a row's factors differ from a background
// row's, their factors, and the halves' weights times the other players'
// common factor.
struct Game {
    std::size_t q = 0;
    std::vector<std::size_t> players;
    std::vector<double> ap, cp, am, cm;
    double scale_plus = 0.0;
    double scale_minus = 0.0;
    // Scratch of the row's computation.
    std::vector<double> game, prefix_plus, prefix_minus, suffix, pair;
    explicit Game(std::size_t p)
        : players(p), ap(p), cp(p), am(p), cm(p), game(p), prefix_plus(p), prefix_minus(p), suffix(p) {}
};

// Calls play(row, game) for every row of x and every stage and background row
// with at least one player: rows in parallel (blocks of a few), each row's
// games in order, so a row's result does not depend on the thread count.
template <class Play>
void for_each_game(const Stages& stages, const MatrixView& x, const Prepared& prep, std::size_t work_per_game,
                   const Play& play) {
    const std::size_t p = x.cols;
    const std::size_t n = x.rows;
    const std::size_t work_per_row = prep.m * stages.size() * work_per_game;
    common::for_blocks(
        n, 4,
        [&](std::size_t i) {
            std::vector<double> a_plus(p), a_minus(p);
            Game g(p);
            for (std::size_t l = 0; l < stages.size(); ++l) {
                row_factors(stages[l].primary_grid_tensor, x, i, a_plus.data(), a_minus.data());
                for (std::size_t r = 0; r < prep.m; ++r) {
                    const double* c_plus = prep.bg[l].plus.data() + r * p;
                    const double* c_minus = prep.bg[l].minus.data() + r * p;
                    std::size_t q = 0;
                    double common_plus = 1.0;
                    double common_minus = 1.0;
                    for (std::size_t j = 0; j < p; ++j) {
                        if (a_plus[j] == c_plus[j] && a_minus[j] == c_minus[j]) {
                            common_plus *= a_plus[j];
                            common_minus *= a_minus[j];
                            continue;
                        }
                        g.players[q] = j;
                        g.ap[q] = a_plus[j];
                        g.cp[q] = c_plus[j];
                        g.am[q] = a_minus[j];
                        g.cm[q] = c_minus[j];
                        ++q;
                    }
                    if (q == 0) continue;
                    g.q = q;
                    g.scale_plus = prep.scale_plus[l] * common_plus;
                    g.scale_minus = prep.scale_minus[l] * common_minus;
                    play(i, g);
                }
            }
        },
        n > 1 && work_per_row * n >= 100000 && !common::in_parallel());
}

// out[a * q + b] += Shapley interaction index of players a != b in the game of
// one half: (a_a - c_a)(a_b - c_b) * integral of prod_{l != a, b} g_l(s).
void add_interactions(const Rule& rule, const double* a, const double* c, std::size_t q, double scale, double* out,
                      double* prefix, double* suffix) {
    for (std::size_t node = 0; node < rule.nodes.size(); ++node) {
        const double s = rule.nodes[node];
        const double w = scale * rule.weights[node];
        prefix_products(a, c, q, s, prefix);
        double run = 1.0;
        for (std::size_t j = q; j-- > 0;) {
            suffix[j] = run;
            run *= blended(a[j], c[j], s);
        }
        for (std::size_t i = 0; i < q; ++i) {
            double between = w * (a[i] - c[i]) * prefix[i];
            for (std::size_t j = i + 1; j < q; ++j) {
                const double v = between * (a[j] - c[j]) * suffix[j];
                out[i * q + j] += v;
                out[j * q + i] += v;
                between *= blended(a[j], c[j], s);
            }
        }
    }
}

// The largest game of any stage: a feature with one interval and no NaN
// factor has the same factors for every row and background row, so it is
// never a player. Bounds the quadrature rules to build.
std::size_t max_players(const Stages& stages, std::size_t p) {
    std::size_t most = 0;
    for (const auto& stage : stages) {
        const grid_tensor::GridTensor& t = stage.primary_grid_tensor;
        std::size_t count = 0;
        for (std::size_t j = 0; j < p; ++j) {
            // A missing cell may differ from the intervals (for NaN rows).
            bool varies = t.backbone_values[j].size() > 1 || t.has_missing_cells();
            for (std::size_t k = 0; k < t.backbone_values[j].size() && !varies; ++k)
                varies = std::isnan(t.backbone_values[j][k] * std::exp(t.tilt_values[j][k])) ||
                         std::isnan(t.backbone_values[j][k] * std::exp(-t.tilt_values[j][k]));
            count += varies ? 1 : 0;
        }
        most = std::max(most, count);
    }
    return most;
}

}  // namespace

Contributions compute_contributions(const Stages& stages, const MatrixView& x, const MatrixView& background,
                                    bool independent) {
    const Prepared prep = prepare(stages, x, background, independent);
    const std::size_t p = x.cols;
    Contributions out;
    out.values = Matrix(x.rows, p);
    out.base_value = prep.base;
    if (x.rows == 0 || stages.empty() || p == 0) return out;
    const Rules rules(max_players(stages, p));
    const double inv_m = 1.0 / static_cast<double>(prep.m);
    for_each_game(stages, x, prep, p * p, [&](std::size_t i, Game& g) {
        add_two_games(rules.for_players(g.q), g.ap.data(), g.cp.data(), g.am.data(), g.cm.data(), g.q, g.scale_plus,
                      g.scale_minus, g.game.data(), g.prefix_plus.data(), g.prefix_minus.data());
        double* phi = out.values.values.data() + i * p;
        for (std::size_t k = 0; k < g.q; ++k) phi[g.players[k]] += g.game[k] * inv_m;
    });
    return out;
}

Interactions compute_interactions(const Stages& stages, const MatrixView& x, const MatrixView& background,
                                  bool independent) {
    const Prepared prep = prepare(stages, x, background, independent);
    const std::size_t p = x.cols;
    detail::checked_count(x.rows, p, p);
    Interactions out;
    out.values = Block3(x.rows, p, p);
    out.base_value = prep.base;
    if (x.rows == 0 || stages.empty() || p == 0) return out;
    const Rules rules(max_players(stages, p));
    const double inv_m = 1.0 / static_cast<double>(prep.m);
    for_each_game(stages, x, prep, p * p * p, [&](std::size_t i, Game& g) {
        const std::size_t q = g.q;
        std::vector<double>& game = g.game;
        std::vector<double>& pair = g.pair;
        pair.assign(q * q, 0.0);
        const Rule& rule = rules.for_players(q);
        add_two_games(rule, g.ap.data(), g.cp.data(), g.am.data(), g.cm.data(), q, g.scale_plus, g.scale_minus,
                      game.data(), g.prefix_plus.data(), g.prefix_minus.data());
        add_interactions(rule, g.ap.data(), g.cp.data(), q, g.scale_plus, pair.data(), g.prefix_plus.data(),
                         g.suffix.data());
        add_interactions(rule, g.am.data(), g.cm.data(), q, g.scale_minus, pair.data(), g.prefix_plus.data(),
                         g.suffix.data());
        // Half of each pair's interaction to either feature; the rest of a
        // feature's Shapley value is its main effect, on the diagonal.
        double* row = out.values.values.data() + i * p * p;
        for (std::size_t a = 0; a < q; ++a) {
            double main = game[a];
            for (std::size_t b = 0; b < q; ++b) {
                if (b == a) continue;
                const double half = 0.5 * pair[a * q + b];
                row[g.players[a] * p + g.players[b]] += half * inv_m;
                main -= half;
            }
            row[g.players[a] * p + g.players[a]] += main * inv_m;
        }
    });
    return out;
}

}  // namespace orv::interpret
