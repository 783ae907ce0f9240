// Small data sets shared by the grid tensor fitting tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/common/random.hpp"

namespace orv::testing {

// Row-major x and y that stay alive as long as the fixture.
struct Data {
    std::size_t n = 0, p = 0;
    std::vector<double> x, y;
    MatrixView xv() const { return MatrixView::row_major(x.data(), n, p); }
    VectorView yv() const { return VectorView{y.data(), n, 1}; }
};

// A smooth target with both signs, an interaction and a few tied values.
inline Data synthetic(std::size_t n, std::size_t p, std::uint64_t seed, bool non_negative = false) {
    Data d;
    d.n = n;
    d.p = p;
    d.x.resize(n * p);
    d.y.resize(n);
    auto rng = random::ChaCha12Rng::seed_from_u64(seed);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            const double u = static_cast<double>(rng.next_u32() % 1000) / 1000.0;
            d.x[i * p + j] = j == 1 ? std::floor(u * 8.0) : u;  // feature 1 has many ties
        }
        const double x0 = d.x[i * p];
        const double x1 = p > 1 ? d.x[i * p + 1] : 0.0;
        const double x2 = p > 2 ? d.x[i * p + 2] : 0.0;
        double v = 3.0 * std::sin(4.0 * x0) + 0.5 * x1 * x2 - 1.0;
        if (non_negative) v = std::abs(v) + 0.1;
        d.y[i] = v;
    }
    return d;
}

}  // namespace orv::testing
