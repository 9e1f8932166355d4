#pragma once
// x quantised for the binned fit: per feature at most max_bins bins cut at thresholds that are
// training values, every value's bin code (one byte, row-major), and every feature's rows
// grouped by bin. Built once per boosted fit and shared, read-only, by every tree it fits.
//
// A value's bin is the number of thresholds <= it, the rule by which a grid puts a value into
// an interval, so a cut at the start of bin b stored with threshold b - 1 as its split value
// puts every training row on the side the fit put it.
//
// A missing value (NaN) falls into no bin: its code is kMissingCode, the thresholds come from
// the values present, and a feature's order holds its rows with missing values after all its
// bins, at positions bin_starts(col).back() ... rows() - 1.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/views.hpp"

namespace kav::grid_tensor {

// The thresholds are quantiles of at most this many rows, drawn with the binning seed.
inline constexpr std::size_t kBinningSubsample = 200000;

// The seed of the row draw the thresholds come from, derived from the seed of the fit, so that
// every process that bins the same x for the same fit gets the same bins.
inline std::uint64_t binning_seed(std::uint64_t fit_seed) {
    return fit_seed ^ 0x62696e6e696e6721ULL;
}

// The code of a missing value: free, as max_bins <= 255 gives codes 0 ... 254 to the bins.
inline constexpr std::uint8_t kMissingCode = 255;

class BinnedColumns {
  public:
    // Throws ValueError when x has more rows than a 32-bit position can index, or when max_bins
    // is outside [2, 255]. With `sample_weight` (one positive weight per row) the quantiles are
    // weighted: a row of weight 2 counts as two rows.
    // Without `with_order`, the rows grouped by bin (order()) are left out: a fit whose trees
    // all fit rows of their own (assign_rows) needs only the codes and the bins' row counts.
    static BinnedColumns build(const MatrixView& x, std::uint16_t max_bins, std::uint64_t seed,
                               std::span<const double> sample_weight = {}, bool with_order = true);
    // Makes this the bins of some rows of `all` (ascending indices of its rows), reusing this
    // object's storage: a tree that fits those rows only. A bin of `all` that none of them
    // falls into joins the bin below it (its threshold is dropped: a cut at its start would
    // split none of them from the bin below); the others keep their thresholds, so that every
    // cut is one of `all`. has_missing() stays that of `all`, so that a fit of rows without a
    // missing value still names the intervals missing values go to, as the other trees of the
    // fit do.
    void assign_rows(const BinnedColumns& all, std::span<const std::uint32_t> rows);

    std::size_t rows() const { return n_; }
    std::size_t cols() const { return m_; }
    std::uint16_t max_bins() const { return max_bins_; }
    std::uint64_t seed() const { return seed_; }
    std::size_t bins(std::size_t col) const { return thresholds_[col].size() + 1; }
    // The smallest value of bin b + 1 for b < bins(col) - 1.
    const std::vector<double>& thresholds(std::size_t col) const { return thresholds_[col]; }
    // The codes of row i: one byte per feature.
    const std::uint8_t* row_codes(std::size_t i) const { return codes_.data() + i * m_; }
    std::uint8_t code(std::size_t i, std::size_t col) const { return codes_[i * m_ + col]; }
    // Whether any value of x is missing.
    bool has_missing() const { return has_missing_; }
    // The rows of `col` whose value is missing.
    std::size_t missing_rows(std::size_t col) const { return n_ - bin_starts(col).back(); }
    // The rows grouped by ascending bin of feature `col` (ascending rows within a bin), then
    // the rows whose value is missing (ascending).
    std::span<const std::uint32_t> order(std::size_t col) const;
    bool has_order() const { return order_.size() == n_ * m_; }
    // Position of bin b's first row in that order, b = 0 .. bins(col) (the last is the first
    // position of the missing rows, rows() when there are none).
    std::span<const std::uint32_t> bin_starts(std::size_t col) const {
        return {starts_.data() + col * 257, bins(col) + 1};
    }
    // The bin that starts at or holds `position` of `col`'s order.
    std::size_t bin_of_position(std::size_t col, std::uint64_t position) const;
    // Whether every cut of a grid's `splits` (split values per feature, at most cols()
    // features) is one of the feature's thresholds, or inf (a cut past every value), as those
    // of grids fitted on these bins are: then every value of a bin lies in one interval of its
    // feature, the one that holds bin_value(col, bin).
    bool cuts_at_thresholds(const std::vector<std::vector<double>>& splits) const;
    // A value of bin b of `col`: the threshold that opens it, -inf for bin 0.
    double bin_value(std::size_t col, std::size_t bin) const;

  private:
    std::size_t n_ = 0;
    std::size_t m_ = 0;
    std::uint16_t max_bins_ = 0;
    std::uint64_t seed_ = 0;
    bool has_missing_ = false;
    std::vector<std::vector<double>> thresholds_;
    std::vector<std::uint8_t> codes_;    // row-major n x m
    std::vector<std::uint32_t> order_;   // column blocks of n positions
    std::vector<std::uint32_t> starts_;  // column blocks of 257 offsets
};

}  // namespace kav::grid_tensor
