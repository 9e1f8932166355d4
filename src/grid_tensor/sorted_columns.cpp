/*
 * Builds, for each column of a feature matrix, the row order sorted by value, each row's rank in
 * that order and a flag per position marking values tied with their predecessor. NaN values are
 * rejected first, and all three tables are stored column after column, column c at offset c * n.
 */
#include "grid_tensor/sorted_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"

namespace kav::grid_tensor {

// Throws ValueError naming the first NaN found, scanning column by column.
void reject_nan_features(const MatrixView& x) {
    for (std::size_t c = 0; c < x.cols(); ++c) {
        for (std::size_t i = 0; i < x.rows(); ++i) {
            if (std::isnan(x(i, c))) {
                throw ValueError("feature values must not be NaN: column " + std::to_string(c) +
                                 " is NaN in row " + std::to_string(i));
            }
        }
    }
}

SortedColumns SortedColumns::build(const MatrixView& x) {
    const std::size_t n = x.rows();
    const std::size_t m = x.cols();
    // Rows are stored as std::uint32_t indices, so larger inputs cannot be represented.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw ValueError("x has " + std::to_string(n) + " rows; at most " +
                         std::to_string(std::numeric_limits<std::uint32_t>::max()) +
                         " are supported");
    }
    reject_nan_features(x);
    SortedColumns s;
    s.n_ = n;
    s.m_ = m;
    s.order_.resize(n * m);
    s.rank_.resize(n * m);
    s.ties_.assign(n * m, 0);
    const auto columns = static_cast<std::int64_t>(m);
#pragma omp parallel
    {
        // Each thread reuses its own buffer across the columns it sorts.
        std::vector<std::pair<double, std::uint32_t>> keyed(n);
#pragma omp for schedule(dynamic, 1)
        // Columns are written to disjoint slices, so threads never share output.
        for (std::int64_t column = 0; column < columns; ++column) {
            const auto c = static_cast<std::size_t>(column);
            for (std::size_t i = 0; i < n; ++i) keyed[i] = {x(i, c), static_cast<std::uint32_t>(i)};
            // (value, row) pairs are all distinct, so the order is unique.
            std::sort(keyed.begin(), keyed.end());
            std::uint32_t* order = s.order_.data() + c * n;
            std::uint32_t* rank = s.rank_.data() + c * n;
            std::uint8_t* ties = s.ties_.data() + c * n;
            for (std::size_t p = 0; p < n; ++p) {
                order[p] = keyed[p].second;
                // Rank inverts order: order[rank[i]] == i for every row i.
                rank[keyed[p].second] = static_cast<std::uint32_t>(p);
                // Position 0 has no predecessor, so its tie flag stays 0.
                if (p == 0) continue;
                const double a = keyed[p].first;
                const double b = keyed[p - 1].first;
                // Equal infinities differ by NaN, so equality is tested on its own.
                ties[p] = a == b || std::abs(a - b) < kTieEpsilon;
            }
        }
    }
    return s;
}

}  // namespace kav::grid_tensor
