#include "stage_predictor/aggregate_bagged.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <string>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "grid_tensor/identification.hpp"
#include "stage_predictor/combine_grids.hpp"
#include "telemetry/producers.hpp"

namespace kav::stage_predictor {
namespace {

using grid_tensor::GridTensor;
using Counts = std::vector<std::vector<std::uint64_t>>;

constexpr const char* TARGET = "kav::stage_predictor::aggregate_bagged";
constexpr double L = LOG_FACTOR_LIMIT;
constexpr double VALUE_FLOOR = 1e-10;
constexpr double TILT_CAP = 50.0;
constexpr double EMPTY_WEIGHT = 1e-12;

// NaN passes through clamp, as it does through every other step; fmax/fmin below do drop
// NaN in favour of the floor, which is what keeps the log-factors finite.
double clamp_log(double v) { return v < -L ? -L : (v > L ? L : v); }

// ln(max(v, 1e-10)) limited to [-L, L].
double limited_log(double v) { return clamp_log(std::log(std::fmax(v, VALUE_FLOOR))); }

// The two ways the aggregation takes the logarithm of an interval's factors b*e^t and b*e^-t.
// Both floor b at 1e-10, cap the exponent at 50 and limit the result to [-L, L]; they round
// differently, and each is the one its step has always used.
enum class LogFactorForm {
    SumOfLogs,     // ln(b) + t: the shape tables the distances compare
    LogOfProduct,  // ln(max(b * e^t, 1e-10)): the factors whose geometric mean combines grids
};

// Per feature and interval of `grid`: the log-factors of its backbone and tilt values.
PrecomputedGrid log_factor_tables(const GridTensor& grid, LogFactorForm form) {
    PrecomputedGrid p;
    const std::size_t n_features = grid.backbone_values.size();
    p.log_plus.resize(n_features);
    p.log_minus.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        const auto& b = grid.backbone_values[f];
        const auto& t = checked_at(grid.tilt_values, f);
        p.log_plus[f].resize(b.size());
        p.log_minus[f].resize(b.size());
        for (std::size_t k = 0; k < b.size(); ++k) {
            const double base = std::fmax(b[k], VALUE_FLOOR);
            const double up = std::fmin(checked_at(t, k), TILT_CAP);
            const double down = std::fmin(-t[k], TILT_CAP);
            if (form == LogFactorForm::SumOfLogs) {
                const double log_base = std::log(base);
                p.log_plus[f][k] = clamp_log(log_base + up);
                p.log_minus[f][k] = clamp_log(log_base + down);
            } else {
                p.log_plus[f][k] = limited_log(base * std::exp(up));
                p.log_minus[f][k] = limited_log(base * std::exp(down));
            }
        }
    }
    return p;
}

// The one interval of each feature that missing values go to in the union grids (whose own
// missing intervals, from refine_grids_to_union_two_tensor, still differ from grid to grid):
// the union interval whose combined factors come closest to the geometric mean of the grids'
// factors for missing values. With the log-factors ln(b) + t and ln(b) - t
// (precompute_log_components), that is the smallest
//   (sum_g [plus_g(u) - plus_g(own_g)])^2 + (sum_g [minus_g(u) - minus_g(own_g)])^2
// (the first of equal ones). Any union interval inside the missing intervals of all grids is at
// distance 0: where those intersect, the stage gives the trees' own factors for missing values.
// Normalising shapes shifts all log-factors of a feature of a grid alike, so the choice is the
// same before and after it.
void choose_union_missing_intervals(std::vector<GridTensor>& unions) {
    if (unions.front().missing_intervals.empty()) return;
    std::vector<PrecomputedGrid> logs;
    logs.reserve(unions.size());
    for (const auto& g : unions) {
        if (g.missing_intervals.size() != g.splits.size())
            internal_error("the grids of a stage do not all name their missing intervals");
        logs.push_back(precompute_log_components(g));
    }
    const std::size_t n_features = unions.front().splits.size();
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::size_t n_intervals = unions.front().splits[f].size() + 1;
        std::uint64_t best = 0;
        double best_distance = 0.0;
        for (std::size_t u = 0; u < n_intervals; ++u) {
            double plus = 0.0;
            double minus = 0.0;
            for (std::size_t g = 0; g < unions.size(); ++g) {
                const auto& log_plus = checked_at(logs[g].log_plus, f);
                const auto& log_minus = logs[g].log_minus[f];
                const std::uint64_t own = unions[g].missing_intervals[f];
                plus += checked_at(log_plus, u) - checked_at(log_plus, own);
                minus += checked_at(log_minus, u) - checked_at(log_minus, own);
            }
            const double distance = plus * plus + minus * minus;
            if (u == 0 || distance < best_distance) {
                best = u;
                best_distance = distance;
            }
        }
        for (auto& g : unions) g.missing_intervals[f] = best;
    }
}

