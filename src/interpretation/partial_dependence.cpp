/*
 * Computes partial-dependence functions and ICE curves of a model stage by stage, using the fact
 * that each stage's part is an effective lambda times a product of per-feature factors from its
 * primary grid. A single StageFactors object is re-pointed at each stage with assign(). After
 * that, slot() maps a value to an interval, and plus()/minus() or multiply() read that interval's
 * factors. Because the part is a product, averaging over data_x factors into a per-stage constant
 * from the averaged features times the factors of the fixed features at each requested value. Each
 * stage writes its two columns 2e and 2e+1, and long loops call interrupt::checkpoint() every
 * kRowsPerCheckpoint rows.
 */
#include "interpretation/partial_dependence.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "interpretation/stage_factors.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::interpretation {
namespace {

using grid_tensor::GridTensor;
using stage_predictor::StagePredictor;

std::string str(std::size_t value) { return std::to_string(value); }

// A repeated index would have its factor multiplied into each value twice, so duplicates are
// refused before any work.
void check_unique(const std::vector<std::uint64_t>& fixed) {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(fixed.size());
    for (const std::uint64_t index : fixed) {
        if (!seen.insert(index).second)
            throw kav::ValueError("fixed_indices must contain unique values");
    }
}

// The features of a grid of p_grid features that are not fixed, ascending, into `averaged`
// (`is_fixed` is scratch). The flags are built once per stage, so that the sample loop visits
// only the averaged features and tests nothing. ValueError for a fixed index outside the grid.
void averaged_features(std::size_t p_grid, const std::vector<std::uint64_t>& fixed,
                       std::vector<char>& is_fixed, std::vector<std::size_t>& averaged) {
    // All indices are checked before is_fixed is built, because is_fixed[index] below would
    // otherwise write past the end of the buffer.
    for (const std::uint64_t index : fixed) {
        if (index >= p_grid) {
            throw kav::ValueError("Feature index " + std::to_string(index) +
                                  " out of bounds (n_features=" + str(p_grid) + ")");
        }
    }
    // Example: p_grid 4 and fixed {2, 0} set flags 1,0,1,0, so averaged becomes {1, 3}.
    is_fixed.assign(p_grid, 0);
    for (const std::uint64_t index : fixed) is_fixed[index] = 1;
    averaged.clear();
    for (std::size_t j = 0; j < p_grid; ++j) {
        if (!is_fixed[j]) averaged.push_back(j);
    }
}

// (C+, C-): the means over the rows of x of lambda+ (lambda-) times the product of the
// averaged features' factors a+ (a-).
std::pair<double, double> averaged_products(const StageFactors& factors, const MatrixView& x,
                                            const std::vector<std::size_t>& averaged,
                                            double lambda_plus, double lambda_minus) {
    double total_plus = 0.0;
    double total_minus = 0.0;
    for (std::size_t i = 0; i < x.rows(); ++i) {
        // The test is true at i == 0, so even a short pass checks for an interrupt once.
        if (i % grid_tensor::kRowsPerCheckpoint == 0) interrupt::checkpoint();
        double plus = lambda_plus;
        double minus = lambda_minus;
        for (const std::size_t j : averaged)
            factors.multiply(factors.slot(j, x(i, j)), plus, minus);
        total_plus += plus;
        total_minus += minus;
    }
    // With no rows, n is 0 and both means are 0/0, which is NaN; these NaN constants then spread
    // into every value of the stage.
    const double n = static_cast<double>(x.rows());
    return {total_plus / n, total_minus / n};
}

}  // namespace

