// The kernels of histogram subtraction in the binned tree (Tree::update_subtract):
// the row pass that updates the interval's components and collects the terms
// of the two scattered parts, and the recombination of the bin sums.
// Included by tree.cpp only, after scatter.hpp (same unnamed namespace).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/binned/scatter.hpp"

namespace orv::binned {

namespace {

// The L2 terms of a part whose rows' components take the ratios (a, b): with
// r = y - (u - v), the sums of u u, v v, u v, y u and y v scale by a a, b b,
// a b, a and b, and r u = y u - u u + u v, r v = y v - u v + v v. Returns the
// change of the part's five sums.
inline Sums scaled_change(const Sums& h, double a, double b) {
    const double yu = h.rp + h.pp - h.pm;
    const double yv = h.rm + h.pm - h.mm;
    const double pp = a * a * h.pp, mm = b * b * h.mm, pm = a * b * h.pm;
    return {pp - h.pp, mm - h.mm, pm - h.pm, a * yu - pp + pm - h.rp, b * yv - pm + mm - h.rm};
}

// Bins [begin, end) of features other than the split one: the old sums plus
// each side's scaled change, the big side's part being the old sums less the
// two scattered parts (rows outside the interval and the small side).
inline void recombine_generic(Bins all, Bins outside, Bins side, std::size_t begin, std::size_t end,
                              UpdatePair r_small, UpdatePair r_big) {
    for (std::size_t q = begin; q < end; ++q) {
        const Sums old = all.get(q);
        const Sums small_sums = side.get(q);
        const Sums big_sums = old - outside.get(q) - small_sums;
        Sums next = old;
        next += scaled_change(small_sums, r_small.first, r_small.second);
        next += scaled_change(big_sums, r_big.first, r_big.second);
        all.set(q, next);
    }
}

#if ORV_X86
// Four bins at a time, transposed so that each lane is one bin: the same
// operations on each of its sums, in the same order, as recombine_generic.
struct Lanes {
    __m256d pp, mm, pm, rp, rm;
};

__attribute__((target("avx2"))) inline void transpose4(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

__attribute__((target("avx2"))) inline Lanes load_lanes(const Bins& h, std::size_t q) {
    Lanes l{_mm256_load_pd(h.four[q].v), _mm256_load_pd(h.four[q + 1].v), _mm256_load_pd(h.four[q + 2].v),
            _mm256_load_pd(h.four[q + 3].v), _mm256_loadu_pd(h.fifth + q)};
    transpose4(l.pp, l.mm, l.pm, l.rp);
    return l;
}

__attribute__((target("avx2"))) inline void store_lanes(const Bins& h, std::size_t q, Lanes l) {
    transpose4(l.pp, l.mm, l.pm, l.rp);
    _mm256_store_pd(h.four[q].v, l.pp);
    _mm256_store_pd(h.four[q + 1].v, l.mm);
    _mm256_store_pd(h.four[q + 2].v, l.pm);
    _mm256_store_pd(h.four[q + 3].v, l.rp);
    _mm256_storeu_pd(h.fifth + q, l.rm);
}

// scaled_change, lane by lane; aa, bb, ab are a * a, b * b, a * b.
__attribute__((target("avx2"))) inline Lanes scaled_change4(const Lanes& h, __m256d a, __m256d b, __m256d aa,
                                                           __m256d bb, __m256d ab) {
    const __m256d yu = _mm256_sub_pd(_mm256_add_pd(h.rp, h.pp), h.pm);
    const __m256d yv = _mm256_sub_pd(_mm256_add_pd(h.rm, h.pm), h.mm);
    const __m256d pp = _mm256_mul_pd(aa, h.pp), mm = _mm256_mul_pd(bb, h.mm), pm = _mm256_mul_pd(ab, h.pm);
    return {_mm256_sub_pd(pp, h.pp), _mm256_sub_pd(mm, h.mm), _mm256_sub_pd(pm, h.pm),
            _mm256_sub_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(a, yu), pp), pm), h.rp),
            _mm256_sub_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(b, yv), pm), mm), h.rm)};
}

__attribute__((target("avx2"))) inline Lanes add4(const Lanes& x, const Lanes& y) {
    return {_mm256_add_pd(x.pp, y.pp), _mm256_add_pd(x.mm, y.mm), _mm256_add_pd(x.pm, y.pm),
            _mm256_add_pd(x.rp, y.rp), _mm256_add_pd(x.rm, y.rm)};
}

