#pragma once
// Result types and argument checks shared by the interpretation methods.
#include <Eigen/Core>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace kav::interpretation {

// Row-major, so that a result is handed out as one C-ordered block.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Number of entries of a result of the given shape. A shape too large to address (possible
// with zero-stride or zero-width inputs, which NumPy allows at any length) is reported as
// exhausted memory instead of wrapping around.
inline std::size_t element_count(std::initializer_list<std::size_t> extents) {
    std::size_t count = 1;
    for (const std::size_t extent : extents) {
        if (__builtin_mul_overflow(count, extent, &count)) throw std::bad_alloc();
    }
    if (count > std::vector<double>().max_size()) throw std::bad_alloc();
    return count;
}

// Row weights, when given, have one entry per row of the data they weigh: ValueError
// "sample_weight has N entries but <rows_of> has M rows" otherwise.
inline void check_row_weights(std::span<const double> weights, std::size_t rows,
                              const char* rows_of) {
    if (!weights.empty() && weights.size() != rows)
        throw ValueError("sample_weight has " + std::to_string(weights.size()) + " entries but " +
                         rows_of + " has " + std::to_string(rows) + " rows");
}

}  // namespace kav::interpretation