// Samples of x per union interval and feature (a value equal to a split counts to its right,
// a missing value to the union grid's interval of missing values), from x's bins when given.
Counts count_union_intervals(const GridTensor& union_grid, const MatrixView& x,
                             const grid_tensor::BinnedColumns* bins) {
    const std::size_t n_features = union_grid.splits.size();
    if (x.cols() < n_features) {
        internal_error("cannot count interval samples: x has " + std::to_string(x.cols()) +
                       " columns but the grids have " + std::to_string(n_features) + " features");
    }
    Counts counts(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        counts[f].assign(union_grid.splits[f].size() + 1, 0);
    }
    // A categorical feature's categories by their intervals; its other values count as missing.
    std::vector<grid_tensor::CategoryIntervals> categories(n_features);
    std::vector<std::uint8_t> categorical(n_features, 0);
    for (std::size_t f = 0; f < n_features && !union_grid.category_orders.empty(); ++f) {
        const auto& order = checked_at(union_grid.category_orders, f);
        categorical[f] = order.empty() ? 0 : 1;
        if (categorical[f]) categories[f].assign(order, union_grid.splits[f]);
    }
    const auto count_missing = [&](std::size_t f, std::uint64_t rows) {
        if (union_grid.missing_intervals.empty())
            internal_error("cannot count interval samples: feature column " + std::to_string(f) +
                           " of x holds NaN");
        checked_at(counts[f], union_grid.missing_intervals[f]) += rows;
    };
    const auto count_value = [&](std::size_t f, double v, std::uint64_t rows) {
        if (categorical[f]) {
            checked_at(counts[f], categories[f].interval(
                                      v, checked_at(union_grid.missing_intervals, f))) += rows;
        } else if (!std::isnan(v)) {
            counts[f][grid_tensor::interval_index(union_grid.splits[f], v)] += rows;
        } else {
            count_missing(f, rows);
        }
    };
    // From x's bins, when they are given and every cut is at one of their thresholds: each bin's
    // rows count to the interval of its values.
    if (bins != nullptr && bins->rows() == x.rows() &&
        bins->cuts_at_thresholds(union_grid.splits)) {
        for (std::size_t f = 0; f < n_features; ++f) {
            const auto starts = bins->bin_starts(f);
            const auto codes = bins->bin_codes(f);
            for (std::size_t place = 0; place < bins->bins(f); ++place)
                count_value(f, bins->bin_value(f, codes[place]), starts[place + 1] - starts[place]);
            if (const std::uint64_t missing = bins->missing_rows(f); missing > 0)
                count_missing(f, missing);
        }
        return counts;
    }
    for (std::size_t i = 0; i < x.rows(); ++i)
        for (std::size_t f = 0; f < n_features; ++f) count_value(f, x(i, f), 1);
    return counts;
}

