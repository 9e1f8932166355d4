/*
 * Evaluates a stage's primary grid tensor on the rows of a matrix and turns its two parts into the
 * stage prediction s_plus * f_plus - s_minus * f_minus. Every path builds IntervalFactors with
 * backbone-then-exp order and clamping past the last backbone value. It then goes either through
 * evaluate_rows on raw values or, when the bins line up with the grid's cuts, through per-bin slot
 * lookups. predict fills a fresh buffer. The add_prediction overloads add into a caller's buffer,
 * either by evaluating the grid again or by reusing parts from
 * extract_two_tensor_predictions_unscaled.
 */
#include "stage_predictor/stage_predictor.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "grid_tensor/interval_factors.hpp"

namespace kav::stage_predictor {
namespace {

using grid_tensor::BeyondLastValue;
using grid_tensor::FactorOrder;
using grid_tensor::GridTensor;

// Calls sink(i, f_plus, f_minus) for every row i (from several threads, see
// IntervalFactors::for_each_row). An interval past a short backbone list takes the list's last
// value, and each factor enters as (acc * b) * e^t.
template <class Sink>
void evaluate_rows(const GridTensor& grid, const MatrixView& x, std::string place, Sink&& sink) {
    // An empty matrix returns before the column check, so a zero-row x of any width calls sink
    // nowhere and raises no error.
    if (x.rows() == 0) return;
    grid_tensor::check_columns(grid, x.cols());
    grid_tensor::IntervalFactors<FactorOrder::BackboneThenExp> factors(
        BeyondLastValue::ClampToLast);
    factors.assign(grid, x.cols(), std::move(place));
    factors.for_each_row(x, grid.lambda_plus, grid.lambda_minus, sink);
}

// A stage's prediction of a row from its primary grid tensor's parts a = f+ and b = f-.
double weighted_parts(double s_plus, double s_minus, double a, double b) {
    // Example: s_plus 2, s_minus 0.5, a 3, b 4 gives 6 - 2 = 4; with the default weights 1 and 0
    // the result is just a.
    return s_plus * a + s_minus * (-b);
}

void check_buffer(std::size_t entries, std::size_t rows) {
    if (entries != rows) {
        internal_error("prediction buffer has " + std::to_string(entries) + " entries for " +
                       std::to_string(rows) + " rows");
    }
}

}  // namespace

const char* aggregation_name(Aggregation method) {
    switch (method) {
        case Aggregation::Mean:
            return "Mean";
        case Aggregation::GeometricMean:
            return "GeometricMean";
        case Aggregation::Combined:
            return "Combined";
    }
    // Reached only when method holds none of the three enumerators, for instance an out-of-range
    // index cast to Aggregation.
    internal_error("invalid aggregation method " +
                   std::to_string(static_cast<std::uint32_t>(method)));
}

std::string combined_grid_place(std::size_t index) {
    return "stage " + std::to_string(index) + ", combined grid";
}

TwoTensorPredictions extract_two_tensor_predictions_unscaled(const GridTensor& grid,
                                                             const MatrixView& x,
                                                             const grid_tensor::BinnedColumns& bins,
                                                             std::string place) {
    const std::size_t p = x.cols();
    // The bins must have exactly x's shape; a mismatch is an internal error, not a reason to fall
    // back.
    if (bins.rows() != x.rows() || bins.cols() != p)
        internal_error("bins of " + std::to_string(bins.rows()) + " x " +
                       std::to_string(bins.cols()) + " for rows of " + std::to_string(x.rows()) +
                       " x " + std::to_string(p));
    // When some grid cut does not fall on a bin threshold, a row's bin cannot pin down its
    // interval, so evaluation falls back to the raw values.
    if (!bins.cuts_at_thresholds(grid.splits))
        return extract_two_tensor_predictions_unscaled(grid, x, std::move(place));
    TwoTensorPredictions out{std::vector<double>(x.rows()), std::vector<double>(x.rows())};
    // An empty x returns two empty vectors here, before check_columns, just as evaluate_rows does
    // on the fallback path.
    if (x.rows() == 0) return out;
    grid_tensor::check_columns(grid, p);
    grid_tensor::IntervalFactors<FactorOrder::BackboneThenExp> factors(
        BeyondLastValue::ClampToLast);
    factors.assign(grid, p, std::move(place));
    // code_slots resolves, once per feature and bin code, the interval slot that factors.slot
    // gives for a value of that bin, laid out feature-major with kBinCodes entries per feature.
    const std::vector<std::size_t> slots = grid_tensor::code_slots(
        bins, p, [&](std::size_t j, double value) { return factors.slot(j, value); });
    factors.for_each_row_of_slots(
        x.rows(), p,
        [&](std::size_t i, std::size_t j) {
            // Example: for feature 2 of a row whose bin code is 5, the slot is slots[2 * kBinCodes
            // + 5], with no search over the cuts.
            return slots[j * grid_tensor::kBinCodes + bins.code(i, j)];
        },
        grid.lambda_plus, grid.lambda_minus,
        [&](std::size_t i, double a, double b) {
            out.f_plus[i] = a;
            out.f_minus[i] = b;
        });
    return out;
}

TwoTensorPredictions extract_two_tensor_predictions_unscaled(const GridTensor& grid,
                                                             const MatrixView& x,
                                                             std::string place) {
    TwoTensorPredictions out{std::vector<double>(x.rows()), std::vector<double>(x.rows())};
    evaluate_rows(grid, x, std::move(place), [&](std::size_t i, double a, double b) {
        out.f_plus[i] = a;
        out.f_minus[i] = b;
    });
    return out;
}

std::vector<double> StagePredictor::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows(), 0.0);
    // The weights are read once, before the per-row callbacks start running on several threads.
    const double s_plus = plus_weight();
    const double s_minus = minus_weight();
    evaluate_rows(primary_grid_tensor, x, "combined grid", [&](std::size_t i, double a, double b) {
        out[i] = weighted_parts(s_plus, s_minus, a, b);
    });
    return out;
}

void StagePredictor::add_prediction(const MatrixView& x, std::vector<double>& out,
                                    std::size_t index) const {
    // The buffer must already have one entry per row; it is never resized, and a mismatch raises
    // an internal error before any grid work.
    check_buffer(out.size(), x.rows());
    const double s_plus = plus_weight();
    const double s_minus = minus_weight();
    evaluate_rows(primary_grid_tensor, x, combined_grid_place(index),
                  [&](std::size_t i, double a, double b) {
                      // Adds rather than assigns, so out keeps the sum of the stages already
                      // added.
                      out[i] += weighted_parts(s_plus, s_minus, a, b);
                  });
}

void StagePredictor::add_prediction(const TwoTensorPredictions& parts,
                                    std::vector<double>& out) const {
    check_buffer(out.size(), parts.f_plus.size());
    // Both part vectors must match out's length, so parts computed on a different row set cannot
    // be mixed in.
    if (parts.f_minus.size() != parts.f_plus.size())
        internal_error("a stage's parts have " + std::to_string(parts.f_plus.size()) + " and " +
                       std::to_string(parts.f_minus.size()) + " rows");
    const double s_plus = plus_weight();
    const double s_minus = minus_weight();
    // The same weighted_parts formula as the evaluating overload keeps the two overloads' results
    // bit for bit equal.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] += weighted_parts(s_plus, s_minus, parts.f_plus[i], parts.f_minus[i]);
}

}  // namespace kav::stage_predictor
