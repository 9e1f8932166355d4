/*
 * Checks category codes, builds the per-code interval tables of categorical features, and
 * evaluates a fitted grid: predict() runs the shared interval evaluator, and get_mean_factor()
 * gives each interval's average of its two factors.
 */
#include "grid_tensor/grid_tensor.hpp"

#include <algorithm>
#include <cmath>

#include "grid_tensor/interval_factors.hpp"

namespace kav::grid_tensor {

bool is_category_code(double value) {
    return value >= 0.0 && value <= static_cast<double>(kMaxCategoryCode) &&
           value == std::floor(value);
}

void CategoryIntervals::assign(const std::vector<std::uint64_t>& order,
                               const std::vector<double>& splits) {
    // Table size is one past the largest valid code, e.g. order {5, 2} gives 6 entries; code 5
    // takes the interval of position 0, code 2 that of position 1, the rest stay kNone. A repeated
    // code keeps its last position.
    std::uint64_t codes = 0;
    for (const std::uint64_t code : order)
        if (code <= kMaxCategoryCode) codes = std::max(codes, code + 1);
    intervals_.assign(static_cast<std::size_t>(codes), kNone);
    for (std::size_t r = 0; r < order.size(); ++r)
        if (order[r] <= kMaxCategoryCode)
            intervals_[order[r]] = interval_index(splits, static_cast<double>(r));
}

std::vector<double> GridTensor::predict(const MatrixView& x) const {
    check_columns(*this, x.cols());
    // Fail makes an interval without a backbone value a ValueError rather than using the last
    // backbone value.
    IntervalFactors<FactorOrder::Whole> factors(BeyondLastValue::Fail);
    factors.assign(*this, x.cols(), "grid tensor");
    std::vector<double> out(x.rows(), 0.0);
    // The sink runs on several threads, but each call writes only its own row's element.
    factors.for_each_row(x, lambda_plus, lambda_minus,
                         [&](std::size_t r, double plus, double minus) { out[r] = plus - minus; });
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
        // (b*e^t + b*e^-t) / 2 = b*cosh(t).
        for (std::size_t k = 0; k < n; ++k) out[f][k] = b[k] * std::cosh(t[k]);
    }
    return out;
}

}  // namespace kav::grid_tensor
