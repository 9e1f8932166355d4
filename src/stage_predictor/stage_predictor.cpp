#include "stage_predictor/stage_predictor.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace kav::stage_predictor {
namespace {

using grid_tensor::GridTensor;

// A grid loaded from a file may hold any list lengths, so everything the row loop indexes
// without a check is verified here first. Only the tilt index depends on the data and is
// checked inside the loop.
void check_evaluable(const GridTensor& grid, const MatrixView& x) {
    const std::size_t p = x.cols();
    if (p > grid.splits.size() || p > grid.backbone_values.size() ||
        p > grid.tilt_values.size()) {
        internal_error("input has " + std::to_string(p) + " columns but the grid tensor has " +
                       std::to_string(grid.splits.size()) + " features");
    }
    for (std::size_t j = 0; j < p; ++j) {
        if (grid.backbone_values[j].empty()) {
            internal_error("grid tensor has no backbone value for feature " + std::to_string(j));
        }
    }
}

// Calls sink(i, f_plus, f_minus) for every row i in order. The exponentials of the tilts depend
// on the interval alone, so they are taken once per interval rather than once per row.
template <class Sink>
void evaluate_rows(const GridTensor& grid, const MatrixView& x, Sink&& sink) {
    if (x.rows() == 0) return;
    check_evaluable(grid, x);
    const std::size_t p = x.cols();
    std::vector<std::vector<double>> exp_plus(p);
    std::vector<std::vector<double>> exp_minus(p);
    for (std::size_t j = 0; j < p; ++j) {
        for (const double delta : grid.tilt_values[j]) {
            exp_plus[j].push_back(std::exp(delta));
            exp_minus[j].push_back(std::exp(-delta));
        }
    }
    for (std::size_t i = 0; i < x.rows(); ++i) {
        double a = grid.lambda_plus;
        double b = grid.lambda_minus;
        for (std::size_t j = 0; j < p; ++j) {
            const auto& backbone = grid.backbone_values[j];
            std::size_t k = grid_tensor::interval_index(grid.splits[j], x(i, j));
            if (k >= backbone.size()) k = backbone.size() - 1;
            if (k >= exp_plus[j].size()) check_index(k, exp_plus[j].size());
            const double beta = backbone[k];
            a = a * beta * exp_plus[j][k];
            b = b * beta * exp_minus[j][k];
        }
        sink(i, a, b);
    }
}

}  // namespace

const char* aggregation_name(Aggregation method) {
    switch (method) {
        case Aggregation::Mean: return "Mean";
        case Aggregation::GeometricMean: return "GeometricMean";
        case Aggregation::Combined: return "Combined";
    }
    internal_error("invalid aggregation method " +
                   std::to_string(static_cast<std::uint32_t>(method)));
}

TwoTensorPredictions extract_two_tensor_predictions_unscaled(const GridTensor& grid,
                                                             const MatrixView& x) {
    TwoTensorPredictions out{std::vector<double>(x.rows()), std::vector<double>(x.rows())};
    evaluate_rows(grid, x, [&](std::size_t i, double a, double b) {
        out.f_plus[i] = a;
        out.f_minus[i] = b;
    });
    return out;
}

std::vector<double> StagePredictor::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows(), 0.0);
    const double s_plus = scaling_plus.value_or(1.0);
    const double s_minus = scaling_minus.value_or(0.0);
    evaluate_rows(primary_grid_tensor, x, [&](std::size_t i, double a, double b) {
        out[i] = s_plus * a + s_minus * (-b);
    });
    return out;
}

void StagePredictor::add_prediction(const MatrixView& x, std::vector<double>& out) const {
    if (out.size() != x.rows()) {
        internal_error("prediction buffer has " + std::to_string(out.size()) +
                       " entries for " + std::to_string(x.rows()) + " rows");
    }
    const double s_plus = scaling_plus.value_or(1.0);
    const double s_minus = scaling_minus.value_or(0.0);
    evaluate_rows(primary_grid_tensor, x, [&](std::size_t i, double a, double b) {
        out[i] += s_plus * a + s_minus * (-b);
    });
}

}  // namespace kav::stage_predictor