__attribute__((target("avx2"))) inline Lanes sub4(const Lanes& x, const Lanes& y) {
    return {_mm256_sub_pd(x.pp, y.pp), _mm256_sub_pd(x.mm, y.mm), _mm256_sub_pd(x.pm, y.pm),
            _mm256_sub_pd(x.rp, y.rp), _mm256_sub_pd(x.rm, y.rm)};
}

__attribute__((target("avx2"))) void recombine_avx2(Bins all, Bins outside, Bins side, std::size_t begin,
                                                    std::size_t end, UpdatePair r_small, UpdatePair r_big) {
    const double sa = r_small.first, sb = r_small.second, ba = r_big.first, bb = r_big.second;
    const __m256d s_a = _mm256_set1_pd(sa), s_b = _mm256_set1_pd(sb), s_aa = _mm256_set1_pd(sa * sa),
                  s_bb = _mm256_set1_pd(sb * sb), s_ab = _mm256_set1_pd(sa * sb);
    const __m256d b_a = _mm256_set1_pd(ba), b_b = _mm256_set1_pd(bb), b_aa = _mm256_set1_pd(ba * ba),
                  b_bb = _mm256_set1_pd(bb * bb), b_ab = _mm256_set1_pd(ba * bb);
    std::size_t q = begin;
    for (; q + 4 <= end; q += 4) {
        const Lanes old = load_lanes(all, q);
        const Lanes small_sums = load_lanes(side, q);
        const Lanes big_sums = sub4(sub4(old, load_lanes(outside, q)), small_sums);
        Lanes next = add4(old, scaled_change4(small_sums, s_a, s_b, s_aa, s_bb, s_ab));
        next = add4(next, scaled_change4(big_sums, b_a, b_b, b_aa, b_bb, b_ab));
        store_lanes(all, q, next);
    }
    recombine_generic(all, outside, side, q, end, r_small, r_big);
}
#endif

#if ORV_X86
// The row pass's kernels for L2 terms without sample weights: each
// sample's terms as one product of four lanes and one scalar product, the
// same operations as Tree::terms; scale_sample (scatter.hpp) updates it.
// The terms of each row (to delta, its codes to rows).
template <class Code>
__attribute__((target("avx2"))) void terms_l2_avx2(const Sample* samples, const std::uint32_t* ids,
                                                   std::size_t count, const Code* codes, std::size_t p, Sums* delta,
                                                   Code* rows) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t c = ids[k];
        const Sample& s = samples[c];
        const __m256d x = _mm256_load_pd(&s.f_plus);  // u v r y
        const __m256d before = _mm256_mul_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 0, 1, 0)),   // u v u r
                                             _mm256_permute4x64_pd(x, _MM_SHUFFLE(0, 1, 1, 0)));  // u v v u
        _mm256_storeu_pd(&delta[k].pp, before);
        delta[k].rm = s.residual * s.f_minus;
        copy_row(rows + k * p, codes + c * p, p * sizeof(Code));
    }
}

// Rows [0, count) in order: each takes ratios[ratio_of_bin[its code]], read
// at codes[row * stride].
template <class Code>
__attribute__((target("avx2"))) void scale_rows_avx2(Sample* samples, const Code* codes, std::size_t stride,
                                                     std::size_t count, const std::uint8_t* ratio_of_bin,
                                                     const UpdatePair* ratios) {
    const __m256d r[3] = {_mm256_set_pd(1.0, 1.0, ratios[0].second, ratios[0].first),
                          _mm256_set_pd(1.0, 1.0, ratios[1].second, ratios[1].first),
                          _mm256_set_pd(1.0, 1.0, ratios[2].second, ratios[2].first)};
    for (std::size_t k = 0; k < count; ++k) {
        Sample& s = samples[k];
        scale_sample(s, _mm256_load_pd(&s.f_plus), r[ratio_of_bin[codes[k * stride]]]);
    }
}
#endif

inline void recombine(Bins all, Bins outside, Bins side, std::size_t begin, std::size_t end, UpdatePair r_small,
                      UpdatePair r_big) {
#if ORV_X86
    if (kAvx2) return recombine_avx2(all, outside, side, begin, end, r_small, r_big);
#endif
    recombine_generic(all, outside, side, begin, end, r_small, r_big);
}

}  // namespace

}  // namespace orv::binned
