#include "interpretation.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <new>
#include <string>
#include <unordered_set>

#include "common/errors.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "kav_py.hpp"
#include "layout.hpp"
#include "numpy_api.hpp"
#include "released.hpp"

namespace kav::python {
namespace {

using grid_tensor::GridTensor;
using stage_predictor::StagePredictor;

std::string str(std::size_t value) { return std::to_string(value); }

// Number of entries of a result of the given shape. A shape too large to address (possible
// with zero-stride or zero-width inputs, which NumPy allows at any length) is reported as
// exhausted memory instead of wrapping around.
std::size_t element_count(std::initializer_list<std::size_t> extents) {
    std::size_t count = 1;
    for (const std::size_t extent : extents) {
        if (__builtin_mul_overflow(count, extent, &count)) throw std::bad_alloc();
    }
    if (count > std::vector<double>().max_size()) throw std::bad_alloc();
    return count;
}

double weight_plus(const StagePredictor& stage) { return stage.scaling_plus.value_or(1.0); }
double weight_minus(const StagePredictor& stage) { return stage.scaling_minus.value_or(0.0); }

// Two values per interval of one feature of a grid tensor (the factors b*e^t and b*e^-t, or
// ln b and t), computed once per stage so that the sample loops do one search and two loads
// instead of exponentials or logarithms. The interval of a value is found exactly as in the
// two-tensor evaluation: the number of splits <= value, clamped to the last backbone entry.
class FeatureTable {
public:
    template <class Fill>
    void assign(const GridTensor& grid, std::size_t j, Fill fill) {
        // A loaded model may hold lists of any length; check before anything is indexed.
        splits_ = &checked_at(grid.splits, j);
        const std::vector<double>& backbone = checked_at(grid.backbone_values, j);
        const std::vector<double>& tilt = checked_at(grid.tilt_values, j);
        if (backbone.empty())
            internal_error("grid tensor has no backbone value for feature " + str(j));
        last_ = backbone.size() - 1;
        tilt_len_ = tilt.size();
        const std::size_t covered = std::min(backbone.size(), tilt.size());
        first_.resize(covered);
        second_.resize(covered);
        for (std::size_t k = 0; k < covered; ++k) {
            const auto [a, b] = fill(backbone[k], tilt[k]);
            first_[k] = a;
            second_[k] = b;
        }
    }

