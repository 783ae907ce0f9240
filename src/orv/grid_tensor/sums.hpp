// The five weighted sums of one part of a feature's samples (a prefix of its
// sorted order, an interval, a bin, or the change of one sample's terms): the
// operands of every update and gain, on both data layouts.
#pragma once

#include <cstdint>

namespace orv::grid_tensor {

// Field order is also the memory order the binned kernels load four lanes of.
struct Sums {
    double pp = 0.0;  // sum of w * f+^2
    double mm = 0.0;  // sum of w * f-^2
    double pm = 0.0;  // sum of w * f+ * f-
    double rp = 0.0;  // sum of w * r * f+
    double rm = 0.0;  // sum of w * r * f-
};
inline Sums operator-(const Sums& a, const Sums& b) {
    return {a.pp - b.pp, a.mm - b.mm, a.pm - b.pm, a.rp - b.rp, a.rm - b.rm};
}
inline Sums& operator+=(Sums& a, const Sums& b) {
    a.pp += b.pp; a.mm += b.mm; a.pm += b.pm; a.rp += b.rp; a.rm += b.rm;
    return a;
}

// Sums over sorted positions [0, k] of a feature (or up to the end of a bin).
using PrefixStats = Sums;

// Sums over the samples of one grid interval, and how many there are.
struct IntervalStats : Sums {
    std::uint64_t count = 0;
};

}  // namespace orv::grid_tensor
