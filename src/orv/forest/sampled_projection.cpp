#include "orv/forest/sampled_projection.hpp"

#include <cmath>

#include "orv/common/thread_pool.hpp"
#include "orv/stage_predictor/fitter.hpp"

namespace orv::forest {

namespace {

// Keys the projection's sample apart from the trees' samples of the same seed.
constexpr std::uint64_t kProjectionStream = 0x5851f42d4c957f2dull;

std::vector<double> gather(const VectorView& y, const std::vector<std::uint32_t>& rows,
                           const std::vector<double>& sqrt_weights) {
    std::vector<double> out(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) out[k] = y[rows[k]];
    if (!sqrt_weights.empty())
        for (std::size_t k = 0; k < rows.size(); ++k) out[k] *= sqrt_weights[k];
    return out;
}

std::vector<double> sampled_sqrt_weights(const std::vector<std::uint32_t>& rows, const double* weight) {
    std::vector<double> s;
    if (!weight) return s;
    s.reserve(rows.size());
    for (std::uint32_t i : rows) s.push_back(std::sqrt(weight[i]));
    return s;
}

}  // namespace

SampledProjection::SampledProjection(const VectorView& y, std::uint64_t rows, std::uint64_t seed,
                                     const double* weight)
    : n_(y.size),
      rows_(stage_predictor::fitter::sample_rows(seed ^ kProjectionStream, y.size, rows)),
      sqrt_weights_(sampled_sqrt_weights(rows_, weight)),
      ls_([&] {
          const std::vector<double> b = gather(y, rows_, sqrt_weights_);
          return GrowingLeastSquares(VectorView::of(b));
      }()) {
    if (weight) {
        // The rank tolerance counts the sample's rows by their weight sum
        // (rounded up), as the exact weighted projection counts all rows.
        double total = 0.0;
        for (std::uint32_t i : rows_) total += weight[i];
        ls_.set_tolerance_rows(weighted_tolerance_rows(total));
    }
}

void SampledProjection::add_columns(const double* columns, std::size_t count) {
    const std::size_t m = rows_.size();
    gathered_.resize(count * m);
    // Scattered reads of the full columns: spread over the threads in blocks.
    const bool weighted = !sqrt_weights_.empty();
    common::for_blocks(count * m, 8192, [&](std::size_t ck) {
        const std::size_t c = ck / m, k = ck % m;
        const double v = columns[c * n_ + rows_[k]];
        gathered_[ck] = weighted ? v * sqrt_weights_[k] : v;
    }, common::rows_worth_parallel(count * m, 4));
    ls_.add_columns(gathered_.data(), count);
}

}  // namespace orv::forest
