// The per-sample kernels of the binned tree: a batch of samples' term changes
// scattered into the bin sums of every feature, and the L2 update of a batch.
// Included by tree.cpp only: the unnamed namespace keeps the kernels private
// to that one translation unit, so they are inlined as before the split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORV_X86 1
#endif

#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/sums.hpp"

namespace orv::binned {

namespace {

using grid_tensor::Sums;
using grid_tensor::UpdatePair;

// ---------------------------------------------------------------------------
// Histogram updates. A batch of samples is first turned into the changes of
// their terms and a copy of their code rows; the changes are then added into
// the bins one feature at a time, so the bins of that feature (a few KiB) stay
// in the first-level cache while the batch is scattered into them. Each bin
// still receives its samples' changes in the samples' order, so every sum is
// the same, bit for bit, as adding sample by sample.

// One sample's components, residual and target, on one cache line: the
// samples of a split interval are visited in the order of the split feature,
// which jumps through memory.
struct alignas(32) Sample {
    double f_plus, f_minus, residual, y;
};

constexpr std::size_t kBatch = 1024;

// A short copy in at most a few overlapping fixed-size moves (rows are a few
// dozen bytes; a call to memcpy would cost more than the copy).
inline void copy_row(void* dst, const void* src, std::size_t bytes) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (bytes >= 16) {
        for (std::size_t o = 0; o + 16 < bytes; o += 16) std::memcpy(d + o, s + o, 16);
        std::memcpy(d + bytes - 16, s + bytes - 16, 16);
    } else if (bytes >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + bytes - 8, s + bytes - 8, 8);
    } else {
        for (std::size_t o = 0; o < bytes; ++o) d[o] = s[o];
    }
}

template <class Code>
struct Scratch {
    explicit Scratch(std::size_t p) : rows(kBatch * p), delta(kBatch) {}
    std::size_t count = 0;
    std::vector<Code> rows;  // count rows of p codes
    std::vector<Sums> delta;
};

// Bin sums, split as the first four sums of a bin (one aligned 32-byte
// block, never across two cache lines) and the fifth in an array of its own.
struct alignas(32) Quad {
    double v[4];  // pp, mm, pm, rp
};
struct Bins {
    Quad* four;
    double* fifth;
    Bins at(std::size_t offset) const { return {four + offset, fifth + offset}; }
    Sums get(std::size_t b) const { return {four[b].v[0], four[b].v[1], four[b].v[2], four[b].v[3], fifth[b]}; }
    void set(std::size_t b, const Sums& s) const {
        four[b] = Quad{{s.pp, s.mm, s.pm, s.rp}};
        fifth[b] = s.rm;
    }
};
struct BinTable {
    std::vector<Quad> four;
    std::vector<double> fifth;
    void assign(std::size_t n) {
        four.assign(n, Quad{});
        fifth.assign(n, 0.0);
    }
    void release() {
        std::vector<Quad>().swap(four);
        std::vector<double>().swap(fifth);
    }
    Bins bins() { return {four.data(), fifth.data()}; }
};

#if ORV_X86
inline void add_sums(const Bins& h, std::size_t b, const Sums& d) {
    // Two lanes at a time are the same additions as one at a time.
    double* a = h.four[b].v;
    const double* s = &d.pp;
    _mm_store_pd(a, _mm_add_pd(_mm_load_pd(a), _mm_loadu_pd(s)));
    _mm_store_pd(a + 2, _mm_add_pd(_mm_load_pd(a + 2), _mm_loadu_pd(s + 2)));
    h.fifth[b] += d.rm;
}
#else
inline void add_sums(const Bins& h, std::size_t b, const Sums& d) {
    double* a = h.four[b].v;
    a[0] += d.pp;
    a[1] += d.mm;
    a[2] += d.pm;
    a[3] += d.rp;
    h.fifth[b] += d.rm;
}
#endif

// base[codes[k * stride]] += delta[k] for k in [0, count), in order of k;
// the pair form does two features in one pass, reading each change once.
template <class Code>
void scatter_generic(Bins base, const Code* codes, std::size_t stride, const Sums* delta, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) add_sums(base, codes[k * stride], delta[k]);
}

template <class Code>
void scatter_pair_generic(Bins base0, const Code* codes0, Bins base1, const Code* codes1, std::size_t stride,
                          const Sums* delta, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        add_sums(base0, codes0[k * stride], delta[k]);
        add_sums(base1, codes1[k * stride], delta[k]);
    }
}

#if ORV_X86
// Four lanes and one: the same additions again, on CPUs that have them (the
// portable build targets the baseline; fused multiply-adds are never used).
template <class Code>
__attribute__((target("avx2"))) void scatter_avx2(Bins base, const Code* codes, std::size_t stride,
                                                  const Sums* delta, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t b = codes[k * stride];
        double* a = base.four[b].v;
        _mm256_store_pd(a, _mm256_add_pd(_mm256_load_pd(a), _mm256_loadu_pd(&delta[k].pp)));
        base.fifth[b] += delta[k].rm;
    }
}

