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

// Bin sums: a bin's five sums on one cache line of their own, the first four
// as one aligned 32-byte block (a scatter touches one line per bin, and the
// line's offset is the code shifted, with no second array to index).
struct alignas(64) Bin {
    double v[5];  // pp, mm, pm, rp, rm
};
struct Bins {
    Bin* bin;
    Bins at(std::size_t offset) const { return {bin + offset}; }
    Sums get(std::size_t b) const {
        const double* v = bin[b].v;
        return {v[0], v[1], v[2], v[3], v[4]};
    }
    void set(std::size_t b, const Sums& s) const { bin[b] = Bin{{s.pp, s.mm, s.pm, s.rp, s.rm}}; }
};
struct BinTable {
    std::vector<Bin> bins_;
    void assign(std::size_t n) { bins_.assign(n, Bin{}); }
    void release() { std::vector<Bin>().swap(bins_); }
    Bins bins() { return {bins_.data()}; }
};

#if ORV_X86
inline void add_sums(const Bins& h, std::size_t b, const Sums& d) {
    // Two lanes at a time are the same additions as one at a time.
    double* a = h.bin[b].v;
    const double* s = &d.pp;
    _mm_store_pd(a, _mm_add_pd(_mm_load_pd(a), _mm_loadu_pd(s)));
    _mm_store_pd(a + 2, _mm_add_pd(_mm_load_pd(a + 2), _mm_loadu_pd(s + 2)));
    a[4] += d.rm;
}
#else
inline void add_sums(const Bins& h, std::size_t b, const Sums& d) {
    double* a = h.bin[b].v;
    a[0] += d.pp;
    a[1] += d.mm;
    a[2] += d.pm;
    a[3] += d.rp;
    a[4] += d.rm;
}
#endif

// base[g][rows[k * stride + cols[g]]] += delta[k] for k in [0, count), in
// order of k, for G features in one pass over the rows (each change read
// once). Every bin gets its samples' changes in their order whatever G is.
template <class Code, int G>
void scatter_generic(const Bins* base, const std::size_t* cols, const Code* rows, std::size_t stride,
                     const Sums* delta, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        for (int g = 0; g < G; ++g) add_sums(base[g], rows[k * stride + cols[g]], delta[k]);
}

#if ORV_X86
// Four lanes and one: the same additions again, on CPUs that have them (the
// portable build targets the baseline; fused multiply-adds are never used).
template <class Code, int G>
__attribute__((target("avx2"))) void scatter_avx2(const Bins* base, const std::size_t* cols, const Code* rows,
                                                  std::size_t stride, const Sums* delta, std::size_t count) {
    Bin* b[G];
    std::size_t col[G];
    for (int g = 0; g < G; ++g) {
        b[g] = base[g].bin;
        col[g] = cols[g];
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Code* r = rows + k * stride;
        const __m256d d4 = _mm256_loadu_pd(&delta[k].pp);
        const double d1 = delta[k].rm;
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            double* a = b[g][r[col[g]]].v;
            _mm256_store_pd(a, _mm256_add_pd(_mm256_load_pd(a), d4));
            a[4] += d1;
        }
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

// Features per pass over a batch's rows: their bins (4 x 16 KiB with 255
// bins) stay within the second-level cache's reach of the first.
constexpr int kGroup = 4;

template <class Code>
struct Scatter {
    using Fn = void (*)(const Bins*, const std::size_t*, const Code*, std::size_t, const Sums*, std::size_t);
    Fn group[4];  // group[g - 1]: g features (kGroup at most 4)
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
    if (detect_avx2())
        return {{&scatter_avx2<Code, 1>, &scatter_avx2<Code, 2>, &scatter_avx2<Code, 3>, &scatter_avx2<Code, 4>}};
#endif
    return {{&scatter_generic<Code, 1>, &scatter_generic<Code, 2>, &scatter_generic<Code, 3>,
             &scatter_generic<Code, 4>}};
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
