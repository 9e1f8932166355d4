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

// Calls sink(i, f_plus, f_minus) for every row i in order. An interval past a short backbone
// list takes the list's last value, and each factor enters as (acc * b) * e^t.
template <class Sink>
void evaluate_rows(const GridTensor& grid, const MatrixView& x, std::string place, Sink&& sink) {
    if (x.rows() == 0) return;
    grid_tensor::check_columns(grid, x.cols());
    grid_tensor::IntervalFactors<FactorOrder::BackboneThenExp> factors(
        BeyondLastValue::ClampToLast);
    factors.assign(grid, x.cols(), std::move(place));
    factors.for_each_row(x, grid.lambda_plus, grid.lambda_minus, sink);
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
    internal_error("invalid aggregation method " +
                   std::to_string(static_cast<std::uint32_t>(method)));
}

std::string combined_grid_place(std::size_t index) {
    return "stage " + std::to_string(index) + ", combined grid";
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
    const double s_plus = plus_weight();
    const double s_minus = minus_weight();
    evaluate_rows(primary_grid_tensor, x, "combined grid",
                  [&](std::size_t i, double a, double b) { out[i] = s_plus * a + s_minus * (-b); });
    return out;
}

void StagePredictor::add_prediction(const MatrixView& x, std::vector<double>& out,
                                    std::size_t index) const {
    if (out.size() != x.rows()) {
        internal_error("prediction buffer has " + std::to_string(out.size()) + " entries for " +
                       std::to_string(x.rows()) + " rows");
    }
    const double s_plus = plus_weight();
    const double s_minus = minus_weight();
    evaluate_rows(
        primary_grid_tensor, x, combined_grid_place(index),
        [&](std::size_t i, double a, double b) { out[i] += s_plus * a + s_minus * (-b); });
}

}  // namespace kav::stage_predictor
