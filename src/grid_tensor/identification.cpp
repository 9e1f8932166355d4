/*
 * Rescales each feature's backbone to count-weighted mean square 1, then shifts each feature's
 * tilt to count-weighted mean 0, moving both changes into the lambdas so the two products keep
 * their value. The backbone pass comes first; a feature with no counts, no values or zero total is
 * left as is.
 */
#include "grid_tensor/identification.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/errors.hpp"

namespace kav::grid_tensor {
namespace {

double count_sum(const std::vector<std::uint64_t>& counts) {
    return static_cast<double>(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}));
}

}  // namespace

void l2_identify(std::vector<std::vector<double>>& backbone_values,
                 std::vector<std::vector<double>>& tilt_values,
                 const std::vector<std::vector<std::uint64_t>>& interval_counts,
                 double& lambda_plus, double& lambda_minus) {
    for (std::size_t j = 0; j < backbone_values.size(); ++j) {
        // Every feature with a backbone or tilt list needs a count list here.
        const auto& counts = checked_at(interval_counts, j);
        auto& backbone = backbone_values[j];
        const double total = count_sum(counts);
        if (counts.empty() || backbone.empty() || total == 0.0) continue;
        double s = 0.0;
        // The sum covers only intervals with both a count and a value, yet the division below
        // scales every backbone entry.
        const std::size_t n = std::min(counts.size(), backbone.size());
        for (std::size_t k = 0; k < n; ++k)
            s += static_cast<double>(counts[k]) * backbone[k] * backbone[k];
        // A backbone that is all but zero is left unscaled rather than divided by a near-zero
        // factor.
        if (s <= 1e-12) continue;
        // Example: counts {1, 3} and backbone {2, 2} give s = 16, total 4 and g = 2. The backbone
        // becomes {1, 1}, and both lambdas double, so lambda * prod(b) is unchanged.
        const double g = std::max(std::sqrt(s / total), 1e-12);
        for (double& b : backbone) b /= g;
        lambda_plus *= g;
        lambda_minus *= g;
    }

    double sigma = 0.0;
    for (std::size_t j = 0; j < tilt_values.size(); ++j) {
        const auto& counts = checked_at(interval_counts, j);
        auto& tilt = tilt_values[j];
        const double total = count_sum(counts);
        if (counts.empty() || tilt.empty() || total == 0.0) continue;
        double weighted = 0.0;
        const std::size_t n = std::min(counts.size(), tilt.size());
        for (std::size_t k = 0; k < n; ++k) weighted += static_cast<double>(counts[k]) * tilt[k];
        const double mu = weighted / total;
        for (double& t : tilt) t -= mu;
        // Subtracting mu scales e^t by e^-mu and e^-t by e^mu. The sum of the means is put back
        // into the lambdas below.
        sigma += mu;
    }
    // The floor at 1e-12 keeps each lambda positive, and it changes the product only when a lambda
    // falls below it.
    lambda_plus = std::max(std::exp(sigma) * lambda_plus, 1e-12);
    lambda_minus = std::max(std::exp(-sigma) * lambda_minus, 1e-12);
}

}  // namespace kav::grid_tensor
