/*
 * Turns split actions into text and doubles into a portable byte form.
 */
#include "orv/run_database/events.hpp"

#include <bit>

namespace orv::run_database {

const char* split_action_text(SplitAction a) {
    switch (a) {
        case SplitAction::Split: return "split";
        case SplitAction::Resplit: return "resplit";
        case SplitAction::Merge: return "merge";
    }
    return "split";
}

Bytes float_bytes(const std::vector<double>& values) {
    Bytes out;
    out.reserve(values.size() * 8);
    for (double v : values) {
        // Shifting out the bit pattern gives little-endian bytes on any host.
        const auto bits = std::bit_cast<std::uint64_t>(v);
        // The cast keeps the low byte of each shift: 1.0 has the bits 0x3FF0000000000000, so six
        // zero bytes come first, then 0xF0 and 0x3F.
        for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    return out;
}

}  // namespace orv::run_database