PartialDependence compute_partial_dependence_function(const boosting::KAV& model,
                                                      const std::vector<std::uint64_t>& fixed,
                                                      const MatrixView& fixed_values,
                                                      const MatrixView& data_x) {
    // The column count is checked before uniqueness, so a shape error is reported first.
    if (fixed_values.cols() != fixed.size()) {
        throw kav::ValueError("fixed_values must have " + str(fixed.size()) +
                              " columns (one per fixed_indices), got " + str(fixed_values.cols()));
    }
    check_unique(fixed);
    const std::vector<StagePredictor>& stages = model.stage_predictors;
    const std::size_t n_obs = fixed_values.rows();
    const std::size_t width = 2 * stages.size();
    // This throws std::bad_alloc for an unaddressable shape before RowMatrix::Zero tries to
    // allocate it.
    element_count({n_obs, width});  // the result must fit
    PartialDependence out;
    out.values = RowMatrix::Zero(n_obs, width);
    out.constants.reserve(stages.size());

    const RowMajorMatrix data_rows(data_x);
    const RowMajorMatrix fixed_rows(fixed_values);
    const MatrixView& x = data_rows.view();
    const MatrixView& v = fixed_rows.view();
    StageFactors factors = stage_factors();
    std::vector<char> is_fixed;
    std::vector<std::size_t> averaged;  // the features not in the fixed set, ascending
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const StagePredictor& stage = stages[e];
        const GridTensor& grid = stage.primary_grid_tensor;
        const std::size_t p_grid = grid.splits.size();
        // This is recomputed per stage because each stage's grid sets its own feature count. A
        // fixed index beyond one stage's grid throws there, after earlier stages have been
        // computed.
        averaged_features(p_grid, fixed, is_fixed, averaged);
        // Since averaged is ascending, its last entry is the largest column read from data_x, so
        // one test covers all of them. Extra columns of data_x beyond the grid are never read.
        if (!averaged.empty() && averaged.back() >= x.cols()) {
            throw kav::ValueError("data_x has " + str(x.cols()) + " columns but feature " +
                                  str(averaged.back()) + " of the model is averaged over it");
        }
        factors.assign(grid, p_grid, stage_predictor::combined_grid_place(e));

        // The minus lambda is negated here, so C- and every value built from it are already signed
        // parts.
        const auto [c_plus, c_minus] =
            averaged_products(factors, x, averaged, stage.plus_weight() * grid.lambda_plus,
                              -stage.minus_weight() * grid.lambda_minus);
        out.constants.emplace_back(c_plus, c_minus);

        // Worked example: for a grid of 2 features with fixed {0}, C+ is the mean of lambda+ *
        // a+_1(x_i1), and the value at v is C+ * a+_0(v).
        for (std::size_t r = 0; r < n_obs; ++r) {
            if (r % grid_tensor::kRowsPerCheckpoint == 0) interrupt::checkpoint();
            double plus = c_plus;
            double minus = c_minus;
            for (std::size_t c = 0; c < fixed.size(); ++c)
                factors.multiply(factors.slot(fixed[c], v(r, c)), plus, minus);
            out.values(r, 2 * e) = plus;
            out.values(r, 2 * e + 1) = minus;
        }
    }
    return out;
}