// Count-weighted mean log-backbone 0 and mean tilt 0 per feature, so that grids are compared
// and combined by shape; the lambdas are left as they are.
void normalize_shape(GridTensor& g, const Counts& counts) {
    for (std::size_t f = 0; f < counts.size(); ++f) {
        const auto& c = counts[f];
        std::uint64_t total = 0;
        for (std::uint64_t v : c) total += v;
        const double w = static_cast<double>(total);
        if (w <= 1e-12) continue;
        auto& b = g.backbone_values[f];
        double m = 0.0;
        for (std::size_t k = 0; k < c.size(); ++k) {
            b[k] = limited_log(b[k]);  // holds the log until the mean is known
            m += static_cast<double>(c[k]) * b[k];
        }
        m /= w;
        for (std::size_t k = 0; k < c.size(); ++k) b[k] = std::exp(b[k] - m);
        // The tilt of a feature does not depend on its backbone, so centring it here equals
        // centring all tilts after all backbones.
        auto& t = g.tilt_values[f];
        double mean = 0.0;
        for (std::size_t k = 0; k < c.size(); ++k) mean += static_cast<double>(c[k]) * t[k];
        mean /= w;
        for (std::size_t k = 0; k < c.size(); ++k) t[k] -= mean;
    }
}

BaggedSelection select_all(std::size_t n, double trim_percentage) {
    KAV_LOG_INFO(TARGET, "trim_percentage is " + format_fixed(trim_percentage, 2) +
                             ", combining all " + std::to_string(n) +
                             " grids without distance computation");
    BaggedSelection s;
    s.selected.resize(n);
    s.candidates.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.selected[i] = i;
        s.candidates.emplace_back(i, 0.0);
    }
    return s;
}

// All grids' log-factor tables laid out flat (grid-major), so that the O(n^2) pair loop runs
// over contiguous memory.
struct FlatTables {
    std::size_t cells = 0;
    std::vector<double> log_plus;
    std::vector<double> log_minus;
    std::vector<double> weights;  // per cell: the interval count, or 1e-12 for an empty one
};

FlatTables flatten(const std::vector<GridTensor>& grids, const Counts& counts) {
    FlatTables t;
    for (const auto& c : counts) t.cells += c.size();
    t.weights.reserve(t.cells);
    for (const auto& c : counts)
        for (std::uint64_t v : c) {
            t.weights.push_back(v == 0 ? EMPTY_WEIGHT : static_cast<double>(v));
        }
    t.log_plus.reserve(grids.size() * t.cells);
    t.log_minus.reserve(grids.size() * t.cells);
    for (const auto& g : grids) {
        const PrecomputedGrid p = precompute_log_components(g);
        for (std::size_t f = 0; f < counts.size(); ++f) {
            if (p.log_plus[f].size() != counts[f].size()) {
                internal_error("union grid feature " + std::to_string(f) + " has " +
                               std::to_string(p.log_plus[f].size()) + " intervals, expected " +
                               std::to_string(counts[f].size()));
            }
            t.log_plus.insert(t.log_plus.end(), p.log_plus[f].begin(), p.log_plus[f].end());
            t.log_minus.insert(t.log_minus.end(), p.log_minus[f].begin(), p.log_minus[f].end());
        }
    }
    return t;
}

double pair_distance(const FlatTables& t, std::size_t i, std::size_t j) {
    const double* pi = t.log_plus.data() + i * t.cells;
    const double* pj = t.log_plus.data() + j * t.cells;
    const double* mi = t.log_minus.data() + i * t.cells;
    const double* mj = t.log_minus.data() + j * t.cells;
    const double* w = t.weights.data();
    double sum = 0.0;
    for (std::size_t c = 0; c < t.cells; ++c) {
        const double dp = pi[c] - pj[c];
        const double dm = mi[c] - mj[c];
        sum += w[c] * (dp * dp + dm * dm);
    }
    return std::sqrt(sum);
}

