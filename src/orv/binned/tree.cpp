#include "orv/binned/tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "orv/binned/scatter.hpp"
#include "orv/binned/prefix_scan.hpp"
#include "orv/binned/subtract.hpp"
#include "orv/common/cancel.hpp"
#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/grid_tensor/fit.hpp"
#include "orv/grid_tensor/identification.hpp"
#include "orv/grid_tensor/logging_helpers.hpp"
#include "orv/grid_tensor/reducer.hpp"
#include "orv/grid_tensor/refinement.hpp"
#include "orv/grid_tensor/search.hpp"
#include "orv/grid_tensor/tree_features.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/channel.hpp"
#include "orv/run_database/logging_state.hpp"

namespace orv::binned {

using namespace grid_tensor;

namespace {

constexpr const char* kTarget = "orv::grid_tensor::fit";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Statistics

using refinement::part_update;
using refinement::PartUpdate;
using reducer::clamp_backbone;
using reducer::clamp_tilt;
using reducer::ratio;
using reducer::side_change;
using reducer::SideChange;

// ---------------------------------------------------------------------------
// Per-tree state: per-sample components, per-bin sums and per-boundary caches.
// Split positions are kept as boundary indices of the feature's bins.

struct FeatureState {
    std::vector<std::size_t> splits;   // ascending boundary indices
    std::vector<double> backbone{1.0};
    std::vector<double> tilt{0.0};
    // Per boundary b (index 0 unused): the split caches; dead = never a candidate again.
    // With lazy gains only `dead` and `prefix` (the sums of the interval's
    // bins below b) are kept up to date; gain, left and right are computed
    // from them where the search reads them.
    std::vector<double> gain;
    std::vector<UpdatePair> left, right;
    std::vector<char> dead;
    std::vector<Sums> prefix;
    // Per interval and per split.
    std::vector<Sums> interval_sums;
    std::vector<double> resplit_gain;
    std::vector<UpdatePair> resplit_left, resplit_right;
    std::size_t hist_offset = 0;
};

// Which per-sample terms a tree forms: L2 without sample weights (the weight 1
// left out), any refinement without them, and with them.
enum class Terms { L2, Huber, Weighted };

template <class Code>
class Tree {
public:
    Tree(const MatrixView& x, const VectorView& y, const GridTensorParams& params, const BinnedData& data,
         const Code* codes, const double* sample_weight, const double* count_weight)
        : x_(x), y_(y), data_(data), codes_(codes), sample_weight_(sample_weight), count_weight_(count_weight),
          n_(data.n), p_(data.p),
          refinement_(refinement::RefinementStrategy::from_params(params.refinement_strategy_params)),
          split_params_(params.split_strategy_params), cells_(params.allow_missing),
          subtract_(params.histogram_subtraction && refinement_.kind == RefinementKind::L2) {}

    void initialize();
    SplitStrategyState& split_state() { return split_state_; }
    void run(std::uint64_t n_iter, random::ChaCha12Rng& rng);
    // Without `with_result` the training rows are not predicted: the
    // FitResult is empty with error NaN (a stage's trees need only the tensor).
    std::pair<FitResult, GridTensor> result(bool with_result = true);

private:
    const BinnedData::Feature& bins(std::size_t j) const { return data_.features[j]; }
    std::size_t position(std::size_t j, std::size_t b) const { return bins(j).starts[b]; }
    // Boundary index of a split position (every admissible position is one).
    std::size_t boundary_of(std::size_t j, std::size_t pos) const {
        const auto& s = bins(j).starts;
        const auto it = std::lower_bound(s.begin(), s.end(), static_cast<std::uint32_t>(pos));
        if (it == s.end() || *it != pos) throw InternalError("split position is not a bin boundary");
        return static_cast<std::size_t>(it - s.begin());
    }
    bool single() const;
    // With L2 weights and no sample weights (Terms::L2) the weight 1 is left
    // out: multiplying by 1 is exact. Sample weights get their own variant, so
    // the unweighted kernels stay as they are.
    template <Terms kMode = Terms::Huber>
    Sums terms(const Sample& s) const {
        const double u = s.f_plus;
        const double v = s.f_minus;
        const double res = s.residual;
        if constexpr (kMode == Terms::L2) {
            return {u * u, v * v, u * v, res * u, res * v};
        } else {
            double w = refinement_.weight(s.residual);
            if constexpr (kMode == Terms::Weighted) w *= sample_weight_[&s - samples_.data()];
            return {w * u * u, w * v * v, w * u * v, w * res * u, w * res * v};
        }
    }
    // The change of one sample's terms when its components take the ratios.
    template <Terms kMode>
    Sums update_sample(Sample& s, double r_plus, double r_minus) const {
        const Sums before = terms<kMode>(s);
        s.f_plus *= r_plus;
        s.f_minus *= r_minus;
        const double prediction = s.f_plus - s.f_minus;
        s.residual = s.y - prediction;
        return terms<kMode>(s) - before;
    }
    // Runs body(std::integral_constant<Terms, the variant of this tree>).
    template <class Body>
    void with_weights(Body&& body) const {
        if (sample_weight_) body(std::integral_constant<Terms, Terms::Weighted>{});
        else if (refinement_.kind == RefinementKind::L2) body(std::integral_constant<Terms, Terms::L2>{});
        else body(std::integral_constant<Terms, Terms::Huber>{});
    }
    // Adds delta[k] into the bins of code row k of `rows` for k < count; the
    // codes of feature run_feature (p = none) come in runs.
    // (skip_feature, when below p, is left out.)
    void scatter_rows(Bins hist, const Code* rows, const Sums* delta, std::size_t count, std::size_t run_feature,
                      std::size_t skip_feature) const;
    void scatter_rows(Bins hist, const Code* rows, const Sums* delta, std::size_t count, std::size_t run_feature) const {
        scatter_rows(hist, rows, delta, count, run_feature, p_);
    }
    void flush(Bins hist, Scratch<Code>& batch, std::size_t run_feature, std::size_t skip_feature) const {
        scatter_rows(hist, batch.rows.data(), batch.delta.data(), batch.count, run_feature, skip_feature);
        batch.count = 0;
    }
    void flush(Bins hist, Scratch<Code>& batch, std::size_t run_feature) const {
        scatter_rows(hist, batch.rows.data(), batch.delta.data(), batch.count, run_feature);
        batch.count = 0;
    }
    // Queues sample c's change, flushing a full batch.
    void queue(Bins hist, Scratch<Code>& batch, std::size_t c, const Sums& delta, std::size_t run_feature) const {
        batch.delta[batch.count] = delta;
        copy_row(batch.rows.data() + batch.count * p_, codes_ + c * p_, p_ * sizeof(Code));
        if (++batch.count == kBatch) flush(hist, batch, run_feature);
    }
    template <class Body>
    void over_chunks(Body&& body);
    std::size_t chunk_rows() const;
    // update_samples on the pool's spare threads: the changes of the samples
    // first (independent per sample), then the bin sums one feature pair per
    // item, each bin getting the changes in the order of the serial pass.
    bool update_spread(std::size_t f, std::size_t b_lower, std::size_t b_split, std::size_t b_upper,
                       const UpdatePair& left, const UpdatePair& right);
    // With histogram subtraction, when one side holds more rows than the rest
    // together: scatters the other two parts' terms and derives its sums.
    bool update_subtract(std::size_t f, std::size_t b_lower, std::size_t b_split, std::size_t b_upper,
                         const UpdatePair& left, const UpdatePair& right);
    void update_samples(std::size_t f, std::size_t b_lower, std::size_t b_split, std::size_t b_upper,
                        const UpdatePair& left, const UpdatePair& right);
    void refresh_interval(std::size_t j, std::size_t t, bool single);
    void refresh_feature(std::size_t j, bool single);
    void refresh_all();
    // The gain and updates of a split of feature j at boundary bb, as the
    // eager caches hold them (NaN gain = no candidate).
    struct Split {
        double gain;
        UpdatePair left, right;
    };
    Split split_at(std::size_t j, std::size_t bb) const {
        const FeatureState& fs = features_[j];
        if (!lazy_ || fs.dead[bb]) return {fs.gain[bb], fs.left[bb], fs.right[bb]};
        const std::size_t t = count_le(fs.splits, bb);
        const Sums& left = fs.prefix[bb];
        const PartUpdate l = part_update(gain_params_, one_, left);
        const PartUpdate r = part_update(gain_params_, one_, fs.interval_sums[t] - left);
        return {l.gain + r.gain, l.update, r.update};
    }
    // The tree's gains as the shared search reads them: a run of admissible
    // positions is a run of consecutive bin boundaries.
    struct GainView {
        const Tree& t;
        std::size_t n_features() const { return t.p_; }
        const double* run_gains(std::size_t f, const Interval& run) const {
            if (t.lazy_) throw InternalError("lazy gains are read one at a time");
            const std::size_t bb = t.boundary_of(f, run.start);
            if (bb + run.len > t.bins(f).bins() || t.position(f, bb + run.len - 1) != run.end() - 1)
                throw InternalError("admissible run is not a run of bin boundaries");
            return t.features_[f].gain.data() + bb;
        }
        double gain(std::size_t f, std::size_t k) const { return t.split_at(f, t.boundary_of(f, k)).gain; }
        std::size_t resplit_features() const { return t.p_; }
        std::span<const double> resplit_gains(std::size_t f) const { return t.features_[f].resplit_gain; }
        std::pair<UpdatePair, UpdatePair> split_updates(std::size_t f, std::size_t k) const {
            const Split s = t.split_at(f, t.boundary_of(f, k));
            return {s.left, s.right};
        }
        ResplitAct resplit(std::size_t f, std::size_t b) const {
            const FeatureState& fs = t.features_[f];
            ResplitAct act;
            act.left_update = fs.resplit_left[b];
            act.right_update = fs.resplit_right[b];
            act.position = t.position(f, fs.splits[b]);
            return act;
        }
    };
    void apply_split(const SplitAct& a);
    void apply_resplit(const ResplitAct& a);
    // Telemetry, in the events the per-position fit records; positions are
    // indices into the feature's sorted order (a boundary is the count of
    // samples left of it).
    void record_split_event(run_database::SplitAction kind, std::size_t f, std::size_t a, double gain, double err_before);
    void record_round(std::uint64_t iter_no);

