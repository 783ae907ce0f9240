#include "orv/forest/sampled_projection.hpp"

#include "orv/stage_predictor/fitter.hpp"

namespace orv::forest {

namespace {

// Keys the projection's sample apart from the trees' samples of the same seed.
constexpr std::uint64_t kProjectionStream = 0x5851f42d4c957f2dull;

std::vector<double> gather(const VectorView& y, const std::vector<std::uint32_t>& rows) {
    std::vector<double> out(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) out[k] = y[rows[k]];
    return out;
}

}  // namespace

SampledProjection::SampledProjection(const VectorView& y, std::uint64_t rows, std::uint64_t seed)
    : n_(y.size),
      rows_(stage_predictor::fitter::sample_rows(seed ^ kProjectionStream, y.size, rows)),
      ls_([&] {
          const std::vector<double> b = gather(y, rows_);
          return GrowingLeastSquares(VectorView::of(b));
      }()) {}

void SampledProjection::add_columns(const double* columns, std::size_t count) {
    const std::size_t m = rows_.size();
    gathered_.resize(count * m);
    for (std::size_t c = 0; c < count; ++c)
        for (std::size_t k = 0; k < m; ++k) gathered_[c * m + k] = columns[c * n_ + rows_[k]];
    ls_.add_columns(gathered_.data(), count);
}

}  // namespace orv::forest