std::vector<PartialDependence> compute_first_order_partial_dependence_functions(
    const boosting::KAV& model, const MatrixView& values_x, const MatrixView& data_x) {
    // Unlike the general function, which returns NaN for an empty data_x, this one refuses it.
    if (data_x.rows() == 0) throw kav::ValueError("data_x must contain at least one sample");
    if (values_x.cols() != data_x.cols()) {
        throw kav::ValueError("values_x and data_x must have the same number of columns, got " +
                              str(values_x.cols()) + " and " + str(data_x.cols()));
    }
    const std::vector<StagePredictor>& stages = model.stage_predictors;
    const std::size_t p = values_x.cols();
    const std::size_t n_obs = values_x.rows();
    const std::size_t width = 2 * stages.size();
    // The p results are allocated together, so their combined size is checked at once.
    element_count({p, n_obs, width});  // all results together must fit
    std::vector<PartialDependence> out(p);
    for (PartialDependence& feature : out) {
        feature.values = RowMatrix::Zero(n_obs, width);
        feature.constants.reserve(stages.size());
    }

    const RowMajorMatrix data_rows(data_x);
    const RowMajorMatrix value_rows(values_x);
    const MatrixView& x = data_rows.view();
    const MatrixView& v = value_rows.view();
    const double n = static_cast<double>(x.rows());
    StageFactors factors = stage_factors();
    // Per-sample factors, their suffix products Q(j) = a_j * ... * a_{p-1}, and the per-feature
    // sums of the leave-one-out products.
    std::vector<double> a_plus(p), a_minus(p);
    std::vector<double> suffix_plus(p + 1), suffix_minus(p + 1);
    std::vector<double> total_plus(p), total_minus(p);
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const StagePredictor& stage = stages[e];
        const GridTensor& grid = stage.primary_grid_tensor;
        // Every stage must have exactly p features, because feature j of values_x and data_x
        // indexes each grid directly.
        if (grid.splits.size() != p) {
            throw kav::ValueError("Feature count mismatch: values_x has " + str(p) +
                                  " columns but grid has " + str(grid.splits.size()));
        }
        factors.assign(grid, p, stage_predictor::combined_grid_place(e));

        const double lambda_plus = stage.plus_weight() * grid.lambda_plus;
        const double lambda_minus = -stage.minus_weight() * grid.lambda_minus;
        // The totals are per stage: they are cleared before its pass over data_x.
        std::fill(total_plus.begin(), total_plus.end(), 0.0);
        std::fill(total_minus.begin(), total_minus.end(), 0.0);
        for (std::size_t i = 0; i < x.rows(); ++i) {
            if (i % grid_tensor::kRowsPerCheckpoint == 0) interrupt::checkpoint();
            for (std::size_t j = 0; j < p; ++j) {
                const std::size_t slot = factors.slot(j, x(i, j));
                a_plus[j] = factors.plus(slot);
                a_minus[j] = factors.minus(slot);
            }
            // suffix[p] = 1 is the empty product, so suffix[j + 1] for j = p - 1 needs no special
            // case.
            suffix_plus[p] = 1.0;
            suffix_minus[p] = 1.0;
            for (std::size_t j = p; j-- > 0;) {
                suffix_plus[j] = suffix_plus[j + 1] * a_plus[j];
                suffix_minus[j] = suffix_minus[j + 1] * a_minus[j];
            }
            // Running lambda * prefix product; multiplying instead of dividing the full
            // product keeps a zero factor exact.
            double prefix_plus = lambda_plus;
            double prefix_minus = lambda_minus;
            // At step j, prefix holds lambda * a_0 * ... * a_{j-1}, and suffix[j + 1] holds
            // a_{j+1} * ... * a_{p-1}. Their product is the product over every feature except j;
            // for p = 3 and j = 1 it is lambda * a_0 * a_2.
            for (std::size_t j = 0; j < p; ++j) {
                total_plus[j] += prefix_plus * suffix_plus[j + 1];
                total_minus[j] += prefix_minus * suffix_minus[j + 1];
                prefix_plus *= a_plus[j];
                prefix_minus *= a_minus[j];
            }
        }
        // Feature j's function at value v is its mean leave-one-out product times v's factor
        // a_j(v).
        for (std::size_t j = 0; j < p; ++j) {
            const double c_plus = total_plus[j] / n;
            const double c_minus = total_minus[j] / n;
            out[j].constants.emplace_back(c_plus, c_minus);
            for (std::size_t r = 0; r < n_obs; ++r) {
                if (r % grid_tensor::kRowsPerCheckpoint == 0) interrupt::checkpoint();
                const std::size_t slot = factors.slot(j, v(r, j));
                out[j].values(r, 2 * e) = c_plus * factors.plus(slot);
                out[j].values(r, 2 * e + 1) = c_minus * factors.minus(slot);
            }
        }
    }
    return out;
}