    MatrixView x_;
    VectorView y_;
    const BinnedData& data_;
    const Code* codes_;
    const double* sample_weight_;  // null: unweighted
    const double* count_weight_;   // what the row-count rules count (search::RowCounts); null: rows
    std::size_t n_, p_;
    refinement::RefinementStrategy refinement_;
    GainParams gain_params_{refinement_.alpha, refinement_.tilt_tau, refinement_.tilt_rho};
    SplitStrategyParams split_params_;
    bool cells_;  // missing cells: a feature's missing bin is an interval from the start
    // Histogram subtraction (L2 only: its terms scale with the ratios, see update_subtract).
    bool subtract_;
    // Random proposals read only a few gains: after the first refresh they are
    // computed where read, from the same sums by the same operations.
    bool lazy_ = false;
    bool one_ = true;  // single() at the last refresh

    std::vector<Sample> samples_;
    BinTable hist_;
    std::vector<std::size_t> offsets_;  // per feature: its first bin in hist_
    std::size_t hist_size_ = 0;
    BinTable partial_;                  // per chunk of samples: its own copy of hist_
    BinTable parts_;                    // histogram subtraction: the two scattered parts' sums
    std::vector<FeatureState> features_;
    SplitStrategyState split_state_;
    double lambda_plus_ = 1e-10, lambda_minus_ = 1e-10;
    double error_ = 0.0;
    std::size_t active_splits_ = 0, split_count_ = 0, resplit_count_ = 0, consecutive_resplits_ = 0;
    std::optional<run_database::LoggingState> log_;
    std::uint64_t iteration_ = 0, last_round_ = 0;
};

template <class Code>
bool Tree<Code>::single() const {
    if (lambda_minus_ > 1e-10) return false;
    for (const auto& fs : features_)
        for (double d : fs.tilt)
            if (!(std::abs(d) < 1e-10)) return false;
    return true;
}

template <class Code>
void Tree<Code>::initialize() {
    // As FittingState::create: components 1e-10, prediction 0, residuals y.
    samples_.resize(n_);
    double err = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        const double r = y_[i] - 0.0;
        samples_[i].y = y_[i];
        samples_[i].residual = r;
        err += sample_weight_ ? sample_weight_[i] * r * r : r * r;
    }
    error_ = err;
    features_.assign(p_, FeatureState{});
    std::tie(lambda_plus_, lambda_minus_) = initial_lambdas(
        n_, [&](std::size_t i) { return samples_[i].residual; },
        [&](std::size_t i, double rho) {
            return sample_weight_ ? refinement_.weight(rho) * sample_weight_[i] : refinement_.weight(rho);
        });
    for (Sample& s : samples_) {
        s.f_plus = lambda_plus_;
        s.f_minus = lambda_minus_;
        s.residual = s.y - (s.f_plus - s.f_minus);
    }

