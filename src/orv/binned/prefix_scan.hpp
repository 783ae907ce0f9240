// The running bin sums of an interval's candidate boundaries (Tree::refresh_interval
// with lazy gains, unweighted): the loop that runs for every boundary of
// every feature after each split. Included by tree.cpp only, after scatter.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/binned/scatter.hpp"
#include "orv/grid_tensor/refinement.hpp"

namespace orv::binned {

namespace {

// Where a scan stopped: at the end, at the first boundary past the last
// candidate position, or at a boundary whose sums are not bounded (its gain
// is computed now, by the caller).
enum class ScanStop { End, PastLast, Unbounded };

struct ScanResult {
    std::size_t bb;
    ScanStop stop;
};

// From boundary bb on (left = the sums of the interval's bins below bb - 1):
// left += bin bb - 1; a boundary past `last` ends the scan; a live one
// stores left as its prefix and, when left and total - left are bounded,
// needs nothing more. The scalar form, as refresh_interval writes it.
inline ScanResult scan_prefix_generic(Bins h, std::size_t bb, std::size_t b_end, const std::uint32_t* starts,
                                      std::size_t last, const char* dead, Sums* prefix, const Sums& total,
                                      Sums& left) {
    for (; bb < b_end; ++bb) {
        left += h.get(bb - 1);
        if (starts[bb] > last) return {bb, ScanStop::PastLast};
        if (dead[bb]) continue;
        prefix[bb] = left;
        const Sums right = total - left;
        if (!(grid_tensor::refinement::bounded(left) && grid_tensor::refinement::bounded(right))) return {bb, ScanStop::Unbounded};
    }
    return {bb, ScanStop::End};
}

#if ORV_X86
// The same additions with the first four sums in one register.
__attribute__((target("avx2"))) ScanResult scan_prefix_avx2(Bins h, std::size_t bb, std::size_t b_end,
                                                            const std::uint32_t* starts, std::size_t last,
                                                            const char* dead, Sums* prefix, const Sums& total,
                                                            Sums& left) {
    __m256d left4 = _mm256_loadu_pd(&left.pp);
    double left5 = left.rm;
    const __m256d total4 = _mm256_loadu_pd(&total.pp);
    const double total5 = total.rm;
    const __m256d bound = _mm256_set1_pd(grid_tensor::refinement::kTermBound);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    ScanResult out{b_end, ScanStop::End};
    for (; bb < b_end; ++bb) {
        left4 = _mm256_add_pd(left4, _mm256_load_pd(h.four[bb - 1].v));
        left5 += h.fifth[bb - 1];
        if (starts[bb] > last) {
            out = {bb, ScanStop::PastLast};
            break;
        }
        if (dead[bb]) continue;
        _mm256_storeu_pd(&prefix[bb].pp, left4);
        prefix[bb].rm = left5;
        const __m256d right4 = _mm256_sub_pd(total4, left4);
        const double right5 = total5 - left5;
        // |v| <= bound, false for NaN, as grid_tensor::refinement::bounded.
        const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(left4, abs_mask), bound, _CMP_LE_OQ),
                                         _mm256_cmp_pd(_mm256_and_pd(right4, abs_mask), bound, _CMP_LE_OQ));
        if (_mm256_movemask_pd(ok) != 0xf || !grid_tensor::refinement::bounded(left5, grid_tensor::refinement::kTermBound) ||
            !grid_tensor::refinement::bounded(right5, grid_tensor::refinement::kTermBound)) {
            out = {bb, ScanStop::Unbounded};
            break;
        }
    }
    _mm256_storeu_pd(&left.pp, left4);
    left.rm = left5;
    return out;
}
#endif

// The sums of bins [begin, end), added in order.
inline Sums sum_bins_generic(Bins h, std::size_t begin, std::size_t end) {
    Sums total;
    for (std::size_t bb = begin; bb < end; ++bb) total += h.get(bb);
    return total;
}

#if ORV_X86
__attribute__((target("avx2"))) Sums sum_bins_avx2(Bins h, std::size_t begin, std::size_t end) {
    __m256d total4 = _mm256_setzero_pd();
    double total5 = 0.0;
    for (std::size_t bb = begin; bb < end; ++bb) {
        total4 = _mm256_add_pd(total4, _mm256_load_pd(h.four[bb].v));
        total5 += h.fifth[bb];
    }
    Sums total;
    _mm256_storeu_pd(&total.pp, total4);
    total.rm = total5;
    return total;
}
#endif

inline Sums sum_bins(Bins h, std::size_t begin, std::size_t end) {
#if ORV_X86
    if (kAvx2) return sum_bins_avx2(h, begin, end);
#endif
    return sum_bins_generic(h, begin, end);
}

inline ScanResult scan_prefix(Bins h, std::size_t bb, std::size_t b_end, const std::uint32_t* starts,
                              std::size_t last, const char* dead, Sums* prefix, const Sums& total, Sums& left) {
#if ORV_X86
    if (kAvx2) return scan_prefix_avx2(h, bb, b_end, starts, last, dead, prefix, total, left);
#endif
    return scan_prefix_generic(h, bb, b_end, starts, last, dead, prefix, total, left);
}

}  // namespace

}  // namespace orv::binned
