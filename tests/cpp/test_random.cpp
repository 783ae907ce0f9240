/*
 * Checks the ChaCha12 generator, and the index and sampling functions that draw from it, in two
 * ways. Exact tests compare outputs with vector files or with a plain shuffle written out in the
 * test; statistical tests count outcomes and bound their chi-square value. Twin generators with
 * the same seed measure consumption: after one call on each, equal next outputs mean that both
 * used the same amount of the stream. All seeds are fixed, so a statistic is the same number on
 * every run and its bound cannot fail by chance. Changing how many words a draw takes shifts
 * everything drawn after it.
 */
#include "orv/common/random.hpp"

#include <gtest/gtest.h>

#include "vector_files.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orv/common/errors.hpp"

namespace {

using orv::random::ChaCha12Rng;
using orv::random::gen_index;
using orv::random::sample_distinct;

using orv::testing::read_tsv;

// Writes two lowercase digits per byte, high half first, so byte 10 becomes "0a" and a 32-byte key
// gives 64 characters. The result is compared as text, so case and order matter.
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0xf]);
    }
    return s;
}

::testing::AssertionResult key_file_matches() {
    const auto rows = read_tsv("chacha12.tsv");
    // With no rows the loop would never run and the check would pass without testing anything.
    if (rows.empty()) return ::testing::AssertionFailure() << "chacha12.tsv: no rows";
    for (const auto& r : rows) {
        // Columns are the seed, the key, eight 64-bit outputs from column 2 and eight 32-bit
        // outputs from column 10: 1 + 1 + 8 + 8 = 18. The fixed indices below rely on this count.
        if (r.size() != 18) return ::testing::AssertionFailure() << "seed " << r[0] << ": expected 18 columns";
        const std::uint64_t seed = std::stoull(r[0]);
        if (hex(ChaCha12Rng::key_from_u64(seed)) != r[1])
            return ::testing::AssertionFailure() << "seed " << seed << ": key " << hex(ChaCha12Rng::key_from_u64(seed))
                                                 << " != " << r[1];
        auto rng64 = ChaCha12Rng::seed_from_u64(seed);
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint64_t got = rng64.next_u64();
            if (std::to_string(got) != r[2 + i])
                return ::testing::AssertionFailure() << "seed " << seed << ": 64-bit output " << i << " is " << got
                                                     << ", expected " << r[2 + i];
        }
        // A fresh generator is needed because both lists start at the beginning of the stream.
        auto rng32 = ChaCha12Rng::seed_from_u64(seed);
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint32_t got = rng32.next_u32();
            if (std::to_string(got) != r[10 + i])
                return ::testing::AssertionFailure() << "seed " << seed << ": 32-bit output " << i << " is " << got
                                                     << ", expected " << r[10 + i];
        }
    }
    return ::testing::AssertionSuccess();
}

// The helper returns at the first mismatch, and its AssertionResult carries the seed and position
// into this failure message.
TEST(ChaCha12, KeyAndFirstOutputsMatchVectorFile) { EXPECT_TRUE(key_file_matches()); }