    std::size_t offset = 0;
    for (std::size_t j = 0; j < p_; ++j) {
        FeatureState& fs = features_[j];
        const std::size_t nb = bins(j).bins();
        fs.hist_offset = offset;
        offset += nb;
        fs.gain.assign(nb, 0.0);
        fs.left.assign(nb, {kNaN, kNaN});
        fs.right.assign(nb, {kNaN, kNaN});
        fs.dead.assign(nb, 0);
        fs.prefix.assign(nb, Sums{});
        fs.interval_sums.assign(1, Sums{});
        if (cells_ && bins(j).missing_bin()) {
            // The missing rows' bin is an interval of its own that no split
            // moves: its boundary is a grid split from the start, never a candidate.
            fs.splits.assign(1, nb - 1);
            fs.backbone.assign(2, 1.0);
            fs.tilt.assign(2, 0.0);
            fs.interval_sums.assign(2, Sums{});
            fs.dead[nb - 1] = 1;
            fs.gain[nb - 1] = kNaN;
        }
    }
    hist_.assign(offset);
    hist_size_ = offset;
    offsets_.resize(p_);
    for (std::size_t j = 0; j < p_; ++j) offsets_[j] = features_[j].hist_offset;
    over_chunks([&](std::size_t begin, std::size_t end, Bins h) {
        std::vector<Sums> delta(kBatch);
        for (std::size_t c0 = begin; c0 < end; c0 += kBatch) {
            const std::size_t m = std::min(kBatch, end - c0);
            with_weights([&](auto l2) {
                for (std::size_t k = 0; k < m; ++k) delta[k] = terms<decltype(l2)::value>(samples_[c0 + k]);
            });
            scatter_rows(h, codes_ + c0 * p_, delta.data(), m, p_);
        }
    });
    const bool one = single();
    one_ = one;
    for (std::size_t j = 0; j < p_; ++j) {
        if (features_[j].splits.empty()) refresh_interval(j, 0, one);
        else refresh_feature(j, one);
    }
    lazy_ = std::holds_alternative<RandomSplit>(split_params_) && refinement::gain_params_bounded(gain_params_);

