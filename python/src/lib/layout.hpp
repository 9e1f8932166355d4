#pragma once
// Dense layouts for algorithms that walk rows or entries sequentially: the caller's array is
// used in place when it already has that layout, and copied once otherwise (RowMajorMatrix of
// common/views.hpp for matrices).
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/views.hpp"
#include "grid_tensor/sorted_columns.hpp"

namespace kav::python {

// A prediction reads one column of x per feature of the model: x with another column count is
// a caller's mistake, reported with both numbers. `owner` names the model ("the model").
inline void check_feature_count(const MatrixView& x, std::size_t features, const char* owner) {
    if (x.cols() == features) return;
    throw kav::ValueError("x has " + std::to_string(x.cols()) + " columns, but " + owner + " has " +
                          std::to_string(features) + " features");
}

// A training run's prediction (the estimator's early stopping) holds its rows to what the run
// fits on: NaN only where the run learns missing values (`learnt_missing`), refused with the
// check of the fit otherwise. `name` is the argument. A model's own evaluations (_kavcore,
// _explain) check nothing here: NaN goes to the interval the model learnt for it, or to
// interval 0 (grid_tensor/interval_factors.hpp).
inline void check_feature_values(const MatrixView& x, const char* name, bool learnt_missing) {
    if (learnt_missing) return;
    try {
        grid_tensor::reject_nan_features(x);
    } catch (const kav::ValueError& error) {
        throw kav::ValueError(std::string(name) + ": " + error.what());
    }
}

class ContiguousVector {
  public:
    explicit ContiguousVector(const VectorView& y) : view_(y) {
        if (!y.is_contiguous()) {
            copy_ = y.to_vector();
            view_ = VectorView(copy_);
        }
    }
    ContiguousVector(const ContiguousVector&) = delete;
    ContiguousVector& operator=(const ContiguousVector&) = delete;

    const VectorView& view() const { return view_; }

  private:
    std::vector<double> copy_;
    VectorView view_;
};

}  // namespace kav::python
