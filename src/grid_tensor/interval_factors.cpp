#include "grid_tensor/interval_factors.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"

namespace kav::grid_tensor {

void check_columns(const GridTensor& grid, std::size_t columns) {
    if (columns > grid.splits.size() || columns > grid.backbone_values.size() ||
        columns > grid.tilt_values.size()) {
        internal_error("input has " + std::to_string(columns) +
                       " columns but the grid tensor has " + std::to_string(grid.splits.size()) +
                       " features");
    }
}

void IntervalLookup::assign(const GridTensor& grid, std::size_t n_features) {
    grid_ = &grid;
    features_.resize(n_features);
    categories_.resize(n_features);
    n_slots_ = 0;
    for (std::size_t j = 0; j < n_features; ++j) {
        // A loaded model may hold lists of any length; check before anything is indexed.
        Feature& feature = features_[j];
        feature.splits = &checked_at(grid.splits, j);
        feature.backbone_len = checked_at(grid.backbone_values, j).size();
        feature.tilt_len = checked_at(grid.tilt_values, j).size();
        if (beyond_ == BeyondLastValue::ClampToLast && feature.backbone_len == 0)
            internal_error("grid tensor has no backbone value for feature " + std::to_string(j));
        feature.missing = grid.missing_intervals.empty()
                              ? 0
                              : static_cast<std::size_t>(checked_at(grid.missing_intervals, j));
        feature.first = n_slots_;
        feature.count = std::min(feature.backbone_len, feature.tilt_len);
        n_slots_ += feature.count;
        feature.categorical =
            !grid.category_orders.empty() && !checked_at(grid.category_orders, j).empty();
        if (feature.categorical) categories_[j].assign(grid.category_orders[j], *feature.splits);
    }
}

// Out of line: only a malformed grid gets here.
std::size_t IntervalLookup::beyond_last_value(const Feature& feature, std::size_t k) const {
    if (beyond_ == BeyondLastValue::ClampToLast) {
        k = std::min(k, feature.backbone_len - 1);
    } else {
        check_index(k, feature.backbone_len);
    }
    // Past the backbone check, only a tilt list shorter than the backbone list leaves k
    // without a value.
    check_index(k, feature.tilt_len);
    return k;
}

}  // namespace kav::grid_tensor