    // Admissible positions: the maximal runs of consecutive candidate positions,
    // clipped to the window that leaves min_interval_samples on each side.
    // (In a weighted fit counted samples, see search::RowCounts.)
    auto window = search::admissible_window(split_params_, n_);
    const search::RowCounts counts{count_weight_};
    split_state_.allowed.assign(p_, {});
    split_state_.allowed_counts.assign(p_, 0);
    for (std::size_t j = 0; j < p_; ++j) {
        const FeatureState& fs = features_[j];
        const auto& starts = bins(j).starts;
        const std::vector<std::uint32_t>* sorted = count_weight_ ? &data_.order->sorted_indices[j] : nullptr;
        if (sorted) window = search::admissible_window(split_params_, counts, *sorted);
        std::size_t bb = 1;
        const std::size_t nb = bins(j).bins();
        while (bb < nb) {
            if (fs.dead[bb] || std::isnan(fs.gain[bb])) {
                ++bb;
                continue;
            }
            const std::size_t run_start = starts[bb];
            std::size_t run_end = run_start + 1;
            ++bb;
            while (bb < nb && starts[bb] == run_end && !fs.dead[bb] && !std::isnan(fs.gain[bb]) &&
                   (!sorted || counts.continues(*sorted, run_end))) {
                ++run_end;
                ++bb;
            }
            search::add_admissible_run(split_state_, j, run_start, run_end, window);
        }
    }
}

// Recomputes the split caches of interval t of feature j from the bin sums:
// candidates leave at least one sample on the left and two on the right
// (counted samples in a weighted fit); the positions at the interval's start
// and just before its end (every other one in a weighted fit) are excluded for good.
template <class Code>
void Tree<Code>::refresh_interval(std::size_t j, std::size_t t, bool one) {
    FeatureState& fs = features_[j];
    const auto& starts = bins(j).starts;
    const std::size_t nb = bins(j).bins();
    const std::size_t b_lo = t == 0 ? 0 : fs.splits[t - 1];
    const std::size_t b_hi = t == fs.splits.size() ? nb : fs.splits[t];
    const std::size_t s = starts[b_lo];
    const std::size_t e = starts[b_hi];
    const Bins h = hist_.bins().at(fs.hist_offset);
    const Sums total = sum_bins(h, b_lo, b_hi);
    fs.interval_sums[t] = total;
    if (e - s < 2) return;
    auto kill = [&](std::size_t bb) {
        fs.dead[bb] = 1;
        fs.gain[bb] = kNaN;
        fs.left[bb] = fs.right[bb] = {kNaN, kNaN};
    };
    if (b_lo > 0) kill(b_lo);
    // The loop is written out per mode, so that an unweighted fit runs the
    // loop it had before weights.
    auto scan = [&](auto weighted) {
        // The candidates of a weighted fit: positions [first, last].
        std::size_t first = s + 1, last = e - 2;
        if constexpr (decltype(weighted)::value)
            std::tie(first, last) = search::RowCounts{count_weight_}.candidates(data_.order->sorted_indices[j], s, e);
        // The gain and updates of boundary bb, whose prefix is left.
        auto evaluate = [&](std::size_t bb, const Sums& left) {
            const Sums right = total - left;
            const PartUpdate l = part_update(gain_params_, one, left);
            const PartUpdate r = part_update(gain_params_, one, right);
            fs.left[bb] = l.update;
            fs.right[bb] = r.update;
            fs.gain[bb] = l.gain + r.gain;
            if (std::isnan(fs.gain[bb])) kill(bb);
        };
        Sums left;
        std::size_t bb = b_lo + 1;
        if constexpr (!decltype(weighted)::value) {
            if (lazy_) {
                // Runs of boundaries with bounded sums in one kernel; the
                // others get their gain here.
                while (true) {
                    const ScanResult r = scan_prefix(h, bb, b_hi, starts.data(), e - 2, fs.dead.data(),
                                                     fs.prefix.data(), total, left);
                    if (r.stop != ScanStop::Unbounded) return;
                    evaluate(r.bb, left);
                    bb = r.bb + 1;
                }
            }
        }
        for (; bb < b_hi; ++bb) {
            left += h.get(bb - 1);
            if constexpr (decltype(weighted)::value) {
                if (starts[bb] < first || starts[bb] > last) {
                    kill(bb);
                    continue;
                }
            } else if (starts[bb] > e - 2) {
                break;
            }
            if (fs.dead[bb]) continue;
            fs.prefix[bb] = left;
            const Sums right = total - left;
            // A gain of bounded sums is a number: it is computed when read.
            if (lazy_ && refinement::bounded(left) && refinement::bounded(right)) continue;
            evaluate(bb, left);
        }
    };
    if (count_weight_) scan(std::true_type{});
    else scan(std::false_type{});
    if (!count_weight_ && b_hi - 1 > b_lo && starts[b_hi - 1] == e - 1) kill(b_hi - 1);
}

// Every interval and every resplit of every feature, from the bin sums. An
// interval whose samples did not change gets back exactly the values it had,
// so this equals refreshing only the intervals that hold a changed sample, at
// a cost of O(bins) per feature.
template <class Code>
void Tree<Code>::refresh_feature(std::size_t j, bool one) {
    FeatureState& fs = features_[j];
    const std::size_t n_splits = fs.splits.size();
    fs.interval_sums.resize(n_splits + 1);
    for (std::size_t t = 0; t <= n_splits; ++t) refresh_interval(j, t, one);
    fs.resplit_gain.resize(n_splits);
    fs.resplit_left.resize(n_splits);
    fs.resplit_right.resize(n_splits);
    for (std::size_t i = 0; i < n_splits; ++i) {
        const PartUpdate a = part_update(gain_params_, one, fs.interval_sums[i]);
        const PartUpdate b = part_update(gain_params_, one, fs.interval_sums[i + 1]);
        fs.resplit_left[i] = a.update;
        fs.resplit_right[i] = b.update;
        fs.resplit_gain[i] = a.gain + b.gain;
    }
}

template <class Code>
void Tree<Code>::refresh_all() {
    const bool one = single();
    one_ = one;
    for (std::size_t j = 0; j < p_; ++j) refresh_feature(j, one);
}

// Applies the ratios of the two sides to the samples of boundaries
// [b_lower, b_upper) of feature f, the left side being the bins below b_split,
// and folds the change of their terms into the bin sums of every feature.
template <class Code>
void Tree<Code>::update_samples(std::size_t f, std::size_t b_lower, std::size_t b_split, std::size_t b_upper,
                                const UpdatePair& left, const UpdatePair& right) {
    const auto& starts = bins(f).starts;
    const std::size_t lower = starts[b_lower], split = starts[b_split], upper = starts[b_upper];
    if (subtract_ && update_subtract(f, b_lower, b_split, b_upper, left, right)) return;
    if (update_spread(f, b_lower, b_split, b_upper, left, right)) return;
    // A large interval is cheaper to find by one sequential pass over the codes
    // than by visiting its samples in sorted order, which jumps through memory.
    if ((upper - lower) * 4 >= n_) {
        over_chunks([&](std::size_t begin, std::size_t end, Bins h) {
            with_weights([&](auto l2) {
                Scratch<Code> batch(p_);
                std::vector<std::uint32_t> ids(kBatch);
                for (std::size_t c0 = begin; c0 < end; c0 += kBatch) {
                    // The window's samples in the interval, found without a branch per sample.
                    const std::size_t m = std::min(kBatch, end - c0);
                    std::size_t count = 0;
                    for (std::size_t c = c0; c < c0 + m; ++c) {
                        const std::size_t b = codes_[c * p_ + f];
                        ids[count] = static_cast<std::uint32_t>(c);
                        count += static_cast<std::size_t>(b >= b_lower) & static_cast<std::size_t>(b < b_upper);
                    }
#if ORV_X86
                    if (decltype(l2)::value == Terms::L2 && kAvx2) {
                        update_l2_avx2(samples_.data(), ids.data(), count, codes_, p_, f, b_split, left, right,
                                       batch.delta.data(), batch.rows.data());
                        batch.count = count;
                        flush(h, batch, p_);
                        continue;
                    }
#endif
                    for (std::size_t k = 0; k < count; ++k) {
                        const std::size_t c = ids[k];
                        const bool is_left = codes_[c * p_ + f] < b_split;
                        const double rp = is_left ? left.first : right.first;
                        const double rm = is_left ? left.second : right.second;
                        batch.delta[k] = update_sample<decltype(l2)::value>(samples_[c], rp, rm);
                        copy_row(batch.rows.data() + k * p_, codes_ + c * p_, p_ * sizeof(Code));
                    }
                    batch.count = count;
                    flush(h, batch, p_);
                }
            });
        });
        return;
    }
    const std::uint32_t* sorted = data_.order->sorted_indices[f].data();
    Scratch<Code> batch(p_);
    const Bins h = hist_.bins();
    // The samples a few steps ahead are fetched while this one is updated.
    constexpr std::size_t kAhead = 16;
    with_weights([&](auto l2) {
        auto visit = [&](std::size_t from, std::size_t to, const UpdatePair& r) {
            for (std::size_t q = from; q < to; ++q) {
                if (q + kAhead < upper) {
                    const std::size_t ahead = sorted[q + kAhead];
                    __builtin_prefetch(&samples_[ahead], 1);
                    __builtin_prefetch(codes_ + ahead * p_);
                    __builtin_prefetch(codes_ + ahead * p_ + p_ - 1);
                }
                const std::size_t c = sorted[q];
                queue(h, batch, c, update_sample<decltype(l2)::value>(samples_[c], r.first, r.second), f);
            }
        };
        visit(lower, split, left);
        visit(split, upper, right);
    });
    flush(h, batch, f);
}

template <class Code>
bool Tree<Code>::update_subtract(std::size_t f, std::size_t b_lower, std::size_t b_split, std::size_t b_upper,
                                 const UpdatePair& left, const UpdatePair& right) {
    const auto& starts = bins(f).starts;
    const std::size_t lower = starts[b_lower], split = starts[b_split], upper = starts[b_upper];
    // Parts 0 (rows outside the interval), 1 (left), 2 (right).
    const std::size_t sizes[3] = {n_ - (upper - lower), split - lower, upper - split};
    const std::size_t big = sizes[2] > sizes[1] ? 2 : 1;
    // Worth it only when the rows it skips outweigh a pass over every bin.
    if (sizes[big] <= sizes[0] || sizes[big] - sizes[0] <= hist_size_) return false;
    const std::size_t small = 3 - big;  // the other side; part 0 is the third
    const std::size_t h = hist_size_;
    parts_.assign(2 * h);
    const Bins outside = parts_.bins(), side = parts_.bins().at(h);
    // One pass in row order: the terms of parts 0 and `small` before the
    // update go to their own sums, then every row of the interval is updated.
    // The split feature's bins of those sums are never read (its own bins are
    // scaled directly), so it is not scattered.
    Scratch<Code> out_batch(p_), side_batch(p_);
    std::vector<std::uint32_t> out_ids(kBatch), side_ids(kBatch);
    const UpdatePair& r_small = small == 1 ? left : right;
    const UpdatePair& r_big = big == 1 ? left : right;
    // Per bin of feature f: which list its rows join (bit 0: outside, bit 1:
    // the small side) and which ratios they take (0: none, rows outside the
    // interval, whose components times 1 and residual recomputed stay as they are).
    const std::size_t nb = bins(f).bins();
    std::vector<std::uint8_t> list_of_bin(nb), ratio_of_bin(nb);
    for (std::size_t b = 0; b < nb; ++b) {
        const std::size_t part = (b >= b_lower && b < b_upper) ? 1 + static_cast<std::size_t>(b >= b_split) : 0;
        list_of_bin[b] = static_cast<std::uint8_t>(part == 0 ? 1 : part == small ? 2 : 0);
        ratio_of_bin[b] = static_cast<std::uint8_t>(part == 0 ? 0 : part == small ? 1 : 2);
    }
    const UpdatePair ratios[3] = {{1.0, 1.0}, r_small, r_big};
    for (std::size_t c0 = 0; c0 < n_; c0 += kBatch) {
        const std::size_t m = std::min(kBatch, n_ - c0);
        // Each id is written to both lists and kept by its own: no branch.
        std::size_t n_out = 0, n_side = 0;
        for (std::size_t c = c0; c < c0 + m; ++c) {
            const std::uint8_t list = list_of_bin[codes_[c * p_ + f]];
            out_ids[n_out] = side_ids[n_side] = static_cast<std::uint32_t>(c);
            n_out += list & 1u;
            n_side += list >> 1;
        }
        out_batch.count = n_out;
        side_batch.count = n_side;
#if ORV_X86
        if (kAvx2 && !sample_weight_) {
            // Subtraction runs for L2 only: without weights its terms are Terms::L2.
            terms_l2_avx2(samples_.data(), out_ids.data(), n_out, codes_, p_, out_batch.delta.data(),
                          out_batch.rows.data());
            flush(outside, out_batch, p_, f);
            terms_l2_avx2(samples_.data(), side_ids.data(), n_side, codes_, p_, side_batch.delta.data(),
                          side_batch.rows.data());
            flush(side, side_batch, p_, f);
            scale_rows_avx2(samples_.data() + c0, codes_ + c0 * p_ + f, p_, m, ratio_of_bin.data(), ratios);
            continue;
        }
#endif
        with_weights([&](auto l2) {
            auto collect = [&](const std::vector<std::uint32_t>& ids, Scratch<Code>& batch) {
                for (std::size_t k = 0; k < batch.count; ++k) {
                    const std::size_t c = ids[k];
                    batch.delta[k] = terms<decltype(l2)::value>(samples_[c]);
                    copy_row(batch.rows.data() + k * p_, codes_ + c * p_, p_ * sizeof(Code));
                }
            };
            collect(out_ids, out_batch);
            flush(outside, out_batch, p_, f);
            collect(side_ids, side_batch);
            flush(side, side_batch, p_, f);
        });
        for (std::size_t c = c0; c < c0 + m; ++c) {
            const UpdatePair& r = ratios[ratio_of_bin[codes_[c * p_ + f]]];
            Sample& s = samples_[c];
            s.f_plus *= r.first;
            s.f_minus *= r.second;
            const double prediction = s.f_plus - s.f_minus;
            s.residual = s.y - prediction;
        }
    }
    // New sums: the old ones plus each side's scaled change, the big side's
    // part being the old sums less the two scattered parts. The split
    // feature's own bins each lie in one part, whose sums are the bin's.
    const Bins all = hist_.bins();
    const std::size_t f_begin = offsets_[f], f_end = f_begin + bins(f).bins();
    recombine(all, outside, side, 0, f_begin, r_small, r_big);
    recombine(all, outside, side, f_end, h, r_small, r_big);
    for (std::size_t b = b_lower; b < b_upper; ++b) {
        const std::size_t q = f_begin + b;
        const UpdatePair& r = b < b_split ? left : right;
        Sums next = all.get(q);
        next += scaled_change(next, r.first, r.second);
        all.set(q, next);
    }
    return true;
}

template <class Code>
bool Tree<Code>::update_spread(std::size_t f, std::size_t b_lower, std::size_t b_split, std::size_t b_upper,
                               const UpdatePair& left, const UpdatePair& right) {
    // Below this many changed samples a serial pass is as quick as handing out items.
    constexpr std::size_t kMinSpread = 4096;
    const auto& starts = bins(f).starts;
    const std::size_t lower = starts[b_lower], upper = starts[b_upper];
    const bool sequential = (upper - lower) * 4 >= n_;
    // Several chunks of a sequential pass run in parallel already.
    if (upper - lower < kMinSpread || (sequential && chunk_rows() < n_) || !common::spare_threads()) return false;
    const std::size_t count = upper - lower;
    // The samples in the order the serial pass visits them.
    std::vector<std::uint32_t> ids(count + 1);  // one past: the branch-free fill writes there
    if (sequential) {
        std::size_t k = 0;
        for (std::size_t c = 0; c < n_; ++c) {
            const std::size_t b = codes_[c * p_ + f];
            ids[k] = static_cast<std::uint32_t>(c);
            k += static_cast<std::size_t>(b >= b_lower) & static_cast<std::size_t>(b < b_upper);
        }
        if (k != count) throw InternalError("interval count differs from its bins");
    } else {
        const std::uint32_t* sorted = data_.order->sorted_indices[f].data();
        std::copy(sorted + lower, sorted + upper, ids.begin());
    }
    std::vector<Sums> delta(count);
    std::vector<Code> rows(count * p_);
    common::parallel_for((count + kBatch - 1) / kBatch, [&](std::size_t blk) {
            const std::size_t k0 = blk * kBatch, m = std::min(kBatch, count - k0);
            with_weights([&](auto l2) {
#if ORV_X86
                // The kernel each serial path uses.
                if (sequential && decltype(l2)::value == Terms::L2 && kAvx2) {
                    update_l2_avx2(samples_.data(), ids.data() + k0, m, codes_, p_, f, b_split, left, right,
                                   delta.data() + k0, rows.data() + k0 * p_);
                    return;
                }
#endif
                for (std::size_t k = k0; k < k0 + m; ++k) {
                    const std::size_t c = ids[k];
                    const bool is_left = codes_[c * p_ + f] < b_split;
                    const UpdatePair& r = is_left ? left : right;
                    delta[k] = update_sample<decltype(l2)::value>(samples_[c], r.first, r.second);
                    copy_row(rows.data() + k * p_, codes_ + c * p_, p_ * sizeof(Code));
                }
            });
    });
    // The features in the pairs scatter_rows forms; the split feature of a
    // sorted pass has its codes in runs.
    const std::size_t run_feature = sequential ? p_ : f;
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // (feature, second feature or p)
    std::size_t held = p_;
    for (std::size_t j = 0; j < p_; ++j) {
        if (j == run_feature) groups.emplace_back(j, p_);
        else if (held == p_) held = j;
        else {
            groups.emplace_back(held, j);
            held = p_;
        }
    }
    if (held != p_) groups.emplace_back(held, p_);
    const Bins h = hist_.bins();
    const Scatter<Code> add = scatter<Code>;
    common::parallel_for(groups.size(), [&](std::size_t g) {
        const auto [j0, j1] = groups[g];
        if (j0 == run_feature) scatter_runs(h.at(offsets_[j0]), rows.data() + j0, p_, delta.data(), count);
        else if (j1 == p_) add.one(h.at(offsets_[j0]), rows.data() + j0, p_, delta.data(), count);
        else add.pair(h.at(offsets_[j0]), rows.data() + j0, h.at(offsets_[j1]), rows.data() + j1, p_, delta.data(), count);
    });
    return true;
}

template <class Code>
void Tree<Code>::scatter_rows(Bins hist, const Code* rows, const Sums* delta, std::size_t count,
                              std::size_t run_feature, std::size_t skip_feature) const {
    if (count == 0) return;
    const Scatter<Code> add = scatter<Code>;
    std::size_t held = p_;  // a feature waiting for a second one
    for (std::size_t j = 0; j < p_; ++j) {
        if (j == skip_feature) {
            continue;
        } else if (j == run_feature) {
            scatter_runs(hist.at(offsets_[j]), rows + j, p_, delta, count);
        } else if (held == p_) {
            held = j;
        } else {
            add.pair(hist.at(offsets_[held]), rows + held, hist.at(offsets_[j]), rows + j, p_, delta, count);
            held = p_;
        }
    }
    if (held != p_) add.one(hist.at(offsets_[held]), rows + held, p_, delta, count);
}

// Runs body(begin, end, hist) over fixed chunks of the sample ids. With one
// chunk it adds straight into the bin sums; with several, each chunk sums into
// its own table and the tables are added in chunk order, so the result depends
// on n only, not on the threads. Inside a stage (one tree per thread)
// threads without a tree of their own help with the chunks.
template <class Code>
std::size_t Tree<Code>::chunk_rows() const {
    constexpr std::size_t kMinChunk = std::size_t{1} << 16;
    constexpr std::size_t kMaxChunks = 32;
    // A chunk also covers many times the table it sums into, which bounds the
    // tables of all chunks together by n / 8 entries even with very many bins.
    return std::max({kMinChunk, (n_ + kMaxChunks - 1) / kMaxChunks, 8 * hist_size_});
}

template <class Code>
template <class Body>
void Tree<Code>::over_chunks(Body&& body) {
    const std::size_t chunk = chunk_rows();
    const std::size_t n_chunks = (n_ + chunk - 1) / chunk;
    if (n_chunks <= 1) {
        body(0, n_, hist_.bins());
        return;
    }
    const std::size_t h = hist_size_;
    partial_.four.resize(n_chunks * h);
    partial_.fifth.resize(n_chunks * h);
    auto run = [&](std::size_t ci) {
        const Bins part = partial_.bins().at(ci * h);
        std::fill(part.four, part.four + h, Quad{});
        std::fill(part.fifth, part.fifth + h, 0.0);
        body(ci * chunk, std::min(n_, (ci + 1) * chunk), part);
    };
    common::parallel_for(n_chunks, run);
    for (std::size_t ci = 0; ci < n_chunks; ++ci) {
        const Bins part = partial_.bins().at(ci * h);
        for (std::size_t q = 0; q < h; ++q) {
            for (int i = 0; i < 4; ++i) hist_.four[q].v[i] += part.four[q].v[i];
            hist_.fifth[q] += part.fifth[q];
        }
    }
}

template <class Code>
void Tree<Code>::apply_split(const SplitAct& a) {
    const std::size_t f = a.feature;
    if (f >= p_) throw_index_error("feature", f, p_);
    FeatureState& fs = features_[f];
    const std::size_t bk = boundary_of(f, a.position);
    const std::size_t t = count_le(fs.splits, bk);
    const std::size_t b_lower = t == 0 ? 0 : fs.splits[t - 1];
    const std::size_t b_upper = t == fs.splits.size() ? bins(f).bins() : fs.splits[t];

    const bool one = single();
    const SideChange left = side_change(a.left_update, one);
    const SideChange right = side_change(a.right_update, one);
    const double b0 = fs.backbone[t];
    const double d0 = fs.tilt[t];
    fs.splits.insert(fs.splits.begin() + static_cast<std::ptrdiff_t>(t), bk);
    fs.backbone[t] = clamp_backbone(left.backbone_factor * b0);
    fs.tilt[t] = clamp_tilt(d0 + left.tilt_increment);
    fs.backbone.insert(fs.backbone.begin() + static_cast<std::ptrdiff_t>(t + 1), clamp_backbone(right.backbone_factor * b0));
    fs.tilt.insert(fs.tilt.begin() + static_cast<std::ptrdiff_t>(t + 1), clamp_tilt(d0 + right.tilt_increment));

    const double bl = fs.backbone[t], dl = fs.tilt[t], br = fs.backbone[t + 1], dr = fs.tilt[t + 1];
    const double old_plus = std::exp(d0) * b0;
    const double old_minus = std::exp(-d0) * b0;
    update_samples(f, b_lower, bk, b_upper,
                   {ratio(std::exp(dl) * bl, old_plus, 1e-12), ratio(bl * std::exp(-dl), old_minus, 1e-12)},
                   {ratio(std::exp(dr) * br, old_plus, 1e-12), ratio(br * std::exp(-dr), old_minus, 1e-12)});
    refresh_all();
    if (count_weight_) {
        const search::RowCounts counts{count_weight_};
        search::forbid_around_split(split_params_, split_state_, a, &counts, &data_.order->sorted_indices[a.feature]);
    } else {
        search::forbid_around_split(split_params_, split_state_, a);
    }

    const double err_before = error_;
    error_ -= a.gain;
    active_splits_ += 1;
    split_count_ += 1;
    consecutive_resplits_ = 0;
    if (log_) record_split_event(run_database::SplitAction::Split, f, t, a.gain, err_before);
}

template <class Code>
void Tree<Code>::apply_resplit(const ResplitAct& a) {
    const std::size_t f = a.feature;
    if (f >= p_) throw_index_error("feature", f, p_);
    FeatureState& fs = features_[f];
    const std::size_t bnd = a.boundary;
    if (bnd >= fs.splits.size()) throw_index_error("boundary", bnd, fs.splits.size());
    const std::size_t b_lower = bnd == 0 ? 0 : fs.splits[bnd - 1];
    const std::size_t b_upper = bnd + 1 < fs.splits.size() ? fs.splits[bnd + 1] : bins(f).bins();
    const bool one = single();
    const SideChange left = side_change(a.left_update, one);
    const SideChange right = side_change(a.right_update, one);
    const double bl = fs.backbone[bnd], dl = fs.tilt[bnd], br = fs.backbone[bnd + 1], dr = fs.tilt[bnd + 1];
    fs.backbone[bnd] = clamp_backbone(left.backbone_factor * bl);
    fs.tilt[bnd] = clamp_tilt(dl + left.tilt_increment);
    fs.backbone[bnd + 1] = clamp_backbone(right.backbone_factor * br);
    fs.tilt[bnd + 1] = clamp_tilt(dr + right.tilt_increment);
    update_samples(f, b_lower, fs.splits[bnd], b_upper,
                   {ratio(fs.backbone[bnd] * std::exp(fs.tilt[bnd]), bl * std::exp(dl), 1e-12),
                    ratio(fs.backbone[bnd] * std::exp(-fs.tilt[bnd]), bl * std::exp(-dl), 1e-12)},
                   {ratio(fs.backbone[bnd + 1] * std::exp(fs.tilt[bnd + 1]), br * std::exp(dr), 1e-12),
                    ratio(fs.backbone[bnd + 1] * std::exp(-fs.tilt[bnd + 1]), br * std::exp(-dr), 1e-12)});
    refresh_all();

    const double err_before = error_;
    error_ -= a.gain;
    resplit_count_ += 1;
    consecutive_resplits_ += 1;
    if (log_) record_split_event(run_database::SplitAction::Resplit, f, bnd, a.gain, err_before);
}

// Split a of feature f (its index in the splits) as the per-position fit
// records it: the two intervals around it with their samples after the update.
template <class Code>
void Tree<Code>::record_split_event(run_database::SplitAction kind, std::size_t f, std::size_t a, double gain,
                                    double err_before) {
    const FeatureState& fs = features_[f];
    const std::size_t k = position(f, fs.splits[a]);
    const std::size_t lower = a == 0 ? 0 : position(f, fs.splits[a - 1]);
    const std::size_t end = a + 1 < fs.splits.size() ? position(f, fs.splits[a + 1]) : n_;
    run_database::SplitEvent ev;
    ev.action = kind;
    ev.iter_no = iteration_;
    ev.col = f;
    ev.left_interval_idx = a;
    ev.split_value = bins(f).values[fs.splits[a]];
    ev.update_a = fs.backbone[a] * std::cosh(fs.tilt[a]);
    ev.update_b = fs.backbone[a + 1] * std::cosh(fs.tilt[a + 1]);
    ev.left_count = k - lower;
    ev.right_count = end - k;
    ev.gain = gain;
    ev.err_before = err_before;
    ev.err_after = error_;
    std::uint64_t cells = 1;
    for (const auto& s : features_) cells *= s.splits.size() + 1;
    ev.n_cells_after = cells;
    const auto& sorted = data_.order->sorted_indices[f];
    ev.updates.reserve(end - lower);
    for (std::size_t q = lower; q < end; ++q) {
        const std::uint32_t s = sorted[q];
        ev.updates.push_back(run_database::Update{s, static_cast<float>(samples_[s].residual),
                                             static_cast<float>(samples_[s].f_plus - samples_[s].f_minus)});
    }
    log_ = run_database::log_split_reducer(std::move(log_), std::move(ev));
}

// The per-round records: statistics of both components over the samples, then
// every feature's component state.
template <class Code>
void Tree<Code>::record_round(std::uint64_t iter_no) {
    std::vector<double> f_plus(n_), f_minus(n_);
    for (std::size_t i = 0; i < n_; ++i) {
        f_plus[i] = samples_[i].f_plus;
        f_minus[i] = samples_[i].f_minus;
    }
    auto [plus, minus] = logging_helpers::compute_f_component_stats(f_plus, f_minus);
    log_->f_component_stats.push_back(run_database::FComponentEntry{plus, iter_no, minus});
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < p_; ++j) {
        const FeatureState& fs = features_[j];
        run_database::ComponentStateSnapshot snap;
        if (!fs.splits.empty()) {
            std::vector<Bounds> bounds;
            bounds.reserve(fs.splits.size() + 1);
            double lower = -inf;
            for (std::size_t bb : fs.splits) {
                const double v = bins(j).values[bb];
                bounds.emplace_back(lower, v);
                lower = v;
            }
            bounds.emplace_back(lower, inf);
            std::vector<double> factors(fs.backbone.size());
            for (std::size_t t = 0; t < factors.size(); ++t) factors[t] = fs.backbone[t] * std::cosh(fs.tilt[t]);
            snap = logging_helpers::create_component_snapshot_from_data(bounds, factors, j, iter_no);
        } else {
            snap.iter_no = iter_no;
            snap.col = j;
            snap.intervals_count = 1;
        }
        snap.backbone_data = run_database::float_bytes(fs.backbone);
        snap.tilt_data = run_database::float_bytes(fs.tilt);
        snap.lambda_plus = lambda_plus_;
        snap.lambda_minus = lambda_minus_;
        log_->raw_events.emplace_back(std::move(snap));
    }
}

