/*
 * Orders each categorical feature's categories by a smoothed weighted mean response. One pass over
 * the rows sums w·r and w per feature and bin code. Each category then scores (Σwr +
 * kCategorySmoothing·mean) / (Σw + kCategorySmoothing). A stable ascending sort gives the order,
 * stored as category values. Non-categorical features get empty orders; without categorical
 * features the result is empty.
 */
#include "grid_tensor/category_order.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace kav::grid_tensor {

CategoryOrders order_categories(const BinnedColumns& bins, const VectorView& response,
                                std::span<const double> weights) {
    if (!bins.has_categorical()) return {};
    const std::size_t n = bins.rows();
    if (response.size() != n || (!weights.empty() && weights.size() != n))
        internal_error("a response of " + std::to_string(response.size()) + " rows and " +
                       std::to_string(weights.size()) + " weights to order the categories of " +
                       std::to_string(n) + " rows");
    const std::vector<std::uint64_t>& features = bins.spec().categorical;
    // Per categorical feature and bin code: the sums of w * r and of w over its rows, in row
    // order.
    std::vector<double> weighted_sums(features.size() * kBinCodes, 0.0);
    std::vector<double> weight_sums(features.size() * kBinCodes, 0.0);
    double total = 0.0;
    double total_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights.empty() ? 1.0 : weights[i];
        const double wr = w * response[i];
        total += wr;
        total_weight += w;
        const std::uint8_t* codes = bins.row_codes(i);
        for (std::size_t k = 0; k < features.size(); ++k) {
            const std::size_t at = k * kBinCodes + codes[features[k]];
            weighted_sums[at] += wr;
            weight_sums[at] += w;
        }
    }
    // With zero total weight the overall mean falls back to 0.
    const double mean = total_weight > 0.0 ? total / total_weight : 0.0;

    CategoryOrders orders(bins.cols());
    std::vector<double> score;
    std::vector<std::size_t> by_score;
    for (std::size_t k = 0; k < features.size(); ++k) {
        const std::vector<std::uint64_t>& categories = bins.categories(features[k]);
        score.resize(categories.size());
        for (std::size_t code = 0; code < categories.size(); ++code) {
            const std::size_t at = k * kBinCodes + code;
            // Smoothing pulls light categories toward the overall mean. Σwr 6, Σw 2, mean 1 and
            // smoothing 2 give (6+2)/(2+2) = 2 rather than 3.
            score[code] = (weighted_sums[at] + kCategorySmoothing * mean) /
                          (weight_sums[at] + kCategorySmoothing);
        }
        by_score.resize(categories.size());
        std::iota(by_score.begin(), by_score.end(), std::size_t{0});
        // Stable sorting keeps equal scores in code order, so the result is deterministic.
        std::stable_sort(by_score.begin(), by_score.end(),
                         [&](std::size_t a, std::size_t b) { return score[a] < score[b]; });
        auto& order = orders[features[k]];
        // Codes are mapped back to category values, which form the stored order.
        for (const std::size_t code : by_score) order.push_back(categories[code]);
    }
    return orders;
}

}  // namespace kav::grid_tensor
