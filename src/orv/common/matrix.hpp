// Non-owning strided views of float64 data, as handed over by the binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

// n x p matrix; element (i, j) lives at data[i * row_stride + j * col_stride]
// (strides in elements, may be anything, including zero or negative).
struct MatrixView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    double operator()(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
    bool row_contiguous() const { return col_stride == 1 && (rows <= 1 || row_stride == static_cast<std::ptrdiff_t>(cols)); }

    static MatrixView row_major(const double* d, std::size_t n, std::size_t p) {
        return MatrixView{d, n, p, static_cast<std::ptrdiff_t>(p), 1};
    }
};

struct VectorView {
    const double* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 1;

    double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }

    static VectorView of(const std::vector<double>& v) { return VectorView{v.data(), v.size(), 1}; }
};

// Owning row-major matrix, used for copies of non-contiguous input and results.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;  // rows * cols, row-major

    Matrix() = default;
    Matrix(std::size_t n, std::size_t p, double fill = 0.0) : rows(n), cols(p), values(n * p, fill) {}
    double& operator()(std::size_t i, std::size_t j) { return values[i * cols + j]; }
    double operator()(std::size_t i, std::size_t j) const { return values[i * cols + j]; }
    MatrixView view() const { return MatrixView::row_major(values.data(), rows, cols); }

    static Matrix copy_of(const MatrixView& m) {
        Matrix out(m.rows, m.cols);
        for (std::size_t i = 0; i < m.rows; ++i)
            for (std::size_t j = 0; j < m.cols; ++j) out(i, j) = m(i, j);
        return out;
    }
};

// 3-D block, (a, b, c) row-major; used for ICE curves.
struct Block3 {
    std::size_t d0 = 0, d1 = 0, d2 = 0;
    std::vector<double> values;

    Block3() = default;
    Block3(std::size_t a, std::size_t b, std::size_t c) : d0(a), d1(b), d2(c), values(a * b * c, 0.0) {}
    double& operator()(std::size_t i, std::size_t j, std::size_t k) { return values[(i * d1 + j) * d2 + k]; }
};

}  // namespace orv
