#pragma once
// Every feature's ascending sample order, its inverse and its ties. They depend on x alone, so
// one boosted fit computes them once and shares them, read-only, with every tree it fits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/views.hpp"

namespace kav::grid_tensor {

// Neighbouring sorted values closer than this cannot be separated by a cut.
inline constexpr double kTieEpsilon = 2.220446049250313e-16;

// Throws ValueError naming the first NaN (column by column): the sorted orders need a total
// order of every feature's values.
void reject_nan_features(const MatrixView& x);

class SortedColumns {
  public:
    // Sorts every column of x ascending by (value, row), i.e. a stable sort by value. Throws
    // ValueError when a value is NaN or when x has more rows than a 32-bit position can index.
    static SortedColumns build(const MatrixView& x);

    std::size_t rows() const { return n_; }
    std::size_t cols() const { return m_; }
    // The rows in ascending order of feature `col`.
    std::span<const std::uint32_t> order(std::size_t col) const { return block(order_, col); }
    // The position of every row in that order.
    std::span<const std::uint32_t> rank(std::size_t col) const { return block(rank_, col); }
    // 1 at position p > 0 when the value there cannot be separated from the one at p - 1.
    std::span<const std::uint8_t> ties(std::size_t col) const { return block(ties_, col); }

  private:
    template <class T>
    std::span<const T> block(const std::vector<T>& all, std::size_t col) const {
        return {all.data() + col * n_, n_};
    }

    std::size_t n_ = 0;
    std::size_t m_ = 0;
    std::vector<std::uint32_t> order_;  // column blocks of n positions
    std::vector<std::uint32_t> rank_;   // column blocks of n rows
    std::vector<std::uint8_t> ties_;    // column blocks of n positions
};

}  // namespace kav::grid_tensor