std::vector<double> compute_ice_curves(const boosting::KAV& model, const MatrixView& observations,
                                       std::uint64_t feature_index, const VectorView& x_range,
                                       const MatrixView& data_x) {
    const std::size_t p = observations.cols();
    if (feature_index >= p) {
        throw kav::ValueError("feature_index " + std::to_string(feature_index) +
                              " out of bounds (n_features=" + str(p) + ")");
    }
    // Only the column count of data_x is compared; its rows are never read.
    if (data_x.cols() != p) {
        throw kav::ValueError("observations and data_x must have the same number of columns, got " +
                              str(p) + " and " + str(data_x.cols()));
    }
    const std::size_t m = x_range.size();
    if (m == 0) throw kav::ValueError("x_range must contain at least one value");
    const std::vector<StagePredictor>& stages = model.stage_predictors;
    const std::size_t f = static_cast<std::size_t>(feature_index);
    const std::size_t n_obs = observations.rows();
    const std::size_t width = 2 * stages.size();
    // Grown one observation at a time below, so that even the first touch of a large result's
    // memory happens between check points.
    std::vector<double> out;
    // The whole size is checked and reserved up front. Each later resize stays within this
    // capacity, so out is never reallocated and row pointers stay valid.
    out.reserve(element_count({n_obs, m, width}));

    // All stages are prepared first, so that each result row is then written once, in order,
    // with the stages innermost; a stage-by-stage fill would stride over the whole result once
    // per stage.
    std::vector<StageFactors> factors(stages.size(), stage_factors());
    // a+_f and a-_f of every stage at every range value, laid out like a result row:
    // range_factors[t * width + 2e] and [t * width + 2e + 1].
    std::vector<double> range_factors(element_count({m, width}));
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const GridTensor& grid = stages[e].primary_grid_tensor;
        if (grid.splits.size() != p) {
            throw kav::ValueError("Feature count mismatch: observations has " + str(p) +
                                  " columns but grid has " + str(grid.splits.size()));
        }
        factors[e].assign(grid, p, stage_predictor::combined_grid_place(e));
        // The factors of feature f at each range value do not depend on the observation, so they
        // are looked up once per stage here rather than once per observation.
        for (std::size_t t = 0; t < m; ++t) {
            const std::size_t slot = factors[e].slot(f, x_range[t]);
            range_factors[t * width + 2 * e] = factors[e].plus(slot);
            range_factors[t * width + 2 * e + 1] = factors[e].minus(slot);
        }
    }

    const RowMajorMatrix obs_rows(observations);
    const MatrixView& x = obs_rows.view();
    // Per observation and stage: s+ * lambda_plus * prod_{j != f} a+_j and the signed
    // -s- * lambda_minus * prod_{j != f} a-_j.
    std::vector<double> rest(width);
    for (std::size_t r = 0; r < n_obs; ++r) {
        // Each observation fills m * width result cells: a check point per observation.
        interrupt::checkpoint();
        for (std::size_t e = 0; e < stages.size(); ++e) {
            const GridTensor& grid = stages[e].primary_grid_tensor;
            // This starts from the grid's lambdas and multiplies in every factor except feature
            // f's. The stage weights are applied afterwards, with the minus part negated so it is
            // already signed.
            double rest_plus = grid.lambda_plus;
            double rest_minus = grid.lambda_minus;
            for (std::size_t j = 0; j < p; ++j) {
                if (j != f) factors[e].multiply(factors[e].slot(j, x(r, j)), rest_plus, rest_minus);
            }
            rest[2 * e] = stages[e].plus_weight() * rest_plus;
            rest[2 * e + 1] = -stages[e].minus_weight() * rest_minus;
        }
        out.resize(out.size() + m * width);
        // The pointer is taken after the resize, and observation r's block starts at r * m * width
        // in the n_obs x m x width layout.
        double* row = out.data() + r * m * width;
        for (std::size_t t = 0; t < m; ++t) {
            const double* range = range_factors.data() + t * width;
            double* cells = row + t * width;
            // Each cell is the stage part with feature f set to x_range[t]. Example: with rest =
            // {2, -3} and range factors {0.5, 4}, the cells are {1, -12}.
            for (std::size_t c = 0; c < width; ++c) cells[c] = rest[c] * range[c];
        }
    }
    return out;
}

}  // namespace kav::interpretation