// Symmetric n x n matrix, zero diagonal. Every task owns row i of the upper triangle and its
// mirror column, so the tasks write disjoint cells and the result does not depend on the
// number of threads or the schedule.
std::vector<double> pairwise_distances(const FlatTables& t, std::size_t n) {
    std::vector<double> d(n * n, 0.0);
    std::vector<std::exception_ptr> errors(n);
    const auto rows = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for schedule(dynamic)
    for (std::ptrdiff_t ii = 0; ii < rows; ++ii) {
        const auto i = static_cast<std::size_t>(ii);
        try {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double v = pair_distance(t, i, j);
                d[i * n + j] = v;
                d[j * n + i] = v;
            }
        } catch (...) {
            errors[i] = std::current_exception();  // an exception must not leave the region
        }
    }
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    return d;
}

BaggedSelection select_around_medoid(const std::vector<GridTensor>& grids, const Counts& counts,
                                     double trim_percentage) {
    const std::size_t n = grids.size();
    const FlatTables tables = flatten(grids, counts);
    KAV_LOG_INFO(TARGET, "Computing pairwise component-shape distances for " + std::to_string(n) +
                             " bags (parallel)");
    const std::vector<double> d = pairwise_distances(tables, n);

    KAV_LOG_INFO(TARGET, "Finding median bag (medoid) from distance matrix");
    std::size_t medoid = 0;
    double best_total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double total = 0.0;
        for (std::size_t j = 0; j < n; ++j) total += d[i * n + j];
        if (std::isnan(total)) internal_error("distance of grid " + std::to_string(i) + " is NaN");
        if (i == 0 || total < best_total) {
            medoid = i;
            best_total = total;
        }
    }
    KAV_LOG_INFO(TARGET, "Selected grid " + std::to_string(medoid) +
                             " as median (medoid) with total distance " +
                             format_fixed(best_total, 6));

    const double wanted = std::ceil(trim_percentage * static_cast<double>(n));
    const std::size_t keep = !(wanted > 0.0)                    ? 0
                             : wanted >= static_cast<double>(n) ? n
                                                                : static_cast<std::size_t>(wanted);
    KAV_LOG_INFO(TARGET, "Using pre-computed distances to median bag " + std::to_string(medoid));
    std::vector<std::pair<std::uint64_t, double>> by_distance(n);
    for (std::size_t i = 0; i < n; ++i) by_distance[i] = {i, d[i * n + medoid]};
    std::stable_sort(by_distance.begin(), by_distance.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    by_distance.resize(keep);
    KAV_LOG_INFO(TARGET, "Selected " + std::to_string(keep) + " out of " + std::to_string(n) +
                             " grids (trim_percentage=" + format_fixed(trim_percentage, 2) +
                             ", keep_count=" + std::to_string(keep) + ")");

    BaggedSelection s;
    s.best_index = medoid;
    s.selected.reserve(keep);
    for (const auto& [i, dist] : by_distance) s.selected.push_back(static_cast<std::size_t>(i));
    s.candidates = std::move(by_distance);
    return s;
}

double weighted_log_mean(const std::vector<double>& values, const std::vector<double>& weights,
                         double total_weight) {
    double sum = 0.0;
    for (std::size_t g = 0; g < values.size(); ++g) sum += weights[g] * limited_log(values[g]);
    return std::exp(sum / total_weight);
}

