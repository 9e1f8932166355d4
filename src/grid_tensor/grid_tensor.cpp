#include "grid_tensor/grid_tensor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.hpp"

namespace kav::grid_tensor {

std::size_t interval_index(const std::vector<double>& splits, double value) {
    return static_cast<std::size_t>(std::upper_bound(splits.begin(), splits.end(), value) -
                                    splits.begin());
}

std::vector<double> GridTensor::predict(const MatrixView& x) const {
    const std::size_t n_features = splits.size();
    if (x.cols() > n_features || x.cols() > backbone_values.size() ||
        x.cols() > tilt_values.size()) {
        internal_error("input has " + std::to_string(x.cols()) +
                       " columns but the grid tensor has " + std::to_string(n_features) +
                       " features");
    }
    std::vector<double> out(x.rows(), 0.0);
    for (std::size_t r = 0; r < x.rows(); ++r) {
        double acc_plus = lambda_plus;
        double acc_minus = lambda_minus;
        for (std::size_t f = 0; f < x.cols(); ++f) {
            const std::size_t k = interval_index(splits[f], x(r, f));
            const double b = checked_at(backbone_values[f], k);
            const double t = checked_at(tilt_values[f], k);
            acc_plus *= std::exp(t) * b;
            acc_minus *= std::exp(-t) * b;
        }
        out[r] = acc_plus - acc_minus;
    }
    return out;
}

std::vector<std::vector<double>> GridTensor::get_mean_factor() const {
    const std::size_t n_features = std::min(backbone_values.size(), tilt_values.size());
    std::vector<std::vector<double>> out(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        const auto& b = backbone_values[f];
        const auto& t = tilt_values[f];
        const std::size_t n = std::min(b.size(), t.size());
        out[f].resize(n);
        for (std::size_t k = 0; k < n; ++k) out[f][k] = b[k] * std::cosh(t[k]);
    }
    return out;
}

}  // namespace kav::grid_tensor
