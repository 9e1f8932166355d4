#include "stage_predictor/combine_grids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"

namespace kav::stage_predictor {
namespace {

using grid_tensor::GridTensor;
using grid_tensor::IntervalBounds;

constexpr const char* TARGET = "kav::stage_predictor::combine_grids";
constexpr double INF = std::numeric_limits<double>::infinity();

std::vector<double> union_splits(const std::vector<GridTensor>& grids, std::size_t feature) {
    std::size_t total = 0;
    for (const auto& g : grids) total += checked_at(g.splits, feature).size();
    std::vector<double> values;
    values.reserve(total);
    for (const auto& g : grids) {
        for (double v : g.splits[feature]) {
            if (std::isnan(v)) {
                internal_error("cannot order the split values of feature " +
                               std::to_string(feature) + ": a split value is NaN");
            }
            values.push_back(v);
        }
    }
    // Stable, so that of equal values (0.0 and -0.0) the one of the earliest grid survives.
    std::stable_sort(values.begin(), values.end());
    std::vector<double> kept;
    kept.reserve(values.size());
    for (double v : values) {
        if (!kept.empty() && std::fabs(v - kept.back()) < UNION_SPLIT_TOLERANCE) continue;
        kept.push_back(v);
    }
    return kept;
}

std::vector<IntervalBounds> union_intervals(const std::vector<double>& splits) {
    std::vector<IntervalBounds> out;
    out.reserve(splits.size() + 1);
    double lo = -INF;
    for (double s : splits) {
        out.emplace_back(lo, s);
        lo = s;
    }
    out.emplace_back(lo, INF);
    return out;
}

// Fills backbone/tilt of one feature of `out` from the parent intervals of `g`. The intervals
// of a grid ascend, so the parent of the next union interval is never left of the current
// one and the search resumes where it stopped: linear in both lists together. Returns the
// first union interval whose parent is `missing_parent` (none when no union interval is).
std::optional<std::uint64_t> inherit_feature(const GridTensor& g, std::size_t feature,
                                             const std::vector<IntervalBounds>& unions,
                                             std::uint64_t missing_parent,
                                             std::vector<double>& backbone,
                                             std::vector<double>& tilt) {
    const auto& parents = checked_at(g.intervals, feature);
    const auto& g_backbone = checked_at(g.backbone_values, feature);
    const auto& g_tilt = checked_at(g.tilt_values, feature);
    backbone.resize(unions.size());
    tilt.resize(unions.size());
    std::optional<std::uint64_t> missing_union;
    std::size_t start = 0;
    for (std::size_t u = 0; u < unions.size(); ++u) {
        const auto [lo, hi] = unions[u];
        std::size_t k = start;
        while (k < parents.size() && !(parents[k].first <= lo && hi <= parents[k].second)) ++k;
        if (k == parents.size()) {
            KAV_LOG_WARN(TARGET, "Could not find parent interval for union interval [" +
                                     format_display(lo) + ", " + format_display(hi) + ")");
            backbone[u] = 1.0;
            tilt[u] = 0.0;
            continue;
        }
        start = k;
        backbone[u] = checked_at(g_backbone, k);
        tilt[u] = checked_at(g_tilt, k);
        if (k == missing_parent && !missing_union) missing_union = u;
    }
    return missing_union;
}

}  // namespace

std::vector<GridTensor> refine_grids_to_union_two_tensor(const std::vector<GridTensor>& grids) {
    if (grids.empty()) return {};
    const std::size_t n_features = grids.front().splits.size();

    std::vector<std::vector<double>> splits(n_features);
    std::vector<std::vector<IntervalBounds>> intervals(n_features);
    std::vector<std::vector<std::uint64_t>> zero_counts(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        splits[f] = union_splits(grids, f);
        intervals[f] = union_intervals(splits[f]);
        zero_counts[f].assign(intervals[f].size(), 0);
    }

    // A categorical feature's splits are positions in its category order, so that the union of
    // split values is only meaningful among grids of one order: the trees of one stage.
    const auto& category_orders = grids.front().category_orders;
    for (const auto& g : grids) {
        if (g.category_orders != category_orders)
            internal_error("the grids to combine do not share their category orders");
    }

    std::vector<GridTensor> out;
    out.reserve(grids.size());
    for (const auto& g : grids) {
        GridTensor r;
        r.category_orders = category_orders;
        r.splits = splits;
        r.interval_counts = zero_counts;
        r.intervals = intervals;
        r.scaling = 1.0;
        r.backbone_values.resize(n_features);
        r.tilt_values.resize(n_features);
        const bool learnt_missing = !g.missing_intervals.empty();
        if (learnt_missing) r.missing_intervals.resize(n_features);
        for (std::size_t f = 0; f < n_features; ++f) {
            const std::uint64_t parent =
                learnt_missing ? checked_at(g.missing_intervals, f) : intervals[f].size();
            const std::optional<std::uint64_t> missing =
                inherit_feature(g, f, intervals[f], parent, r.backbone_values[f], r.tilt_values[f]);
            if (!learnt_missing) continue;
            // A missing interval narrower than the union's tolerance holds no union interval:
            // the one holding its lower bound stands in for it.
            r.missing_intervals[f] = missing
                                         ? *missing
                                         : grid_tensor::interval_index(
                                               splits[f], checked_at(g.intervals[f], parent).first);
        }
        r.lambda_plus = g.lambda_plus;
        r.lambda_minus = g.lambda_minus;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace kav::stage_predictor