template <class Code>
void Tree<Code>::run(std::uint64_t n_iter, random::ChaCha12Rng& rng) {
    if (run_database::is_logging_enabled()) log_ = run_database::LoggingState{};
    last_round_ = search::run_rounds(
        n_iter, [&] { return active_splits_; },
        [&] {
            return search::propose_next_action(split_params_, split_state_, GainView{*this}, consecutive_resplits_,
                                               rng);
        },
        [&](std::uint64_t i, const FittingAction& action) {
            iteration_ = i;
            if (const auto* s = std::get_if<SplitAct>(&action.v)) apply_split(*s);
            else if (const auto* r = std::get_if<ResplitAct>(&action.v)) apply_resplit(*r);
            else throw InternalError("the split strategies propose only splits and resplits");
            if (log_) record_round(i);
            return true;
        });
    ORV_DEBUG(kTarget, "Split/Resplit/Merge counts: " + std::to_string(split_count_) + "/" +
                           std::to_string(resplit_count_) + "/0");
}

template <class Code>
std::pair<FitResult, GridTensor> Tree<Code>::result(bool with_result) {
    // Free the per-sample arrays before the final prediction allocates its own.
    std::vector<Sample>().swap(samples_);
    hist_.release();
    partial_.release();
    parts_.release();

    GridTensor tensor;
    tensor.splits.resize(p_);
    tensor.interval_counts.resize(p_);
    tensor.intervals.resize(p_);
    std::vector<std::vector<double>> backbone(p_), tilt(p_);
    for (std::size_t j = 0; j < p_; ++j) {
        FeatureState& fs = features_[j];
        std::size_t prev = 0;
        for (std::size_t bb : fs.splits) {
            const std::size_t k = position(j, bb);
            tensor.splits[j].push_back(bins(j).values[bb]);
            tensor.interval_counts[j].push_back(k - prev);
            prev = k;
        }
        tensor.interval_counts[j].push_back(n_ - prev);
        // The missing bin's boundary is no split (its interval is the missing cell).
        if (cells_ && bins(j).missing_bin()) tensor.splits[j].pop_back();
        tensor.intervals[j] = intervals_from_splits(tensor.splits[j]);
        backbone[j] = std::move(fs.backbone);
        tilt[j] = std::move(fs.tilt);
    }
    if (cells_) {
        std::vector<std::uint64_t> missing_rows(p_);
        for (std::size_t j = 0; j < p_; ++j) missing_rows[j] = bins(j).missing;
        append_missing_entries(backbone, tilt, tensor.interval_counts, missing_rows);
    }
    double lp = lambda_plus_, lm = lambda_minus_;
    if (sample_weight_)
        identification::l2_identify(backbone, tilt,
                                    interval_masses(*data_.order, tensor.interval_counts, sample_weight_), lp, lm);
    else
        identification::l2_identify(backbone, tilt, tensor.interval_counts, lp, lm);
    tensor.scaling = 1.0;
    tensor.backbone_values = std::move(backbone);
    tensor.tilt_values = std::move(tilt);
    tensor.lambda_plus = lp;
    tensor.lambda_minus = lm;
    if (cells_) detach_missing_entries(tensor);
    if (!with_result) {
        FitResult empty;
        empty.error = kNaN;
        logging_helpers::log_final_component_states(std::move(log_), tensor, last_round_);
        return {std::move(empty), std::move(tensor)};
    }

    // The tensor's prediction of the training rows, read from the bin codes: a
    // row's interval is the number of splits at or below its bin, which is what
    // the bisection over split values gives, and the factors are multiplied in
    // the same order, so this equals tensor.predict(x).
    // Per bin (laid out as the bin sums): the factors of the interval it lies in.
    std::vector<double> plus_of_bin(hist_size_), minus_of_bin(hist_size_);
    for (std::size_t j = 0; j < p_; ++j) {
        const auto& sp = features_[j].splits;
        const std::size_t m = sp.size() + 1;
        std::vector<double> plus(m), minus(m);
        for (std::size_t k = 0; k < m; ++k) {
            // The missing bin's interval (the last) is the missing cell.
            const bool missing = cells_ && bins(j).missing_bin() && k + 1 == m;
            const double b = missing ? tensor.missing_backbone[j] : tensor.backbone_values[j][k];
            const double d = missing ? tensor.missing_tilt[j] : tensor.tilt_values[j][k];
            plus[k] = b * std::exp(d);
            minus[k] = b * std::exp(-d);
        }
        std::size_t t = 0;
        for (std::size_t bb = 0; bb < bins(j).bins(); ++bb) {
            while (t < sp.size() && sp[t] <= bb) ++t;
            plus_of_bin[offsets_[j] + bb] = plus[t];
            minus_of_bin[offsets_[j] + bb] = minus[t];
        }
    }
    FitResult fr;
    fr.y_hat.resize(n_);
    // Four rows at a time: a row's products are one chain of dependent
    // multiplications, so independent rows side by side keep the multiplier busy.
    constexpr std::size_t kLanes = 4;
    common::for_rows((n_ + kLanes - 1) / kLanes, 2 * kLanes * p_, [&](std::size_t g) {
        const std::size_t i0 = g * kLanes;
        const std::size_t lanes = std::min(kLanes, n_ - i0);
        double fp[kLanes], fm[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            fp[l] = tensor.lambda_plus;
            fm[l] = tensor.lambda_minus;
        }
        const Code* rows = codes_ + i0 * p_;
        if (lanes == kLanes) {
            for (std::size_t j = 0; j < p_; ++j) {
                const double* pj = plus_of_bin.data() + offsets_[j];
                const double* mj = minus_of_bin.data() + offsets_[j];
                for (std::size_t l = 0; l < kLanes; ++l) {
                    const Code b = rows[l * p_ + j];
                    fp[l] *= pj[b];
                    fm[l] *= mj[b];
                }
            }
        } else {
            for (std::size_t l = 0; l < lanes; ++l)
                for (std::size_t j = 0; j < p_; ++j) {
                    const std::size_t at = offsets_[j] + rows[l * p_ + j];
                    fp[l] *= plus_of_bin[at];
                    fm[l] *= minus_of_bin[at];
                }
        }
        for (std::size_t l = 0; l < lanes; ++l) fr.y_hat[i0 + l] = fp[l] - fm[l];
    });
    fr.error = mean_square_residuals(y_, fr.y_hat, fr.residuals, sample_weight_);
    logging_helpers::log_final_component_states(std::move(log_), tensor, last_round_);
    return {std::move(fr), std::move(tensor)};
}