    std::size_t interval(double value) const {
        std::size_t k = grid_tensor::interval_index(*splits_, value);
        if (k > last_) k = last_;
        // Only a tilt list shorter than the backbone list (a malformed grid) leaves k without
        // an entry; check_index then reports it.
        if (k >= first_.size()) check_index(k, tilt_len_);
        return k;
    }
    double first(std::size_t k) const { return first_[k]; }
    double second(std::size_t k) const { return second_[k]; }

private:
    const std::vector<double>* splits_ = nullptr;
    std::size_t last_ = 0;
    std::size_t tilt_len_ = 0;
    std::vector<double> first_;
    std::vector<double> second_;
};

// The tables of the leading features of one stage's grid. Kept across the stages of a call, so
// their buffers are allocated once per call rather than once per stage.
class GridTables {
public:
    template <class Fill>
    void assign(const GridTensor& grid, std::size_t n_features, Fill fill) {
        if (tables_.size() < n_features) tables_.resize(n_features);
        for (std::size_t j = 0; j < n_features; ++j) tables_[j].assign(grid, j, fill);
    }
    const FeatureTable& operator[](std::size_t j) const { return tables_[j]; }

private:
    std::vector<FeatureTable> tables_;
};

std::pair<double, double> two_tensor_factors(double backbone, double tilt) {
    return {backbone * std::exp(tilt), backbone * std::exp(-tilt)};
}

std::pair<double, double> log_backbone_and_tilt(double backbone, double tilt) {
    return {std::log(backbone), tilt};
}

// Divided by n, summed in sample order; 0/0 = NaN without samples.
double population_variance(const std::vector<double>& values) {
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (const double value : values) sum += value;
    const double mean = sum / n;
    double squares = 0.0;
    for (const double value : values) {
        const double deviation = value - mean;
        squares += deviation * deviation;
    }
    return squares / n;
}

}  // namespace

// ---- feature importance ---------------------------------------------------------------------

StageImportance compute_per_stage_feature_importance_internal(const Stages& stages,
                                                               const MatrixView& data_x) {
    const std::size_t p = data_x.cols();
    for (const StagePredictor& stage : stages) {
        const std::size_t features = stage.primary_grid_tensor.splits.size();
        if (features != p) {
            throw kav::ValueError("Feature dimension mismatch: data has " + str(p) +
                                  " features, but model has " + str(features));
        }
    }
    const std::size_t count = element_count({stages.size(), p});
    StageImportance out{stages.size(), p, std::vector<double>(count, 0.0),
                        std::vector<double>(count, 0.0)};
    // The columns are read in place: each feature is one strided pass over data_x.
    std::vector<double> log_backbone(data_x.rows());
    std::vector<double> tilt(data_x.rows());
    GridTables tables;
    for (std::size_t l = 0; l < stages.size(); ++l) {
        tables.assign(stages[l].primary_grid_tensor, p, log_backbone_and_tilt);
        for (std::size_t j = 0; j < p; ++j) {
            const FeatureTable& table = tables[j];
            for (std::size_t i = 0; i < data_x.rows(); ++i) {
                const std::size_t k = table.interval(data_x(i, j));
                log_backbone[i] = table.first(k);
                tilt[i] = table.second(k);
            }
            out.backbone[l * p + j] = population_variance(log_backbone);
            out.tilt[l * p + j] = population_variance(tilt);
        }
    }
    return out;
}

std::vector<double> compute_stage_weights(const Stages& stages, const MatrixView& data_x) {
    if (stages.empty()) throw kav::ValueError("Model has no stages");
    const double n = static_cast<double>(data_x.rows());
    std::vector<double> energies;
    energies.reserve(stages.size());
    for (const StagePredictor& stage : stages) {
        const auto [f_plus, f_minus] = stage_predictor::extract_two_tensor_predictions_unscaled(
            stage.primary_grid_tensor, data_x);
        const double s_plus = weight_plus(stage);
        const double s_minus = weight_minus(stage);
        double sum = 0.0;
        for (std::size_t i = 0; i < f_plus.size(); ++i) {
            const double output = s_plus * f_plus[i] - s_minus * f_minus[i];
            sum += output * output;
        }
        energies.push_back(sum / n);
    }
    double total = 0.0;
    for (const double energy : energies) total += energy;
    std::vector<double> weights(stages.size());
    for (std::size_t l = 0; l < stages.size(); ++l) {
        // A zero, negative or NaN total carries no information on the stages' shares.
        weights[l] = total > 0.0 ? energies[l] / total : 1.0 / static_cast<double>(stages.size());
    }
    return weights;
}

AggregatedImportance compute_aggregated_feature_importance(const Stages& stages,
                                                           const MatrixView& data_x) {
    const StageImportance per_stage =
        compute_per_stage_feature_importance_internal(stages, data_x);
    AggregatedImportance out;
    out.weights = compute_stage_weights(stages, data_x);
    const std::size_t p = per_stage.n_features;
    out.backbone.assign(p, 0.0);
    out.tilt.assign(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t l = 0; l < per_stage.n_stages; ++l) {
            out.backbone[j] += out.weights[l] * per_stage.backbone[l * p + j];
            out.tilt[j] += out.weights[l] * per_stage.tilt[l * p + j];
        }
    }
    return out;
}

// ---- partial dependence and ICE ---------------------------------------------------------------