// Per seed, the stream file lists 64-bit output i and words 2i, 2i+1. Checks
// aligned 64-bit reads, plain 32-bit reads, and 64-bit reads shifted by one
// word, which straddle block boundaries (words 15 and 16, ...).
::testing::AssertionResult stream_file_matches() {
    const auto rows = read_tsv("chacha12_stream.tsv");
    // Holds pointers into rows, which must therefore outlive the map and stay unmodified.
    std::map<std::uint64_t, std::vector<const std::vector<std::string>*>> by_seed;
    for (const auto& r : rows) {
        if (r.size() != 5) return ::testing::AssertionFailure() << "stream row with " << r.size() << " columns";
        by_seed[std::stoull(r[0])].push_back(&r);
    }
    if (by_seed.empty()) return ::testing::AssertionFailure() << "chacha12_stream.tsv: no rows";
    for (const auto& [seed, seed_rows] : by_seed) {
        std::vector<std::uint32_t> words;
        auto rng64 = ChaCha12Rng::seed_from_u64(seed);
        for (std::size_t i = 0; i < seed_rows.size(); ++i) {
            const auto& r = *seed_rows[i];
            // Positions must run 0, 1, 2 and so on within a seed; a gap would make the collected
            // words something other than one continuous stream.
            if (std::stoull(r[1]) != i)
                return ::testing::AssertionFailure() << "seed " << seed << ": rows not in order at " << i;
            const std::uint64_t got = rng64.next_u64();
            if (std::to_string(got) != r[2])
                return ::testing::AssertionFailure() << "seed " << seed << " i " << i << ": got " << got;
            const auto lo = static_cast<std::uint32_t>(std::stoul(r[3]));
            const auto hi = static_cast<std::uint32_t>(std::stoul(r[4]));
            // The low word comes first: lo = 1 and hi = 2 make 0x0000000200000001. The high word
            // is widened before the shift, since shifting a 32-bit value by 32 is undefined.
            if (got != (static_cast<std::uint64_t>(hi) << 32 | lo))
                return ::testing::AssertionFailure() << "seed " << seed << " i " << i << ": words are not lo/hi";
            words.push_back(lo);
            words.push_back(hi);
        }
        auto rng32 = ChaCha12Rng::seed_from_u64(seed);
        for (std::size_t w = 0; w < words.size(); ++w)
            if (rng32.next_u32() != words[w])
                return ::testing::AssertionFailure() << "seed " << seed << ": 32-bit word " << w;
        // Dropping one word puts each later 64-bit read on an odd position, where it must join
        // words w and w + 1. The loop stops while a partner exists: of four words only 1 and 2 are
        // paired, and word 3 is left out.
        auto shifted = ChaCha12Rng::seed_from_u64(seed);
        shifted.next_u32();
        for (std::size_t w = 1; w + 1 < words.size(); w += 2) {
            const std::uint64_t expected = static_cast<std::uint64_t>(words[w + 1]) << 32 | words[w];
            if (shifted.next_u64() != expected)
                return ::testing::AssertionFailure() << "seed " << seed << ": 64-bit read at odd word " << w;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ChaCha12, StreamMatchesVectorFileForAlignedAndOddReads) { EXPECT_TRUE(stream_file_matches()); }

// Sums (count - expected)^2 / expected, with the same expected count for every cell. Counts 8 and
// 12 expect 10 each and give 0.4 + 0.4 = 0.8. At least one count must be nonzero, otherwise the
// division is 0/0 and the result NaN.
double chi_square(const std::vector<std::size_t>& counts) {
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    const double expected = total / static_cast<double>(counts.size());
    double chi = 0.0;
    for (auto c : counts) chi += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected) / expected;
    return chi;
}

TEST(GenIndex, StaysInRangeAndIsUniform) {
    auto rng = ChaCha12Rng::seed_from_u64(7);
    // 32-bit path; 7 and 10 do not divide 2^32, so rejection matters.
    for (std::uint64_t n : {7ull, 10ull}) {
        std::vector<std::size_t> counts(n);
        for (int i = 0; i < 70000; ++i) {
            const auto v = gen_index(rng, n);
            // Must stop the test at once, because v is used as an index on the next line.
            ASSERT_LT(v, n);
            ++counts[v];
        }
        // df = n - 1 <= 9; 30 lies far in the tail (p < 0.001) for a fixed seed.
        EXPECT_LT(chi_square(counts), 30.0) << "n = " << n;
    }
    // 64-bit path: n = 3 * 2^62, so v / 2^62 is uniform on {0, 1, 2}.
    const std::uint64_t big = 3ull << 62;
    // The shift keeps the top two bits. As v is below 3 * 2^62 they can be 0, 1 or 2 but not 3, so
    // three cells are enough.
    std::vector<std::size_t> thirds(3);
    for (int i = 0; i < 30000; ++i) {
        const auto v = gen_index(rng, big);
        ASSERT_LT(v, big);
        ++thirds[v >> 62];
    }
    EXPECT_LT(chi_square(thirds), 20.0);
    // A range of one leaves only index 0, and an empty range has no valid answer, so it throws.
    EXPECT_EQ(gen_index(rng, 1), 0u);
    EXPECT_THROW(gen_index(rng, 0), orv::InternalError);
}

TEST(GenIndex, ConsumesThirtyTwoBitWordsForSmallRanges) {
    // n = 2^32 - 1 has a tiny rejection zone, so one draw is one 32-bit word.
    auto a = ChaCha12Rng::seed_from_u64(3);
    auto b = ChaCha12Rng::seed_from_u64(3);
    gen_index(a, 0xFFFFFFFFull);
    b.next_u32();
    // The comparison itself takes one word from each twin, so they stay aligned for the 64-bit
    // case that follows.
    EXPECT_EQ(a.next_u32(), b.next_u32());
    gen_index(a, 0x100000000ull);  // 2^32 needs 64-bit draws
    b.next_u64();
    EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(SampleDistinct, DrawsDistinctIndicesInRange) {
    auto rng = ChaCha12Rng::seed_from_u64(11);
    // Here m is the size of the range and k the number of draws. The rows include empty results, a
    // full permutation (10 of 10) and nearly full and very sparse draws.
    const struct {
        std::size_t m, k;
    } cases[] = {{0, 0}, {5, 0}, {1, 1}, {10, 10}, {10, 3}, {100000, 10}, {100000, 30000}, {1000, 999}};
    for (const auto& c : cases) {
        const auto s = sample_distinct(rng, c.m, c.k);
        ASSERT_EQ(s.size(), c.k);
        // A set drops repeats, so its size equals k only if all drawn indices differ.
        EXPECT_EQ(std::set<std::size_t>(s.begin(), s.end()).size(), c.k) << c.m << " " << c.k;
        for (auto v : s) EXPECT_LT(v, c.m);
    }
    EXPECT_THROW(sample_distinct(rng, 3, 4), orv::InternalError);
}

TEST(SampleDistinct, SparsePathEqualsPlainFisherYates) {
    // m much larger than k takes the hash-map path; it must give exactly what
    // a full partial Fisher-Yates gives from the same stream.
    for (std::uint64_t seed : {0ull, 1ull, 42ull}) {
        for (std::size_t k : {1u, 10u, 200u}) {
            const std::size_t m = 100000;
            auto a = ChaCha12Rng::seed_from_u64(seed);
            auto b = ChaCha12Rng::seed_from_u64(seed);
            std::vector<std::size_t> slots(m);
            std::iota(slots.begin(), slots.end(), std::size_t{0});
            std::vector<std::size_t> expected;
            // Step i picks one of the m - i slots not yet fixed and swaps it into place. With
            // slots 0 1 2 3 4 and a first draw of 3, the array becomes 3 1 2 0 4 and 3 is emitted;
            // the next draw covers the last four slots.
            for (std::size_t i = 0; i < k; ++i) {
                std::swap(slots[i], slots[i + gen_index(b, m - i)]);
                expected.push_back(slots[i]);
            }
            EXPECT_EQ(sample_distinct(a, m, k), expected) << "seed " << seed << " k " << k;
            // Equal results alone would not reveal an extra draw; equal next outputs show that
            // both consumed the same amount.
            EXPECT_EQ(a.next_u64(), b.next_u64());
        }
    }
}

TEST(SampleDistinct, OrderedSubsetsAreUniform) {
    // Every ordered pair from 5 (20 outcomes) on the dense path; on the sparse
    // path (m = 1000, k = 3) the first index, reduced mod 10.
    auto rng = ChaCha12Rng::seed_from_u64(2024);
    // A pair is coded as first * 5 + second, so (3, 1) lands in cell 16.
    std::vector<std::size_t> counts(25);
    for (int t = 0; t < 40000; ++t) {
        const auto s = sample_distinct(rng, 5, 2);
        ++counts[s[0] * 5 + s[1]];
    }
    // Cells 0, 6, 12, 18 and 24 stand for a repeated index and must stay empty. They are left out
    // of the statistic, whose 20 remaining cells expect 2000 counts each.
    for (std::size_t a = 0; a < 5; ++a) EXPECT_EQ(counts[a * 5 + a], 0u);
    std::vector<std::size_t> off_diagonal;
    for (std::size_t i = 0; i < 25; ++i)
        if (i / 5 != i % 5) off_diagonal.push_back(counts[i]);
    EXPECT_LT(chi_square(off_diagonal), 50.0);  // df = 19

    // 1000 is a multiple of 10, so each remainder covers 100 indices and expects 2000 of the 20000
    // draws.
    std::vector<std::size_t> first(10);
    for (int t = 0; t < 20000; ++t) ++first[sample_distinct(rng, 1000, 3)[0] % 10];
    EXPECT_LT(chi_square(first), 30.0);
}

}  // namespace