// A tree from its initial state onwards.
template <class Code>
std::pair<FitResult, GridTensor> grow(Tree<Code> tree, const GridTensorParams& params, random::ChaCha12Rng& rng,
                                      bool with_result) {
    restrict_tree_features(params, tree.split_state(), rng);
    tree.run(params.n_iter, rng);
    return tree.result(with_result);
}

template <class Code>
std::pair<FitResult, GridTensor> fit_with(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                          random::ChaCha12Rng& rng, const BinnedData& data, const Code* codes,
                                          const double* sample_weight, const double* count_weight, bool with_result) {
    Tree<Code> tree(x, y, params, data, codes, sample_weight, count_weight);
    tree.initialize();
    return grow(std::move(tree), params, rng, with_result);
}

}  // namespace

// One initialized tree of the code width of the data.
struct StartState {
    std::variant<Tree<std::uint8_t>, Tree<std::uint16_t>, Tree<std::uint32_t>> tree;
};

std::shared_ptr<const StartState> prepare(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                          const BinnedData& data, const double* sample_weight,
                                          std::optional<const double*> count_weight) {
    if (data.n != x.rows || data.p != x.cols || y.size != x.rows)
        throw InternalError("binned data does not match the training data");
    if (x.rows == 0) throw InternalError("cannot compute the mean error of an empty fit");
    auto start = [&](const auto* codes) {
        using Code = std::remove_cvref_t<decltype(*codes)>;
        Tree<Code> tree(x, y, params, data, codes, sample_weight, count_weight.value_or(sample_weight));
        tree.initialize();
        return std::make_shared<const StartState>(StartState{std::move(tree)});
    };
    switch (data.code_bytes) {
        case 1: return start(data.codes8.data());
        case 2: return start(data.codes16.data());
        default: return start(data.codes32.data());
    }
}

