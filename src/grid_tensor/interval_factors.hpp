#pragma once
// The one evaluator of a grid tensor's intervals: a feature value picks its interval (the
// number of splits <= value: a value equal to a split goes right, anything below the first
// split goes to interval 0, anything above the last split to the last interval; NaN goes to
// the feature's missing-value interval, interval 0 in a grid without them; a categorical
// feature's value is a category code, whose position in the feature's category order picks
// the interval, and a value that is no category of the order goes where NaN goes), and
// the interval's backbone b and tilt t give the factors b*e^t and b*e^-t of the two separable
// products. The exponentials are taken once per interval when the tables are built, never once
// per row.
//
// A loaded model file is taken as stored, so a grid may hold lists of any length and splits in
// any order (interval_index() gives an index within the split list whatever they hold). An
// interval without a backbone or tilt value is found only when a value falls into it, and is a
// ValueError naming the grid's place, the feature and the interval: the call that evaluates such
// a grid fails there, and one that never reaches the interval works.
//
// Two rules differ between the callers, and each caller names them where it builds its
// evaluator:
// - BeyondLastValue: what an interval without a backbone value stands for. Only a malformed
//   grid (fewer backbone values than intervals, as a loaded model file may hold) has one. The
//   grid tensor's own prediction treats it as the error it is; the stage's two-tensor
//   evaluation and the interpretation methods that follow it use the feature's last backbone
//   value instead.
// - FactorOrder: how an interval's b and e^t enter a running product, which decides the last
//   bit of every prediction. The grid tensor's prediction and the interpretation methods form
//   the interval's factor b*e^t once and multiply it in; the stage's two-tensor evaluation
//   multiplies by b and then by e^t.
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/views.hpp"
#include "grid_tensor/grid_tensor.hpp"

namespace kav::grid_tensor {

// Rows evaluated between two check points of the current interrupt::Call: a long prediction
// stops soon after Ctrl-C.
inline constexpr std::size_t kRowsPerCheckpoint = 4096;

enum class BeyondLastValue {
    Fail,         // ValueError, as the grid cannot be evaluated there
    ClampToLast,  // the feature's last backbone value (its tilt must exist)
};

enum class FactorOrder {
    Whole,            // acc * (b * e^t): the interval's factor, formed once per interval
    BackboneThenExp,  // (acc * b) * e^t
};

// Throws InternalError ("input has C columns but the grid tensor has N features") when a
// matrix of `columns` columns has more columns than `grid` has features (split lists): callers
// check the column count of what they are given first.
void check_columns(const GridTensor& grid, std::size_t columns);

// The interval of a value in each of the leading features of one grid, numbered as a slot: the
// slots of feature j are first(j) ... first(j) + count(j) - 1, one per interval that has both a
// backbone and a tilt value, so that per-interval tables of all features can be one flat array.
class IntervalLookup {
  public:
    explicit IntervalLookup(BeyondLastValue beyond) : beyond_(beyond) {}

    // Slots of the features 0 ... n_features - 1 of `grid`, which must outlive the lookup.
    // `place` names the grid in the error of an interval without values, e.g. "stage 2,
    // combined grid". A feature without a backbone or tilt list has no slots. Throws
    // InternalError when the grid lacks the split list of one of these features.
    void assign(const GridTensor& grid, std::size_t n_features, std::string place);

    // Calls fill(slot, b, t) with the backbone and tilt value of every slot, in slot order.
    template <class Fill>
    void for_each_slot(Fill&& fill) const {
        for (std::size_t j = 0; j < features_.size(); ++j) {
            if (features_[j].count == 0) continue;  // its lists may be missing altogether
            const std::vector<double>& b = grid_->backbone_values[j];
            const std::vector<double>& t = grid_->tilt_values[j];
            const Feature& feature = features_[j];
            for (std::size_t k = 0; k < feature.count; ++k) fill(feature.first + k, b[k], t[k]);
        }
    }

    std::size_t n_features() const { return features_.size(); }
    std::size_t n_slots() const { return n_slots_; }
    // The slots of feature j < n_features() are first_slot(j) ... first_slot(j) +
    // slot_count(j) - 1.
    std::size_t first_slot(std::size_t j) const { return features_[j].first; }
    std::size_t slot_count(std::size_t j) const { return features_[j].count; }

    // The slot of the interval holding `value` in feature j < n_features(). Throws ValueError
    // when that interval has no value under the lookup's rule.
    std::size_t slot(std::size_t j, double value) const {
        const Feature& feature = features_[j];
        std::size_t k;
        if (feature.categorical) {
            k = categories_[j].interval(value, feature.missing);
        } else {
            k = std::isnan(value) ? feature.missing : interval_index(*feature.splits, value);
        }
        if (k >= feature.count) k = beyond_last_value(j, k);
        return feature.first + k;
    }

  private:
    struct Feature {
        const std::vector<double>* splits = nullptr;
        std::size_t first = 0;
        std::size_t count = 0;    // min(backbone length, tilt length)
        std::size_t missing = 0;  // the interval of NaN
        std::size_t backbone_len = 0;
        std::size_t tilt_len = 0;
        bool categorical = false;  // its intervals in categories_
    };

    std::size_t beyond_last_value(std::size_t j, std::size_t k) const;
    [[noreturn]] void no_value(std::size_t j, std::size_t k, const char* list,
                               std::size_t length) const;

