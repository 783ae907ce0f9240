// Seeded generator: ChaCha with 12 rounds, keyed by the PCG32 expansion of a
// 64-bit seed. The stream layout is part of reproducibility: do not change it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::random {

class ChaCha12Rng {
public:
    explicit ChaCha12Rng(const std::array<std::uint8_t, 32>& key);

    // PCG32 expansion of the seed into the 32-byte key (eight 32-bit outputs, little-endian).
    static ChaCha12Rng seed_from_u64(std::uint64_t seed);
    static std::array<std::uint8_t, 32> key_from_u64(std::uint64_t seed);

    std::uint32_t next_u32();
    // Two consecutive 32-bit words, the first in the low half.
    std::uint64_t next_u64();

private:
    void refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t block_counter_ = 0;   // counter starts at 0, stream number 0
    std::array<std::uint32_t, 16> buffer_{};
    std::size_t index_ = 16;            // next unread word of buffer_
};

// Uniform integer in [0, n), without modulo bias. Requires n > 0.
std::uint64_t gen_index(ChaCha12Rng& rng, std::uint64_t n);

// k distinct indices drawn uniformly from [0, m), in the order drawn
// (a uniformly random k-subset in random order). Requires k <= m.
std::vector<std::size_t> sample_distinct(ChaCha12Rng& rng, std::size_t m, std::size_t k);

}  // namespace orv::random
