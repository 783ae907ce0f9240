#include "orv/common/random.hpp"

#include <string>
#include <unordered_map>

#include "orv/common/errors.hpp"

namespace orv::random {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = rotl(d, 16);
    c += d; b ^= c; b = rotl(b, 12);
    a += b; d ^= a; d = rotl(d, 8);
    c += d; b ^= c; b = rotl(b, 7);
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint8_t, 32>& key) {
    for (std::size_t i = 0; i < 8; ++i)
        key_[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
                  static_cast<std::uint32_t>(key[4 * i + 2]) << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
}

std::array<std::uint8_t, 32> ChaCha12Rng::key_from_u64(std::uint64_t seed) {
    // PCG32 (XSH RR): advance first, then output from the new state.
    constexpr std::uint64_t kMul = 6364136223846793005ULL;
    constexpr std::uint64_t kInc = 11634580027462260723ULL;
    std::array<std::uint8_t, 32> key{};
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < 8; ++i) {
        state = state * kMul + kInc;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<unsigned>(state >> 59);
        const std::uint32_t out = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
        for (std::size_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(out >> (8 * b));
    }
    return key;
}

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) { return ChaCha12Rng(key_from_u64(seed)); }

// One 64-byte block: words 0-3 constants, 4-11 key, 12-13 the 64-bit block
// counter (low word first), 14-15 the stream number (always 0).
void ChaCha12Rng::refill() {
    std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (std::size_t i = 0; i < 8; ++i) in[4 + i] = key_[i];
    in[12] = static_cast<std::uint32_t>(block_counter_);
    in[13] = static_cast<std::uint32_t>(block_counter_ >> 32);
    in[14] = 0;
    in[15] = 0;
    std::array<std::uint32_t, 16> x = in;
    for (int round = 0; round < 12; round += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (std::size_t i = 0; i < 16; ++i) buffer_[i] = x[i] + in[i];
    ++block_counter_;
    index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
    if (index_ >= buffer_.size()) refill();
    return buffer_[index_++];
}

// Always the next two words of the stream, also when the first is the last
// word of a block (the second then comes from the next block), so mixing
// 32- and 64-bit reads never skips or reorders words.
std::uint64_t ChaCha12Rng::next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
}

// Widening multiply with exact rejection (Lemire): the high half of x * n is
// uniform on [0, n) once the low-half values below 2^w mod n are rejected.
// Ranges that fit in 32 bits consume 32-bit words, wider ones 64-bit outputs;
// this choice fixes the stream positions a fit consumes for a given seed.
std::uint64_t gen_index(ChaCha12Rng& rng, std::uint64_t n) {
    if (n == 0) throw InternalError("gen_index: empty range");
    if (n <= 0xFFFFFFFFull) {
        const auto n32 = static_cast<std::uint32_t>(n);
        std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * n32;
        auto lo = static_cast<std::uint32_t>(m);
        if (lo < n32) {
            const std::uint32_t threshold = static_cast<std::uint32_t>(-n32) % n32;
            while (lo < threshold) {
                m = static_cast<std::uint64_t>(rng.next_u32()) * n32;
                lo = static_cast<std::uint32_t>(m);
            }
        }
        return m >> 32;
    }
    unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * n;
    auto lo = static_cast<std::uint64_t>(m);
    if (lo < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (lo < threshold) {
            m = static_cast<unsigned __int128>(rng.next_u64()) * n;
            lo = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

// Partial Fisher-Yates: step i swaps slot i with a uniform slot of [i, m) and
// emits the value moved into slot i, so the output is a uniform k-subset in
// uniform order. When m is large against k the permutation is kept sparse
// (only touched slots, in a hash map) so memory stays O(k); both paths make
// the same draws and give the same result.
std::vector<std::size_t> sample_distinct(ChaCha12Rng& rng, std::size_t m, std::size_t k) {
    if (k > m)
        throw InternalError("sample_distinct: cannot draw " + std::to_string(k) + " distinct indices from " +
                            std::to_string(m));
    std::vector<std::size_t> out;
    out.reserve(k);
    if (k == 0) return out;
    if (m / 4 <= k) {
        std::vector<std::size_t> slots(m);
        for (std::size_t i = 0; i < m; ++i) slots[i] = i;
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t j = i + static_cast<std::size_t>(gen_index(rng, m - i));
            std::swap(slots[i], slots[j]);
            out.push_back(slots[i]);
        }
        return out;
    }
    std::unordered_map<std::size_t, std::size_t> moved;  // slot -> value, for slots no longer holding their index
    moved.reserve(2 * k);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(gen_index(rng, m - i));
        const auto it_i = moved.find(i);
        const std::size_t value_i = it_i == moved.end() ? i : it_i->second;
        const auto it_j = moved.find(j);
        const std::size_t value_j = it_j == moved.end() ? j : it_j->second;
        out.push_back(value_j);
        // Slot i is never drawn again (later draws start above it), so only j is recorded.
        moved[j] = value_i;
    }
    return out;
}

}  // namespace orv::random