PartialDependence compute_partial_dependence_function(const Stages& stages,
                                                      const std::vector<std::uint64_t>& fixed,
                                                      const MatrixView& fixed_values,
                                                      const MatrixView& data_x) {
    if (fixed_values.cols() != fixed.size()) {
        throw kav::ValueError("fixed_values must have " + str(fixed.size()) +
                              " columns (one per fixed_indices), got " + str(fixed_values.cols()));
    }
    {
        std::unordered_set<std::uint64_t> seen;
        seen.reserve(fixed.size());
        for (const std::uint64_t index : fixed) {
            if (!seen.insert(index).second)
                throw kav::ValueError("fixed_indices must contain unique values");
        }
    }
    const std::size_t width = 2 * stages.size();
    PartialDependence out;
    out.n_obs = fixed_values.rows();
    out.values.assign(element_count({out.n_obs, width}), 0.0);
    out.constants.reserve(stages.size());

    const RowMajorMatrix data_rows(data_x);
    const RowMajorMatrix fixed_rows(fixed_values);
    const MatrixView& x = data_rows.view();
    const MatrixView& v = fixed_rows.view();
    const double n = static_cast<double>(x.rows());
    GridTables tables;
    std::vector<char> is_fixed;
    std::vector<std::size_t> averaged;  // the features not in the fixed set, ascending
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const StagePredictor& stage = stages[e];
        const GridTensor& grid = stage.primary_grid_tensor;
        const std::size_t p_grid = grid.splits.size();
        for (const std::uint64_t index : fixed) {
            if (index >= p_grid) {
                throw kav::ValueError("Feature index " + std::to_string(index) +
                                      " out of bounds (n_features=" + str(p_grid) + ")");
            }
        }
        // The membership flags are built once per stage, so the sample loop visits only the
        // averaged features and tests nothing.
        is_fixed.assign(p_grid, 0);
        for (const std::uint64_t index : fixed) is_fixed[index] = 1;
        averaged.clear();
        for (std::size_t j = 0; j < p_grid; ++j) {
            if (!is_fixed[j]) averaged.push_back(j);
        }
        if (!averaged.empty() && averaged.back() >= x.cols()) {
            throw kav::ValueError("data_x has " + str(x.cols()) + " columns but feature " +
                                  str(averaged.back()) + " of the model is averaged over it");
        }
        tables.assign(grid, p_grid, two_tensor_factors);

        const double lambda_plus = weight_plus(stage) * grid.lambda_plus;
        const double lambda_minus = -weight_minus(stage) * grid.lambda_minus;
        double total_plus = 0.0;
        double total_minus = 0.0;
        for (std::size_t i = 0; i < x.rows(); ++i) {
            double plus = lambda_plus;
            double minus = lambda_minus;
            for (const std::size_t j : averaged) {
                const FeatureTable& table = tables[j];
                const std::size_t k = table.interval(x(i, j));
                plus *= table.first(k);
                minus *= table.second(k);
            }
            total_plus += plus;
            total_minus += minus;
        }
        const double c_plus = total_plus / n;
        const double c_minus = total_minus / n;
        out.constants.emplace_back(c_plus, c_minus);

        for (std::size_t r = 0; r < out.n_obs; ++r) {
            double plus = c_plus;
            double minus = c_minus;
            for (std::size_t c = 0; c < fixed.size(); ++c) {
                const FeatureTable& table = tables[fixed[c]];
                const std::size_t k = table.interval(v(r, c));
                plus *= table.first(k);
                minus *= table.second(k);
            }
            out.values[r * width + 2 * e] = plus;
            out.values[r * width + 2 * e + 1] = minus;
        }
    }
    return out;
}

