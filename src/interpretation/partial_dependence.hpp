#pragma once
// Partial-dependence functions and ICE curves of a KAV model, stage by stage. Every result
// keeps each stage's positive part and its already signed negative part in two columns,
// [f+_epoch0, f-_epoch0, f+_epoch1, f-_epoch1, ...], so that the two columns of a stage add up
// to its contribution to the prediction. A stage's parts are weighted with its scalings
// (the effective lambdas s+ * lambda_plus and -s- * lambda_minus).
//
// Inputs are read through strided views and never written. Caller errors raise
// kav::ValueError with the texts the Python methods show, and so does a value that falls into an
// interval a malformed grid (as a loaded file may hold) has no values for, naming the stage and
// feature. A NaN falls into the interval the model learnt for missing values, interval 0 in a
// model fitted without them.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "boosting/kav.hpp"
#include "common/views.hpp"
#include "interpretation/results.hpp"

namespace kav::interpretation {

// One partial-dependence function: (C_plus, C_minus) per stage, the stage's mean parts over
// the averaged data, and the n_obs x (2 * n_stages) values.
struct PartialDependence {
    std::vector<std::pair<double, double>> constants;
    RowMatrix values;
};

// The function of the fixed features `fixed` (the columns of fixed_values, in order), averaged
// over the joint distribution of the other features in data_x. Without rows in data_x the
// constants and values are NaN.
PartialDependence compute_partial_dependence_function(const boosting::KAV& model,
                                                      const std::vector<std::uint64_t>& fixed,
                                                      const MatrixView& fixed_values,
                                                      const MatrixView& data_x);

// The function of every single feature j at values_x[:, j], from one pass over data_x per
// stage (leave-one-out products from prefix and suffix products, without division).
std::vector<PartialDependence> compute_first_order_partial_dependence_functions(
    const boosting::KAV& model, const MatrixView& values_x, const MatrixView& data_x);

// The model's parts at every observation with feature `feature_index` replaced by each value
// of x_range: row-major n_obs x m x (2 * n_stages). Only data_x's column count is used.
std::vector<double> compute_ice_curves(const boosting::KAV& model, const MatrixView& observations,
                                       std::uint64_t feature_index, const VectorView& x_range,
                                       const MatrixView& data_x);

}  // namespace kav::interpretation