template <class Code>
__attribute__((target("avx2"))) void scatter_pair_avx2(Bins base0, const Code* codes0, Bins base1,
                                                       const Code* codes1, std::size_t stride, const Sums* delta,
                                                       std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const __m256d d4 = _mm256_loadu_pd(&delta[k].pp);
        const double d1 = delta[k].rm;
        std::size_t b = codes0[k * stride];
        double* a = base0.four[b].v;
        _mm256_store_pd(a, _mm256_add_pd(_mm256_load_pd(a), d4));
        base0.fifth[b] += d1;
        b = codes1[k * stride];
        a = base1.four[b].v;
        _mm256_store_pd(a, _mm256_add_pd(_mm256_load_pd(a), d4));
        base1.fifth[b] += d1;
    }
}
#endif

// As scatter, for codes that come in runs (the split feature in sorted
// order): a run's additions go through a register, in the same order.
template <class Code>
void scatter_runs(Bins base, const Code* codes, std::size_t stride, const Sums* delta, std::size_t count) {
    std::size_t k = 0;
    while (k < count) {
        const Code b = codes[k * stride];
        Sums acc = base.get(b);
        acc += delta[k];
        for (++k; k < count && codes[k * stride] == b; ++k) acc += delta[k];
        base.set(b, acc);
    }
}

template <class Code>
struct Scatter {
    void (*one)(Bins, const Code*, std::size_t, const Sums*, std::size_t);
    void (*pair)(Bins, const Code*, Bins, const Code*, std::size_t, const Sums*, std::size_t);
};

bool detect_avx2() {
#if ORV_X86
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}
const bool kAvx2 = detect_avx2();

// Calls detect_avx2 rather than reading kAvx2: a variable template's
// initialisation is not ordered against the other variables of this file.
template <class Code>
Scatter<Code> pick_scatter() {
#if ORV_X86
    if (detect_avx2()) return {&scatter_avx2<Code>, &scatter_pair_avx2<Code>};
#endif
    return {&scatter_generic<Code>, &scatter_pair_generic<Code>};
}

template <class Code>
const Scatter<Code> scatter = pick_scatter<Code>();

#if ORV_X86
// Sample s (x: its u v r y) with its components times the ratios (u * r+,
// v * r-, and r, y times 1, exact) and the residual recomputed, as
// Tree::update_sample does it; returns the new u v r y.
__attribute__((target("avx2"))) inline __m256d scale_sample(Sample& s, __m256d x, __m256d ratios) {
    __m256d z = _mm256_mul_pd(x, ratios);
    const double fp = _mm256_cvtsd_f64(z);
    const double fm = _mm_cvtsd_f64(_mm_unpackhi_pd(_mm256_castpd256_pd128(z), _mm256_castpd256_pd128(z)));
    const double prediction = fp - fm;
    const double res = s.y - prediction;
    z = _mm256_blend_pd(z, _mm256_set1_pd(res), 0x4);
    _mm256_store_pd(&s.f_plus, z);
    return z;
}

// The L2 update of samples ids[0 .. count) of a window, each sample's terms as
// one product of four lanes and one scalar product: the same operations as
// Tree::update_sample with weight 1 (terms u u, v v, u v, r u, r v). The
// changes go to delta, the code rows to rows.
template <class Code>
__attribute__((target("avx2"))) void update_l2_avx2(Sample* samples, const std::uint32_t* ids, std::size_t count,
                                                    const Code* codes, std::size_t p, std::size_t f,
                                                    std::size_t b_split, UpdatePair left, UpdatePair right,
                                                    Sums* delta, Code* rows) {
    const __m256d left_ratios = _mm256_set_pd(1.0, 1.0, left.second, left.first);
    const __m256d right_ratios = _mm256_set_pd(1.0, 1.0, right.second, right.first);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t c = ids[k];
        const Code* row = codes + c * p;
        const __m256d ratios = row[f] < b_split ? left_ratios : right_ratios;
        Sample& s = samples[c];
        const __m256d x = _mm256_load_pd(&s.f_plus);  // u v r y
        const __m256d before = _mm256_mul_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 0, 1, 0)),   // u v u r
                                             _mm256_permute4x64_pd(x, _MM_SHUFFLE(0, 1, 1, 0)));  // u v v u
        const double before5 = s.residual * s.f_minus;
        const __m256d z = scale_sample(s, x, ratios);
        const __m256d after = _mm256_mul_pd(_mm256_permute4x64_pd(z, _MM_SHUFFLE(2, 0, 1, 0)),
                                            _mm256_permute4x64_pd(z, _MM_SHUFFLE(0, 1, 1, 0)));
        _mm256_storeu_pd(&delta[k].pp, _mm256_sub_pd(after, before));
        delta[k].rm = s.residual * s.f_minus - before5;
        copy_row(rows + k * p, row, p * sizeof(Code));
    }
}
#endif

}  // namespace

}  // namespace orv::binned
