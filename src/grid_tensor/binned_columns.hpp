#pragma once
// x quantised for the binned fit: per feature at most max_bins bins, every value's bin code (one
// byte, row-major), and every feature's rows grouped by bin. Built once per boosted fit and
// shared, read-only, by every tree it fits.
//
// A numeric feature is cut at thresholds that are training values. A value's bin is the number
// of thresholds <= it, the rule by which a grid puts a value into an interval, so a cut at the
// start of bin b stored with threshold b - 1 as its split value puts every training row on the
// side the fit put it. Its bins lie in the order of their codes.
//
// A categorical feature's values are category codes, and each category present is one bin
// (its code: the category's rank among the categories present, ascending). Its bins lie in a
// category order that every stage of a boosted fit chooses anew (in_category_order), so that
// an interval, a run of positions, is a run of categories adjacent in that order. Its
// thresholds are the positions 1, 2, ... of the bins in the order: the split values of a grid
// are positions in its category order (GridTensor::category_orders).
//
// A missing value (NaN) falls into no bin: its code is kMissingCode, a numeric feature's
// thresholds come from the values present, and a feature's order holds its rows with missing
// values after all its bins, at positions bin_starts(col).back() ... rows() - 1.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/views.hpp"
#include "grid_tensor/grid_tensor.hpp"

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
// The codes of a byte, and the boundaries of their bins (one more): the size of a per-bin and
// of a per-boundary table of one feature.
inline constexpr std::size_t kBinCodes = 256;
inline constexpr std::size_t kBinBoundaries = kBinCodes + 1;

// How x is binned: what every process that bins it for one fit must agree on.
struct BinningSpec {
    std::uint16_t max_bins = 0;
    std::uint64_t seed = 0;  // of the row draw behind the thresholds (binning_seed)
    // The categorical features, ascending. Their values are category codes (is_category_code)
    // below max_bins - 1, or NaN: at most max_bins - 1 categories each.
    std::vector<std::uint64_t> categorical{};

    bool operator==(const BinningSpec&) const = default;
};

class BinnedColumns {
  public:
    // Throws ValueError when x has more rows than a 32-bit position can index, when max_bins
    // is outside [2, 255], when a categorical feature is no column of x, and for a value of a
    // categorical feature that is neither NaN nor a category code below max_bins - 1 (naming
    // its row and column). With `sample_weight` (one positive weight per row) the quantiles are
    // weighted: a row of weight 2 counts as two rows.
    // Without `with_order`, the rows grouped by bin (order()) are left out: a fit whose trees
    // all fit rows of their own (assign_rows) needs only the codes and the bins' row counts.
    static BinnedColumns build(const MatrixView& x, const BinningSpec& spec,
                               std::span<const double> sample_weight = {}, bool with_order = true);
    // Makes this the bins of some rows of `all` (ascending indices of its rows), reusing this
    // object's storage: a tree that fits those rows only. A bin of `all` that none of them
    // falls into joins the bin below it (its threshold is dropped: a cut at its start would
    // split none of them from the bin below); the others keep their thresholds, so that every
    // cut is one of `all`. has_missing() stays that of `all`, so that a fit of rows without a
    // missing value still names the intervals missing values go to, as the other trees of the
    // fit do. A categorical feature's bins here lie in `all`'s category order, its thresholds
    // are positions in it, and category_orders() gives `all`'s orders.
    void assign_rows(const BinnedColumns& all, std::span<const std::uint32_t> rows);

    // Other rows of x's columns in these bins (without order()): a value's code is that of the
    // bin it falls into, the code of a missing value kMissingCode; bins that none of them falls
    // into stay, so that the bins and their values are these. Absent when a value is +inf, which
    // a cut of a grid at inf (past every value) puts beyond every bin, and for more rows than
    // 32 bits count. Bins of numeric features only: the bins of an unseen category would be
    // none of these.
    std::optional<BinnedColumns> bin_rows(const MatrixView& x) const;

    // The same bins with every categorical feature's bins in the given category order: per
    // feature, the codes of its categories in their new order (empty for a numeric feature;
    // empty altogether without categorical features). Rows, codes and numeric features are
    // shared with this object. Throws ValueError for orders that are not orders of the
    // categories present.
    BinnedColumns in_category_order(const CategoryOrders& orders) const;

