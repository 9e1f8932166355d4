#include "boosting/sample_weights.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "common/errors.hpp"
#include "common/float_format.hpp"

namespace kav::boosting {

FitWeights prepare_sample_weights(const VectorView& sample_weight, std::uint64_t n_rows) {
    const std::size_t n = sample_weight.size();
    if (n != n_rows) {
        throw ValueError("sample_weight has " + std::to_string(n) + " entries but x has " +
                         std::to_string(n_rows) + " rows");
    }
    FitWeights out;
    out.given = true;
    std::size_t positive = 0;
    double total = 0.0;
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
        all_equal = all_equal && w == first;
        ++positive;
        total += w;
    }
    if (positive == 0 && n > 0)
        throw ValueError(
            "sample_weight is zero in every row: at least one row needs a positive "
            "weight");
    if (positive < n) {
        out.kept_rows.reserve(positive);
        for (std::size_t i = 0; i < n; ++i)
            if (sample_weight[i] > 0.0) out.kept_rows.push_back(i);
    }
    if (all_equal) return out;
    const double mean = total / static_cast<double>(positive);
    out.values.reserve(positive);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = sample_weight[i];
        if (w > 0.0) out.values.push_back(w / mean);
    }
    return out;
}

std::uint64_t sample_weight_digest(const std::vector<double>& values) {
    if (values.empty()) return 0;
    // FNV-1a over the bytes of the values.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const double v : values) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        for (int byte = 0; byte < 8; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffU;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash == 0 ? 1 : hash;
}

std::vector<double> kept_rows_of(const MatrixView& x, const FitWeights& weights) {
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