std::pair<FitResult, GridTensor> fit_prepared(const StartState& start, const GridTensorParams& params,
                                              random::ChaCha12Rng& rng, bool with_result) {
    return std::visit([&](const auto& tree) { return grow(tree, params, rng, with_result); }, start.tree);
}

bool applies(const GridTensorParams& params) { return applies(params.max_bins); }

std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                     random::ChaCha12Rng& rng, const BinnedData& data, const double* sample_weight,
                                     bool with_result, std::optional<const double*> count_weight) {
    const double* counted = count_weight.value_or(sample_weight);
    if (data.n != x.rows || data.p != x.cols || y.size != x.rows)
        throw InternalError("binned data does not match the training data");
    if (x.rows == 0) throw InternalError("cannot compute the mean error of an empty fit");
    switch (data.code_bytes) {
        case 1: return fit_with(x, y, params, rng, data, data.codes8.data(), sample_weight, counted, with_result);
        case 2: return fit_with(x, y, params, rng, data, data.codes16.data(), sample_weight, counted, with_result);
        default: return fit_with(x, y, params, rng, data, data.codes32.data(), sample_weight, counted, with_result);
    }
}

std::pair<FitResult, GridTensor> fit_tree(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                                          random::ChaCha12Rng& rng, const TrainingData* data) {
    if (applies(params)) {
        const auto bins = data ? data->bins_for(params)
                               : BinnedData::compute(x, nullptr, *params.max_bins, params.bins_by_value);
        return fit(x, y, params, rng, *bins, data ? data->sample_weight() : nullptr, true,
                   data ? data->count_weight() : std::nullopt);
    }
    return grid_tensor::fit(x, y, params, rng, data ? data->order : nullptr, data ? data->sample_weight() : nullptr,
                            data ? data->count_weight() : std::nullopt);
}

}  // namespace orv::binned