std::vector<PartialDependence> compute_first_order_partial_dependence_functions(
    const Stages& stages, const MatrixView& values_x, const MatrixView& data_x) {
    if (data_x.rows() == 0) throw kav::ValueError("data_x must contain at least one sample");
    if (values_x.cols() != data_x.cols()) {
        throw kav::ValueError("values_x and data_x must have the same number of columns, got " +
                              str(values_x.cols()) + " and " + str(data_x.cols()));
    }
    const std::size_t p = values_x.cols();
    const std::size_t n_obs = values_x.rows();
    const std::size_t width = 2 * stages.size();
    element_count({p, n_obs, width});  // all results together must fit
    std::vector<PartialDependence> out(p);
    for (PartialDependence& feature : out) {
        feature.n_obs = n_obs;
        feature.values.assign(n_obs * width, 0.0);
        feature.constants.reserve(stages.size());
    }

    const RowMajorMatrix data_rows(data_x);
    const RowMajorMatrix value_rows(values_x);
    const MatrixView& x = data_rows.view();
    const MatrixView& v = value_rows.view();
    const double n = static_cast<double>(x.rows());
    GridTables tables;
    // Per-sample factors, their suffix products Q(j) = a_j * ... * a_{p-1}, and the per-feature
    // sums of the leave-one-out products.
    std::vector<double> a_plus(p), a_minus(p);
    std::vector<double> suffix_plus(p + 1), suffix_minus(p + 1);
    std::vector<double> total_plus(p), total_minus(p);
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const StagePredictor& stage = stages[e];
        const GridTensor& grid = stage.primary_grid_tensor;
        if (grid.splits.size() != p) {
            throw kav::ValueError("Feature count mismatch: values_x has " + str(p) +
                                  " columns but grid has " + str(grid.splits.size()));
        }
        tables.assign(grid, p, two_tensor_factors);

        const double lambda_plus = weight_plus(stage) * grid.lambda_plus;
        const double lambda_minus = -weight_minus(stage) * grid.lambda_minus;
        std::fill(total_plus.begin(), total_plus.end(), 0.0);
        std::fill(total_minus.begin(), total_minus.end(), 0.0);
        for (std::size_t i = 0; i < x.rows(); ++i) {
            for (std::size_t j = 0; j < p; ++j) {
                const FeatureTable& table = tables[j];
                const std::size_t k = table.interval(x(i, j));
                a_plus[j] = table.first(k);
                a_minus[j] = table.second(k);
            }
            suffix_plus[p] = 1.0;
            suffix_minus[p] = 1.0;
            for (std::size_t j = p; j-- > 0;) {
                suffix_plus[j] = suffix_plus[j + 1] * a_plus[j];
                suffix_minus[j] = suffix_minus[j + 1] * a_minus[j];
            }
            // Running lambda * prefix product; multiplying instead of dividing the full
            // product keeps a zero factor exact.
            double prefix_plus = lambda_plus;
            double prefix_minus = lambda_minus;
            for (std::size_t j = 0; j < p; ++j) {
                total_plus[j] += prefix_plus * suffix_plus[j + 1];
                total_minus[j] += prefix_minus * suffix_minus[j + 1];
                prefix_plus *= a_plus[j];
                prefix_minus *= a_minus[j];
            }
        }
        for (std::size_t j = 0; j < p; ++j) {
            const double c_plus = total_plus[j] / n;
            const double c_minus = total_minus[j] / n;
            out[j].constants.emplace_back(c_plus, c_minus);
            const FeatureTable& table = tables[j];
            for (std::size_t r = 0; r < n_obs; ++r) {
                const std::size_t k = table.interval(v(r, j));
                out[j].values[r * width + 2 * e] = c_plus * table.first(k);
                out[j].values[r * width + 2 * e + 1] = c_minus * table.second(k);
            }
        }
    }
    return out;
}