    std::size_t rows() const { return base_->n; }
    std::size_t cols() const { return base_->m; }
    const BinningSpec& spec() const { return base_->spec; }
    std::uint16_t max_bins() const { return spec().max_bins; }
    std::size_t bins(std::size_t col) const { return base_->thresholds[col].size() + 1; }
    // The value that opens bin b + 1 for b < bins(col) - 1: a training value of a numeric
    // feature, the position b + 1 of a categorical one.
    const std::vector<double>& thresholds(std::size_t col) const { return base_->thresholds[col]; }
    // The codes of row i: one byte per feature.
    const std::uint8_t* row_codes(std::size_t i) const { return base_->codes.data() + i * cols(); }
    std::uint8_t code(std::size_t i, std::size_t col) const { return row_codes(i)[col]; }
    // Whether any value of x is missing.
    bool has_missing() const { return base_->has_missing; }
    // Whether any feature is categorical.
    bool has_categorical() const { return !spec().categorical.empty(); }
    // Whether a fit on these bins names the interval of missing values of every feature: when x
    // has missing values, and when it has categorical features, whose categories unseen in
    // training go where missing values go.
    bool learns_missing() const { return has_missing() || has_categorical(); }
    // The rows of `col` whose value is missing.
    std::size_t missing_rows(std::size_t col) const { return rows() - bin_starts(col).back(); }
    // The rows grouped by bin of feature `col` in the order of its bins (ascending rows within
    // a bin), then the rows whose value is missing (ascending).
    std::span<const std::uint32_t> order(std::size_t col) const;
    bool has_order() const { return base_->order.size() == rows() * cols(); }
    // Position of the first row of the bin at place b in that order, b = 0 .. bins(col) (the
    // last is the first position of the missing rows, rows() when there are none).
    std::span<const std::uint32_t> bin_starts(std::size_t col) const;
    // The code of the bin at each place of that order: b itself for a numeric feature.
    std::span<const std::uint8_t> bin_codes(std::size_t col) const;
    // The place of the bin that starts at or holds `position` of `col`'s order.
    std::size_t bin_of_position(std::size_t col, std::uint64_t position) const;
    // The category codes of a categorical feature's bins by bin code, ascending (empty for a
    // numeric feature).
    const std::vector<std::uint64_t>& categories(std::size_t col) const {
        return base_->categories[col];
    }
    // Per feature, the category codes of a categorical feature's bins in their order (what a
    // grid fitted on them stores); empty without categorical features.
    CategoryOrders category_orders() const;
    // Whether every cut of a grid's `splits` (split values per feature, at most cols()
    // features) is one of the feature's thresholds, or inf (a cut past every value), as those
    // of grids fitted on these bins are: then every value of a bin lies in one interval of its
    // feature, the one that holds bin_value(col, bin). A categorical feature's thresholds are
    // positions in its order, as a grid's splits of it are in the grid's category order.
    bool cuts_at_thresholds(const std::vector<std::vector<double>>& splits) const;
    // A value of the bin of code b of `col`: for a numeric feature the threshold that opens it,
    // -inf for bin 0; for a categorical one its category (code), which a grid places by its
    // position in the grid's category order.
    double bin_value(std::size_t col, std::size_t bin) const;

  private:
    // What every category order shares: the codes, and every feature's bins in code order.
    struct Base {
        std::size_t n = 0;
        std::size_t m = 0;
        BinningSpec spec;
        bool has_missing = false;
        std::vector<std::vector<double>> thresholds;
        std::vector<std::vector<std::uint64_t>> categories;  // per bin code, categorical only
        std::vector<std::uint8_t> codes;                     // row-major n x m
        std::vector<std::uint32_t> order;                    // column blocks of n positions
        std::vector<std::uint32_t> starts;  // column blocks of kBinBoundaries offsets
        // Of the bins of some rows of other bins (assign_rows): the category orders of those,
        // in which the thresholds here are positions; empty otherwise.
        CategoryOrders whole_orders;
    };
    // A categorical feature's bins in a category order.
    struct Ordered {
        std::vector<std::uint8_t> bin_codes;  // per place
        std::vector<std::uint32_t> order;     // n positions
        std::vector<std::uint32_t> starts;    // bins + 1 offsets
    };

    // Shared by the objects of one x in several category orders; assign_rows writes its own.
    std::shared_ptr<Base> base_;
    // Per feature: a categorical one's bins in its current order; null for a numeric one (and
    // for a categorical one without categories).
    std::vector<std::shared_ptr<const Ordered>> ordered_;
};

// The slot of every code of the first p features of `bins` in the tables of a grid whose cuts
// are all at the bins' thresholds (cuts_at_thresholds), kBinCodes entries per feature: the slot
// slot(j, value) gives a value of the bin (bin_value), and for kMissingCode, when the feature
// has missing values, that of NaN; codes that no row holds keep slot 0. Every row's slot of a
// feature is then read from its code, the same as from its value.
template <class Slot>
std::vector<std::size_t> code_slots(const BinnedColumns& bins, std::size_t p, Slot&& slot) {
    std::vector<std::size_t> slots(p * kBinCodes, 0);
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t b = 0; b < bins.bins(j); ++b)
            slots[j * kBinCodes + b] = slot(j, bins.bin_value(j, b));
        if (bins.missing_rows(j) > 0)
            slots[j * kBinCodes + kMissingCode] = slot(j, std::numeric_limits<double>::quiet_NaN());
    }
    return slots;
}

}  // namespace kav::grid_tensor
