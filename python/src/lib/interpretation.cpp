/*
 * Holds the bodies of KAV's interpretation methods. Each body reads its arrays from the parsed
 * arguments and estimates the work from the input sizes and the stage count. It runs the matching
 * core routine through without_gil_if_large and packs the result into numpy arrays, lists and
 * tuples. These bodies add no shape or index checks of their own; such errors come from the core
 * routines. Python objects are built only after the released section returns.
 */
#include "interpretation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boosting/kav.hpp"
#include "common/views.hpp"
#include "interpretation/importance.hpp"
#include "interpretation/partial_dependence.hpp"
#include "kav_py.hpp"
#include "numpy_api.hpp"
#include "released.hpp"

namespace kav::python {
namespace {

using interpretation::PartialDependence;
using interpretation::RowMatrix;

// Assumes self has the KAVPy layout, as every instance of the KAV class does.
const boosting::KAV& model_of(PyObject* self) { return reinterpret_cast<KAVPy*>(self)->value; }

// Inner-loop steps of a method on these matrices (rows times columns, once per stage), to
// decide whether releasing the interpreter is worth it.
double work(const boosting::KAV& model, const MatrixView& a, const MatrixView& b = MatrixView()) {
    // Each matrix counts rows times (columns + 1); the two counts are added and then multiplied by
    // the stage count. For example, a 100 by 4 data_x on a 10-stage model gives 100·5·10 = 5000.
    const double cells = static_cast<double>(a.rows()) * static_cast<double>(a.cols() + 1) +
                         static_cast<double>(b.rows()) * static_cast<double>(b.cols() + 1);
    return cells * static_cast<double>(model.stage_predictors.size());
}

// The PyRefs are taken by value and moved into the vector in argument order through a comma fold,
// so their ownership passes into the tuple.
template <class... Items>
PyRef tuple_of(Items... items) {
    std::vector<PyRef> entries;
    entries.reserve(sizeof...(Items));
    (entries.push_back(std::move(items)), ...);
    return py_tuple(std::move(entries));
}

// Builds a new 2-D array of shape (rows, cols), read from matrix.data().
PyRef matrix_array(const RowMatrix& matrix) {
    return new_array(
        {static_cast<std::size_t>(matrix.rows()), static_cast<std::size_t>(matrix.cols())},
        matrix.data());
}

// Returns (constants, values): a list with one (C_plus, C_minus) float tuple per stage, and the
// values matrix as a 2-D array.
PyRef to_python(const PartialDependence& pd) {
    std::vector<PyRef> constants;
    constants.reserve(pd.constants.size());
    for (const auto& [c_plus, c_minus] : pd.constants)
        constants.push_back(tuple_of(py_float(c_plus), py_float(c_minus)));
    return tuple_of(py_list(std::move(constants)), matrix_array(pd.values));
}

}  // namespace

PyRef kav_compute_per_stage_feature_importance(PyObject* self, const Arguments& args) {
    const boosting::KAV& model = model_of(self);
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    // The importance is computed without the lock when the work is large; the two per-stage
    // matrices are converted afterwards.
    const auto importance = without_gil_if_large(work(model, data_x), [&] {
        return interpretation::compute_per_stage_feature_importance(model, data_x);
    });
    return tuple_of(matrix_array(importance.backbone), matrix_array(importance.tilt));
}

PyRef kav_compute_aggregated_feature_importance(PyObject* self, const Arguments& args) {
    const boosting::KAV& model = model_of(self);
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    // The estimate is twice that of the per-stage importance, so the lock is released for inputs
    // half as large.
    const auto importance = without_gil_if_large(2.0 * work(model, data_x), [&] {
        return interpretation::compute_aggregated_feature_importance(model, data_x);
    });
    return tuple_of(new_array(importance.backbone), new_array(importance.tilt),
                    new_array(importance.weights));
}

PyRef kav_compute_combined_feature_importance(PyObject* self, const Arguments& args) {
    const boosting::KAV& model = model_of(self);
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    // An absent gamma (None from Python) becomes 1.0 here, before the core is called.
    const double gamma = args.get<std::optional<double>>("gamma").value_or(1.0);
    const auto importance = without_gil_if_large(2.0 * work(model, data_x), [&] {
        return interpretation::compute_combined_feature_importance(model, data_x, gamma);
    });
    return tuple_of(new_array(importance.combined), new_array(importance.backbone),
                    new_array(importance.tilt));
}

PyRef kav_compute_partial_dependence_function(PyObject* self, const Arguments& args) {
    const boosting::KAV& model = model_of(self);
    // The indices are passed on as given; repeats and range are not checked here.
    const auto& fixed = args.get<std::vector<std::uint64_t>>("fixed_indices");
    const MatrixView& fixed_values = args.get<MatrixView>("fixed_values");
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    // The work counts both data_x and fixed_values, because both are walked over every stage.
    return to_python(without_gil_if_large(work(model, data_x, fixed_values), [&] {
        return interpretation::compute_partial_dependence_function(model, fixed, fixed_values,
                                                                   data_x);
    }));
}

PyRef kav_compute_first_order_partial_dependence_functions(PyObject* self, const Arguments& args) {
    const boosting::KAV& model = model_of(self);
    const MatrixView& values_x = args.get<MatrixView>("values_x");
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    // The result holds one PartialDependence per feature, each converted to its own (constants,
    // values) tuple below.
    const std::vector<PartialDependence> functions =
        without_gil_if_large(work(model, data_x, values_x), [&] {
            return interpretation::compute_first_order_partial_dependence_functions(model, values_x,
                                                                                    data_x);
        });
    std::vector<PyRef> items;
    items.reserve(functions.size());
    for (const PartialDependence& function : functions) items.push_back(to_python(function));
    return py_list(std::move(items));
}

PyRef kav_compute_ice_curves(PyObject* self, const Arguments& args) {
    const boosting::KAV& model = model_of(self);
    const MatrixView& observations = args.get<MatrixView>("observations");
    const VectorView& x_range = args.get<VectorView>("x_range");
    const std::uint64_t feature_index = args.get<std::uint64_t>("feature_index");
    const MatrixView& data_x = args.get<MatrixView>("data_x");
    // The per-observation work is multiplied by (m + 1) for m range values. For example, 50
    // observations of 4 features, 10 stages and m = 20 give 50·5·10·21 = 52500. data_x is not
    // counted.
    const double amount = work(model, observations) * static_cast<double>(x_range.size() + 1);
    const std::vector<double> curves = without_gil_if_large(amount, [&] {
        return interpretation::compute_ice_curves(model, observations, feature_index, x_range,
                                                  data_x);
    });
    // The flat result is read as shape (n_obs, m, 2·n_stages): for each observation and each range
    // value, the plus and minus columns of each stage in turn. This shape assumes curves holds
    // n_obs·m·2·n_stages values.
    return new_array({observations.rows(), x_range.size(), 2 * model.stage_predictors.size()},
                     curves.data());
}

}  // namespace kav::python