std::vector<double> compute_ice_curves(const Stages& stages, const MatrixView& observations,
                                       std::uint64_t feature_index, const VectorView& x_range,
                                       std::size_t data_x_cols) {
    const std::size_t p = observations.cols();
    if (feature_index >= p) {
        throw kav::ValueError("feature_index " + std::to_string(feature_index) +
                              " out of bounds (n_features=" + str(p) + ")");
    }
    if (data_x_cols != p) {
        throw kav::ValueError(
            "observations and data_x must have the same number of columns, got " + str(p) +
            " and " + str(data_x_cols));
    }
    const std::size_t m = x_range.size();
    if (m == 0) throw kav::ValueError("x_range must contain at least one value");
    const std::size_t f = static_cast<std::size_t>(feature_index);
    const std::size_t n_obs = observations.rows();
    const std::size_t width = 2 * stages.size();
    std::vector<double> out(element_count({n_obs, m, width}), 0.0);

    // All stages are prepared first, so that each result row is then written once, in order,
    // with the stages innermost; a stage-by-stage fill would stride over the whole result once
    // per stage.
    std::vector<GridTables> tables(stages.size());
    // a+_f and a-_f of every stage at every range value, laid out like a result row:
    // range_factors[t * width + 2e] and [t * width + 2e + 1].
    std::vector<double> range_factors(element_count({m, width}));
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const GridTensor& grid = stages[e].primary_grid_tensor;
        if (grid.splits.size() != p) {
            throw kav::ValueError("Feature count mismatch: observations has " + str(p) +
                                  " columns but grid has " + str(grid.splits.size()));
        }
        tables[e].assign(grid, p, two_tensor_factors);
        const FeatureTable& varying = tables[e][f];
        for (std::size_t t = 0; t < m; ++t) {
            const std::size_t k = varying.interval(x_range[t]);
            range_factors[t * width + 2 * e] = varying.first(k);
            range_factors[t * width + 2 * e + 1] = varying.second(k);
        }
    }

    const RowMajorMatrix obs_rows(observations);
    const MatrixView& x = obs_rows.view();
    // Per observation and stage: s+ * lambda_plus * prod_{j != f} a+_j and the signed
    // -s- * lambda_minus * prod_{j != f} a-_j.
    std::vector<double> rest(width);
    for (std::size_t r = 0; r < n_obs; ++r) {
        for (std::size_t e = 0; e < stages.size(); ++e) {
            const GridTensor& grid = stages[e].primary_grid_tensor;
            double rest_plus = grid.lambda_plus;
            double rest_minus = grid.lambda_minus;
            for (std::size_t j = 0; j < p; ++j) {
                if (j == f) continue;
                const FeatureTable& table = tables[e][j];
                const std::size_t k = table.interval(x(r, j));
                rest_plus *= table.first(k);
                rest_minus *= table.second(k);
            }
            rest[2 * e] = weight_plus(stages[e]) * rest_plus;
            rest[2 * e + 1] = -weight_minus(stages[e]) * rest_minus;
        }
        double* row = out.data() + r * m * width;
        for (std::size_t t = 0; t < m; ++t) {
            const double* factors = range_factors.data() + t * width;
            double* cells = row + t * width;
            for (std::size_t c = 0; c < width; ++c) cells[c] = rest[c] * factors[c];
        }
    }
    return out;
}

// ---- the Python method bodies ---------------------------------------------------------------

namespace {

const Stages& stages_of(PyObject* self) {
    return reinterpret_cast<KAVPy*>(self)->value.stage_predictors;
}

// Inner-loop steps of a method on these matrices (rows times columns, once per stage), to
// decide whether releasing the interpreter is worth it.
double work(const Stages& stages, const MatrixView& a, const MatrixView& b = MatrixView()) {
    const double cells = static_cast<double>(a.rows()) * static_cast<double>(a.cols() + 1) +
                         static_cast<double>(b.rows()) * static_cast<double>(b.cols() + 1);
    return cells * static_cast<double>(stages.size());
}

template <class... Items>
PyRef tuple_of(Items... items) {
    std::vector<PyRef> entries;
    entries.reserve(sizeof...(Items));
    (entries.push_back(std::move(items)), ...);
    return py_tuple(std::move(entries));
}

PyRef to_python(const PartialDependence& pd) {
    std::vector<PyRef> constants;
    constants.reserve(pd.constants.size());
    for (const auto& [c_plus, c_minus] : pd.constants)
        constants.push_back(tuple_of(py_float(c_plus), py_float(c_minus)));
    return tuple_of(py_list(std::move(constants)),
                    new_array({pd.n_obs, 2 * pd.constants.size()}, pd.values.data()));
}

}  // namespace

