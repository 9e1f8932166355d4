/*
 * Validates the caller's sample weights and reduces them to a FitWeights: the ascending indices of
 * rows with positive weight when some are zero, and relative weights of mean 1 when the positive
 * ones differ. The mean comes from mean_weight, which falls back to sums relative to the largest
 * weight on overflow. sample_weight_digest fingerprints the relative values, and kept_rows_of and
 * kept_entries_of copy out the kept rows of the data the weights belong to.
 */
#include "boosting/sample_weights.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"

namespace kav::boosting {
namespace {

// The mean of the positive weights. Their plain sum is kept where it is finite, as every fit
// made so far used it; weights whose sum overflows (1e308 twice) are summed relative to the
// largest, which cannot overflow.
double mean_weight(const VectorView& sample_weight, std::size_t positive, double largest) {
    const auto count = static_cast<double>(positive);
    double total = 0.0;
    // Zero weights add nothing, so summing all entries and dividing by the positive count gives
    // the mean of the positive ones.
    for (std::size_t i = 0; i < sample_weight.size(); ++i) total += sample_weight[i];
    if (std::isfinite(total)) return total / count;
    double relative = 0.0;
    for (std::size_t i = 0; i < sample_weight.size(); ++i) relative += sample_weight[i] / largest;
    // With 1e308 twice the plain sum is infinite, the relative sum is 2 and the mean 1e308 * (2 /
    // 2) = 1e308.
    return largest * (relative / count);
}

}  // namespace

FitWeights prepare_sample_weights(const VectorView& sample_weight, std::uint64_t n_rows) {
    const std::size_t n = sample_weight.size();
    if (n != n_rows) {
        throw ValueError("sample_weight has " + std::to_string(n) + " entries but x has " +
                         std::to_string(n_rows) + " rows");
    }
    FitWeights out;
    out.given = true;
    std::size_t positive = 0;
    double largest = 0.0;
    bool all_equal = true;
    double first = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = sample_weight[i];
        if (!std::isfinite(w) || w < 0.0) {
            throw ValueError("sample_weight must be finite and >= 0: it is " + format_display(w) +
                             " in row " + std::to_string(i));
        }
        if (w == 0.0) continue;
        if (positive == 0) first = w;
        // Equality is checked among positive weights only, so [3, 0, 3] counts as all equal and
        // only drops its middle row.
        all_equal = all_equal && w == first;
        ++positive;
        largest = std::max(largest, w);
    }
    // An empty vector on zero rows passes and returns given set with nothing kept or weighed.
    if (positive == 0 && n > 0)
        throw ValueError(
            "sample_weight is zero in every row: at least one row needs a positive "
            "weight");
    if (positive < n) {
        out.kept_rows.reserve(positive);
        for (std::size_t i = 0; i < n; ++i)
            if (sample_weight[i] > 0.0) out.kept_rows.push_back(i);
    }
    // Equal weights leave values empty, so the fit runs unweighted.
    if (all_equal) return out;
    const double mean = mean_weight(sample_weight, positive, largest);
    out.values.reserve(positive);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = sample_weight[i];
        if (!(w > 0.0)) continue;
        // Weights [2, 0, 6] give kept rows 0 and 2, mean 4 and values 0.5 and 1.5.
        const double relative = w / mean;
        // A weight that vanishes next to the mean would weigh its row as zero without dropping
        // it: the binned fit divides by its root.
        if (!(relative > 0.0)) {
            throw ValueError("sample_weight spans too wide a range: the weight " + format_debug(w) +
                             " of row " + std::to_string(i) + " is zero next to the mean weight " +
                             format_debug(mean) +
                             "; give it the weight 0 or narrow the weights' range");
        }
        out.values.push_back(relative);
    }
    return out;
}

std::uint64_t sample_weight_digest(const std::vector<double>& values) {
    if (values.empty()) return 0;
    const std::uint64_t digest = Digest().add(values).value();
    // A real digest of 0 becomes 1, so 0 always means no weights.
    return digest == 0 ? 1 : digest;
}

std::vector<double> kept_rows_of(const MatrixView& x, const FitWeights& weights) {
    // Without dropped rows the whole matrix is copied row-major.
    if (!weights.drops_rows()) return x.to_row_major();
    std::vector<double> out;
    out.reserve(weights.kept_rows.size() * x.cols());
    for (const std::uint64_t i : weights.kept_rows)
        for (std::size_t j = 0; j < x.cols(); ++j) out.push_back(x(i, j));
    return out;
}

std::vector<double> kept_entries_of(const VectorView& v, const FitWeights& weights) {
    if (!weights.drops_rows()) return v.to_vector();
    std::vector<double> out;
    out.reserve(weights.kept_rows.size());
    for (const std::uint64_t i : weights.kept_rows) out.push_back(v[i]);
    return out;
}

}  // namespace kav::boosting