    BeyondLastValue beyond_;
    const GridTensor* grid_ = nullptr;
    std::string place_;
    std::vector<Feature> features_;
    std::vector<CategoryIntervals> categories_;  // per feature, used by the categorical ones
    std::size_t n_slots_ = 0;
};

// The factors of every interval of the leading features of one grid, in the given order of
// multiplication. Buffers are kept across assign() calls.
template <FactorOrder Order>
class IntervalFactors {
  public:
    explicit IntervalFactors(BeyondLastValue beyond) : lookup_(beyond) {}

    // Tables of the features 0 ... n_features - 1 of `grid`, which must outlive them; `place`
    // and the errors as IntervalLookup::assign.
    void assign(const GridTensor& grid, std::size_t n_features, std::string place);

    std::size_t n_features() const { return lookup_.n_features(); }
    std::size_t slot(std::size_t j, double value) const { return lookup_.slot(j, value); }
    std::size_t n_slots() const { return lookup_.n_slots(); }
    std::size_t first_slot(std::size_t j) const { return lookup_.first_slot(j); }
    std::size_t slot_count(std::size_t j) const { return lookup_.slot_count(j); }

    // The interval's factors b*e^t and b*e^-t.
    double plus(std::size_t slot) const
        requires(Order == FactorOrder::Whole)
    {
        return plus_[slot];
    }
    double minus(std::size_t slot) const
        requires(Order == FactorOrder::Whole)
    {
        return minus_[slot];
    }

    // Multiplies the running products by the factors of the interval in `slot`.
    void multiply(std::size_t slot, double& plus, double& minus) const {
        if constexpr (Order == FactorOrder::Whole) {
            plus *= plus_[slot];
            minus *= minus_[slot];
        } else {
            plus = plus * backbone_[slot] * plus_[slot];
            minus = minus * backbone_[slot] * minus_[slot];
        }
    }

    // Calls sink(i, f_plus, f_minus) once for every row i of x, with the products of
    // lambda_plus and lambda_minus and the factors of the row's values in the first x.cols()
    // features. The rows go to the pool in blocks (interrupt::parallel_row_blocks): sink is
    // called from several threads at once, for different rows, in no set order. Throws
    // InternalError when x has more columns than the tables have features, and ValueError as
    // slot() (that of the first row in order that fails). A check point every
    // kRowsPerCheckpoint rows.
    template <class Sink>
    void for_each_row(const MatrixView& x, double lambda_plus, double lambda_minus,
                      Sink&& sink) const;
    // The same for `rows` rows of `p` features whose slots slot_of(i, j) gives (rows known by
    // their bins rather than their values, say).
    template <class SlotOf, class Sink>
    void for_each_row_of_slots(std::size_t rows, std::size_t p, SlotOf&& slot_of,
                               double lambda_plus, double lambda_minus, Sink&& sink) const;

  private:
    IntervalLookup lookup_;
    // Per slot: Whole keeps b*e^t and b*e^-t in plus_ and minus_; BackboneThenExp keeps b in
    // backbone_ and e^t and e^-t in plus_ and minus_.
    std::vector<double> backbone_;
    std::vector<double> plus_;
    std::vector<double> minus_;
};

template <FactorOrder Order>
void IntervalFactors<Order>::assign(const GridTensor& grid, std::size_t n_features,
                                    std::string place) {
    lookup_.assign(grid, n_features, std::move(place));
    plus_.resize(lookup_.n_slots());
    minus_.resize(lookup_.n_slots());
    if constexpr (Order == FactorOrder::Whole) {
        lookup_.for_each_slot([&](std::size_t slot, double b, double t) {
            plus_[slot] = b * std::exp(t);
            minus_[slot] = b * std::exp(-t);
        });
    } else {
        backbone_.resize(lookup_.n_slots());
        lookup_.for_each_slot([&](std::size_t slot, double b, double t) {
            backbone_[slot] = b;
            plus_[slot] = std::exp(t);
            minus_[slot] = std::exp(-t);
        });
    }
}

template <FactorOrder Order>
template <class Sink>
void IntervalFactors<Order>::for_each_row(const MatrixView& x, double lambda_plus,
                                          double lambda_minus, Sink&& sink) const {
    for_each_row_of_slots(
        x.rows(), x.cols(), [&](std::size_t i, std::size_t j) { return slot(j, x(i, j)); },
        lambda_plus, lambda_minus, sink);
}

template <FactorOrder Order>
template <class SlotOf, class Sink>
void IntervalFactors<Order>::for_each_row_of_slots(std::size_t rows, std::size_t p,
                                                   SlotOf&& slot_of, double lambda_plus,
                                                   double lambda_minus, Sink&& sink) const {
    if (p > n_features()) {
        internal_error("cannot evaluate " + std::to_string(p) + " columns with the factors of " +
                       std::to_string(n_features()) + " features");
    }
    // Every row's products are its own: the blocks of rows run on the pool.
    interrupt::parallel_row_blocks(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (i % kRowsPerCheckpoint == 0) interrupt::checkpoint();
            double plus = lambda_plus;
            double minus = lambda_minus;
            for (std::size_t j = 0; j < p; ++j) multiply(slot_of(i, j), plus, minus);
            sink(i, plus, minus);
        }
    });
}

}  // namespace kav::grid_tensor
