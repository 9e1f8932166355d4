#pragma once
// What the training rows of a binned fit tell of its model (the combined feature importance and
// the factor means of their marginal Shapley background), read from the rows' bins rather than
// their values. Every cut of a grid fitted on the bins is at one of their thresholds, so a row's
// interval of a feature follows from its bin code (code_slots), and the sums over the rows of
// one feature's interval values that the importance's variances and the factor means are made
// of become sums over the codes, each weighing its rows' summed weight, counted once for every
// stage. Only the stages' mean squared outputs (products over the features) take a pass over
// the rows: one evaluation of each stage by the rows' bins. The results are those of the
// functions on the rows' values (importance.hpp, shapley.hpp) up to the order of summation.
#include <span>
#include <vector>

#include "boosting/kav.hpp"
#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"

namespace kav::interpretation {

class BinnedRows {
  public:
    // The rows x, which `bins` were built from, with one weight per row (or none: all 1); the
    // rows, bins and weights must outlive this object. Reads every row's codes once.
    BinnedRows(const MatrixView& x, const grid_tensor::BinnedColumns& bins,
               std::span<const double> row_weights);

    // compute_combined_feature_importance(model, x, gamma, row_weights).combined. A model with
    // a cut at no threshold of the bins (not fitted on them) is read from x's values.
    std::vector<double> combined_feature_importance(const boosting::KAV& model, double gamma) const;
    // compute_factor_means(model, x, row_weights), read from x's values as above.
    std::vector<double> factor_means(const boosting::KAV& model) const;

  private:
    // Whether every stage of the model cuts its features at thresholds of the bins only.
    bool fitted_on_bins(const boosting::KAV& model) const;
    // The weight of the rows in each slot of a stage's tables (`slot` as in code_slots).
    template <class Lookup>
    std::vector<double> slot_weights(const Lookup& lookup) const;

    MatrixView x_;
    const grid_tensor::BinnedColumns& bins_;
    std::span<const double> row_weights_;
    std::vector<double> code_weights_;  // per feature kBinCodes entries: the weight of the rows
    double total_weight_ = 0.0;
};

}  // namespace kav::interpretation
