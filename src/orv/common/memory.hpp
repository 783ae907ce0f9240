// How much memory this process can obtain at most, for checks that refuse a
// request before any work when even its smallest possible size is too large.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::memory {

// The tightest of the hard caps on the memory a process can hold: the
// address-space and data-segment limits, the control group's memory limit
// and physical memory plus swap. Absent when none can be read. Never an
// estimate of what is free right now: data larger than this cannot fit, data
// smaller than this still may not.
std::optional<std::uint64_t> obtainable_bytes();

// a * b, or absent when the product does not fit in 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b);

// "3.7 GiB" for messages.
std::string gib_text(std::uint64_t bytes);

}  // namespace orv::memory