PyRef kav_compute_per_stage_feature_importance(PyObject* self, const Arguments& args) {
    const Stages& stages = stages_of(self);
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    const StageImportance importance = without_gil_if_large(work(stages, data_x), [&] {
        return compute_per_stage_feature_importance_internal(stages, data_x);
    });
    const std::size_t rows = importance.n_stages;
    const std::size_t cols = importance.n_features;
    return tuple_of(new_array({rows, cols}, importance.backbone.data()),
                    new_array({rows, cols}, importance.tilt.data()));
}

namespace {

AggregatedImportance aggregated_importance(PyObject* self, const Arguments& args) {
    const Stages& stages = stages_of(self);
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    return without_gil_if_large(2.0 * work(stages, data_x), [&] {
        return compute_aggregated_feature_importance(stages, data_x);
    });
}

}  // namespace

PyRef kav_compute_aggregated_feature_importance(PyObject* self, const Arguments& args) {
    const AggregatedImportance importance = aggregated_importance(self, args);
    return tuple_of(new_array(importance.backbone), new_array(importance.tilt),
                    new_array(importance.weights));
}

PyRef kav_compute_combined_feature_importance(PyObject* self, const Arguments& args) {
    const AggregatedImportance importance = aggregated_importance(self, args);
    const double gamma = args.get<std::optional<double>>("gamma").value_or(1.0);
    std::vector<double> combined(importance.backbone.size());
    for (std::size_t j = 0; j < combined.size(); ++j)
        combined[j] = importance.backbone[j] + gamma * importance.tilt[j];
    return tuple_of(new_array(combined), new_array(importance.backbone),
                    new_array(importance.tilt));
}

PyRef kav_compute_partial_dependence_function(PyObject* self, const Arguments& args) {
    const Stages& stages = stages_of(self);
    const auto& fixed = args.get<std::vector<std::uint64_t>>("fixed_indices");
    const MatrixView& fixed_values = args.get<MatrixView>("fixed_values");
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    return to_python(without_gil_if_large(work(stages, data_x, fixed_values), [&] {
        return compute_partial_dependence_function(stages, fixed, fixed_values, data_x);
    }));
}

PyRef kav_compute_first_order_partial_dependence_functions(PyObject* self,
                                                           const Arguments& args) {
    const Stages& stages = stages_of(self);
    const MatrixView& values_x = args.get<MatrixView>("values_x");
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    const std::vector<PartialDependence> functions =
        without_gil_if_large(work(stages, data_x, values_x), [&] {
            return compute_first_order_partial_dependence_functions(stages, values_x, data_x);
        });
    std::vector<PyRef> items;
    items.reserve(functions.size());
    for (const PartialDependence& function : functions) items.push_back(to_python(function));
    return py_list(std::move(items));
}

PyRef kav_compute_ice_curves(PyObject* self, const Arguments& args) {
    const Stages& stages = stages_of(self);
    const MatrixView& observations = args.get<MatrixView>("observations");
    const VectorView& x_range = args.get<VectorView>("x_range");
    const std::uint64_t feature_index = args.get<std::uint64_t>("feature_index");
    const std::size_t data_x_cols = args.get<MatrixView>("data_x").cols();
    const double amount = work(stages, observations) * static_cast<double>(x_range.size() + 1);
    const std::vector<double> curves = without_gil_if_large(amount, [&] {
        return compute_ice_curves(stages, observations, feature_index, x_range, data_x_cols);
    });
    return new_array({observations.rows(), x_range.size(), 2 * stages.size()}, curves.data());
}

}  // namespace kav::python
