#pragma once
// Sample weights of a boosted fit. Rows of weight zero take no part in it: they are dropped
// before anything is sorted or binned, so that a zero weight fits the same model as leaving the
// row out, and every count of rows (min_interval_samples, the interval counts) counts rows of
// positive weight. The weights of the remaining rows are relative: they are scaled to mean 1,
// so that the penalties, which compare with sums over rows, keep their meaning in rows. When
// they are all equal nothing is left to weigh, and the fit is the unweighted one bit for bit.
#include <cstdint>
#include <vector>

#include "common/views.hpp"

namespace kav::boosting {

// The rows a weighted fit keeps and their weights.
struct FitWeights {
    // Rows of positive weight, ascending; empty when every row has one.
    std::vector<std::uint64_t> kept_rows;
    // One weight per kept row, scaled to mean 1; empty when they are all equal.
    std::vector<double> values;
    bool given = false;  // whether the caller passed weights at all

    bool drops_rows() const { return !kept_rows.empty(); }
};

// Checks `sample_weight` for a fit on n_rows rows and prepares it: ValueError, naming
// sample_weight, for a length other than n_rows, a weight that is negative, NaN or infinite,
// and weights that are all zero.
FitWeights prepare_sample_weights(const VectorView& sample_weight, std::uint64_t n_rows);

// A fingerprint of prepared weights (their values), 0 for none: what tells a worker's copy of
// the data from one with other weights.
std::uint64_t sample_weight_digest(const std::vector<double>& values);

// The kept rows of x (row-major) and of a vector.
std::vector<double> kept_rows_of(const MatrixView& x, const FitWeights& weights);
std::vector<double> kept_entries_of(const VectorView& v, const FitWeights& weights);

}  // namespace kav::boosting
