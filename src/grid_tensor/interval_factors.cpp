#include "grid_tensor/interval_factors.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/errors.hpp"

namespace kav::grid_tensor {
namespace {

// The length of list j, 0 for a list that is not there.
std::size_t length_of(const std::vector<std::vector<double>>& lists, std::size_t j) {
    return j < lists.size() ? lists[j].size() : 0;
}

}  // namespace

void check_columns(const GridTensor& grid, std::size_t columns) {
    if (columns > grid.splits.size()) {
        internal_error("input has " + std::to_string(columns) +
                       " columns but the grid tensor has " + std::to_string(grid.splits.size()) +
                       " features");
    }
}

void IntervalLookup::assign(const GridTensor& grid, std::size_t n_features, std::string place) {
    grid_ = &grid;
    place_ = std::move(place);
    features_.resize(n_features);
    categories_.resize(n_features);
    n_slots_ = 0;
    for (std::size_t j = 0; j < n_features; ++j) {
        // A loaded model may hold lists of any length: nothing is indexed here that a file
        // decides, and a short list is found where a value needs it (slot()).
        Feature& feature = features_[j];
        feature.splits = &checked_at(grid.splits, j);
        feature.backbone_len = length_of(grid.backbone_values, j);
        feature.tilt_len = length_of(grid.tilt_values, j);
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
std::size_t IntervalLookup::beyond_last_value(std::size_t j, std::size_t k) const {
    const Feature& feature = features_[j];
    if (k >= feature.backbone_len) {
        if (beyond_ == BeyondLastValue::Fail || feature.backbone_len == 0)
            no_value(j, k, "backbone", feature.backbone_len);
        k = feature.backbone_len - 1;
    }
    // Past the backbone, only a tilt list shorter than the backbone list leaves k without a
    // value.
    if (k >= feature.tilt_len) no_value(j, k, "tilt", feature.tilt_len);
    return k;
}

void IntervalLookup::no_value(std::size_t j, std::size_t k, const char* list,
                              std::size_t length) const {
    throw ValueError(place_ + ", feature " + std::to_string(j) + ": no " + list +
                     " value for interval " + std::to_string(k) + " (the " + list + " list has " +
                     std::to_string(length) + (length == 1 ? " entry)" : " entries)"));
}

}  // namespace kav::grid_tensor
