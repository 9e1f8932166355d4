#pragma once
// One boosting stage: the trees fitted in one epoch, the single grid tensor that stands for
// them at prediction time, and the two weights the boosting driver gives the stage.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/grid_tensor.hpp"

namespace kav::stage_predictor {

// Stored as a 32-bit variant index in the model file; the indices must never change.
enum class Aggregation : std::uint32_t { Mean = 0, GeometricMean = 1, Combined = 2 };

inline constexpr std::uint32_t AGGREGATION_VARIANTS = 3;

// "Mean", "GeometricMean" or "Combined".
const char* aggregation_name(Aggregation method);

// The positive and negative parts of a grid tensor on every row, before any stage weight.
struct TwoTensorPredictions {
    std::vector<double> f_plus;
    std::vector<double> f_minus;
};

// How errors name the primary grid tensor of stage `index`: "stage 3, combined grid".
std::string combined_grid_place(std::size_t index);

// Evaluates both separable products of `grid` on every row of x. Only the first x.cols()
// features take part; an interval past a feature's backbone list takes its last value. Throws
// InternalError when x has more columns than the grid has features, and ValueError, naming the
// grid by `place`, when a value falls into an interval without a backbone or tilt value (a
// malformed grid: an empty backbone list, a tilt list shorter than the backbone list).
TwoTensorPredictions extract_two_tensor_predictions_unscaled(const grid_tensor::GridTensor& grid,
                                                             const MatrixView& x,
                                                             std::string place = "combined grid");
// The same, bit for bit, for the rows of x that `bins` were built from: from each row's bins
// rather than its values when every cut of the grid is at a threshold of the bins (as for a
// grid fitted on them), from x otherwise.
TwoTensorPredictions extract_two_tensor_predictions_unscaled(const grid_tensor::GridTensor& grid,
                                                             const MatrixView& x,
                                                             const grid_tensor::BinnedColumns& bins,
                                                             std::string place = "combined grid");

struct StagePredictor {
    std::vector<grid_tensor::GridTensor> grid_tensors;  // tree-index order
    grid_tensor::GridTensor primary_grid_tensor;
    std::optional<std::vector<std::uint64_t>> candidate_indices;
    Aggregation aggregation_method = Aggregation::Combined;
    std::optional<double> scaling_plus;   // absent reads as 1.0
    std::optional<double> scaling_minus;  // absent reads as 0.0
    std::optional<double> energy;

    // The scalings as they weigh the two parts: an absent plus-scaling reads as 1.0, an absent
    // minus-scaling as 0.0.
    double plus_weight() const { return scaling_plus.value_or(1.0); }
    double minus_weight() const { return scaling_minus.value_or(0.0); }

    // scaling_plus * f_plus + scaling_minus * (-f_minus) of the primary grid tensor, per row;
    // throws as extract_two_tensor_predictions_unscaled, naming the grid "combined grid".
    std::vector<double> predict(const MatrixView& x) const;

    // Adds this stage's prediction to `out` (one entry per row of x), so that a model can sum
    // its stages without a buffer per stage; errors name the stage by its `index` in the model.
    void add_prediction(const MatrixView& x, std::vector<double>& out, std::size_t index) const;
    // The same from the primary grid tensor's parts on the rows (as
    // extract_two_tensor_predictions_unscaled gives them), bit for bit: rows whose parts are kept
    // are predicted without evaluating the grid again.
    void add_prediction(const TwoTensorPredictions& parts, std::vector<double>& out) const;

    bool operator==(const StagePredictor&) const = default;
};

}  // namespace kav::stage_predictor