// Weighted geometric mean of the positive and negative factors of the selected grids, turned
// back into backbone and tilt, identified with the interval counts; lambdas by the same mean.
GridTensor combine_selected(const std::vector<GridTensor>& grids,
                            const std::vector<std::size_t>& selected, Counts counts) {
    if (selected.empty()) internal_error("Cannot combine empty candidate grids");
    const std::vector<double> weights(selected.size(), 1.0);
    double total_weight = 0.0;
    for (double w : weights) total_weight += w;
    if (!(total_weight > 0.0)) internal_error("Total weight must be positive");

    const GridTensor& first = checked_at(grids, selected.front());
    const std::size_t n_features = first.backbone_values.size();
    std::vector<std::vector<double>> sum_plus(n_features), sum_minus(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        sum_plus[f].assign(first.backbone_values[f].size(), 0.0);
        sum_minus[f].assign(first.backbone_values[f].size(), 0.0);
    }
    for (std::size_t s = 0; s < selected.size(); ++s) {
        const PrecomputedGrid logs =
            log_factor_tables(checked_at(grids, selected[s]), LogFactorForm::LogOfProduct);
        for (std::size_t f = 0; f < n_features; ++f) {
            const auto& log_plus = checked_at(logs.log_plus, f);
            const auto& log_minus = logs.log_minus[f];
            for (std::size_t k = 0; k < sum_plus[f].size(); ++k) {
                sum_plus[f][k] += weights[s] * checked_at(log_plus, k);
                sum_minus[f][k] += weights[s] * log_minus[k];
            }
        }
    }

    GridTensor out;
    out.backbone_values.resize(n_features);
    out.tilt_values.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::size_t m = sum_plus[f].size();
        out.backbone_values[f].resize(m);
        out.tilt_values[f].resize(m);
        for (std::size_t k = 0; k < m; ++k) {
            const double a_plus = std::fmax(std::exp(sum_plus[f][k] / total_weight), VALUE_FLOOR);
            const double a_minus = std::fmax(std::exp(sum_minus[f][k] / total_weight), VALUE_FLOOR);
            out.backbone_values[f][k] = std::sqrt(a_plus * a_minus);
            out.tilt_values[f][k] = 0.5 * std::log(std::clamp(a_plus / a_minus, 1e-10, 1e10));
        }
    }
    // Only the shapes are identified here; the scale factors it finds are not wanted, the
    // lambdas come from the geometric mean of the inputs' lambdas below.
    double unused_plus = 1.0;
    double unused_minus = 1.0;
    grid_tensor::l2_identify(out.backbone_values, out.tilt_values, counts, unused_plus,
                             unused_minus);

    std::vector<double> lambdas_plus, lambdas_minus;
    lambdas_plus.reserve(selected.size());
    lambdas_minus.reserve(selected.size());
    for (std::size_t i : selected) {
        lambdas_plus.push_back(grids[i].lambda_plus);
        lambdas_minus.push_back(grids[i].lambda_minus);
    }
    if (lambdas_plus.empty()) internal_error("Cannot combine empty lambda list");
    out.lambda_plus = weighted_log_mean(lambdas_plus, weights, total_weight);
    out.lambda_minus = weighted_log_mean(lambdas_minus, weights, total_weight);

    out.splits = first.splits;
    out.intervals = first.intervals;
    out.missing_intervals = first.missing_intervals;
    out.category_orders = first.category_orders;
    out.interval_counts = std::move(counts);
    out.scaling = 1.0;
    return out;
}

}  // namespace

PrecomputedGrid precompute_log_components(const GridTensor& grid) {
    return log_factor_tables(grid, LogFactorForm::SumOfLogs);
}

GridTensor aggregate_bagged_two_tensor(const std::vector<GridTensor>& grids, const MatrixView& x,
                                       double trim_percentage,
                                       const grid_tensor::BinnedColumns* bins) {
    if (grids.empty()) internal_error("Cannot aggregate empty grid list");
    if (grids.size() == 1) return grids.front();

    std::vector<GridTensor> unions = refine_grids_to_union_two_tensor(grids);
    choose_union_missing_intervals(unions);
    Counts counts = count_union_intervals(unions.front(), x, bins);
    for (auto& g : unions) normalize_shape(g, counts);

    const BaggedSelection selection = trim_percentage >= 1.0
                                          ? select_all(unions.size(), trim_percentage)
                                          : select_around_medoid(unions, counts, trim_percentage);
    telemetry::log_combination_choice("BaggedTwoTensor", selection.best_index,
                                      selection.candidates);
    return combine_selected(unions, selection.selected, std::move(counts));
}

}  // namespace kav::stage_predictor
