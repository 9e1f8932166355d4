/*
 * Implements the Python types GridTensor and FitResult. GridTensor wraps one core grid tensor. Its
 * predict method checks the column count and evaluates the tensor, releasing the interpreter for
 * large inputs. Its class method fit trains a new tensor from mostly fixed random-split settings
 * and returns a (GridTensor, FitResult) tuple. The attribute getters build fresh Python floats,
 * lists and tuples from the tensor's fields on every read. A FitResult keeps two arrays, made once
 * in create and dropped in its dealloc. Each class_spec binds getters and methods to Python names
 * and to their tables in method_tables.hpp.
 */
#include "grid_tensor_py.hpp"

#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/rng.hpp"
#include "grid_tensor/params.hpp"
#include "layout.hpp"
#include "method_tables.hpp"
#include "numpy_api.hpp"
#include "released.hpp"

namespace kav::python {
namespace {

using kav::grid_tensor::GridTensor;

// The cast assumes self was allocated with the GridTensorPy layout, which holds for the instances
// of this class.
const GridTensor& grid_of(PyObject* self) { return reinterpret_cast<GridTensorPy*>(self)->value; }

// ---- GridTensor methods ---------------------------------------------------------------------

PyRef grid_tensor_predict(PyObject* self, const Arguments& args) {
    const GridTensor& grid = grid_of(self);
    const MatrixView& x = args.get<MatrixView>("x");
    // This is checked before any evaluation, so a mismatch throws ValueError while the interpreter
    // lock is still held.
    check_feature_count(x, grid.splits.size(), "the grid tensor");
    // The estimate is rows times (columns + 1). For example, 1000 rows of 5 features give 6000.
    // without_gil_if_large compares it with its own threshold.
    const double work = static_cast<double>(x.rows()) * static_cast<double>(x.cols() + 1);
    return new_array(without_gil_if_large(work, [&] { return grid.predict(x); }));
}

// Only n_iter, split_try, colsample_bytree and complexity_penalty come from Python.
// min_interval_samples is fixed at 1, min_split_loss at 0, refinement uses the library defaults,
// and max_bins is left unset.
grid_tensor::GridTensorParams fit_params(const Arguments& args) {
    grid_tensor::GridTensorParams params;
    params.n_iter = args.get<std::uint64_t>("n_iter");
    params.split_strategy_params = grid_tensor::RandomSplit{
        .split_try = args.get<std::uint64_t>("split_try"),
        .colsample_bytree = args.get<double>("colsample_bytree"),
        .min_interval_samples = 1,
        .min_split_loss = 0.0,
        .complexity_penalty = args.get<double>("complexity_penalty"),
    };
    params.refinement_strategy_params = grid_tensor::default_refinement_params();
    params.max_bins = std::nullopt;
    return params;
}

PyRef grid_tensor_fit(PyObject*, const Arguments& args) {
    const MatrixView& x_in = args.get<MatrixView>("x");
    const VectorView& y_in = args.get<VectorView>("y");
    const grid_tensor::GridTensorParams params = fit_params(args);
    const std::uint64_t seed = args.get<std::uint64_t>("seed");
    // All arguments are read from args before this lambda starts. It runs without the interpreter
    // lock and may be interrupted.
    auto [result, grid] = without_gil(Interruptible::Yes, [&] {
        // The lock is taken shared, so several such fits can run together. kav_fit takes it
        // exclusively when a visualdb path is set.
        const FitLock lock(FitLock::Mode::Shared);
        // Inputs are put into row-major, contiguous form inside the released section, so copying a
        // large array does not hold the interpreter lock.
        const RowMajorMatrix x(x_in);
        const ContiguousVector y(y_in);
        // A new generator is seeded from the argument, so the randomness of the fit depends only
        // on seed.
        Rng rng(seed);
        return kav::grid_tensor::fit(x.view(), y.view(), params, rng);
    });
    // Python objects are created only after without_gil has returned. The grid is wrapped first,
    // so if create throws, the grid's PyRef drops it.
    PyRef grid_object = wrap<GridTensorPy>(std::move(grid));
    PyRef result_object = FitResultPy::create(result);
    std::vector<PyRef> pair;
    pair.push_back(std::move(grid_object));
    pair.push_back(std::move(result_object));
    return py_tuple(std::move(pair));
}

// ---- GridTensor attributes ------------------------------------------------------------------

PyRef get_scaling(const GridTensorPy& self) { return py_float(self.value.scaling); }
PyRef get_splits(const GridTensorPy& self) { return py_float_lists(self.value.splits); }
// This getter serves both 'mean_factor' and 'grid_values' in class_spec, so the two attributes
// always agree.
PyRef get_mean_factor(const GridTensorPy& self) {
    return py_float_lists(self.value.get_mean_factor());
}
PyRef get_backbone_values(const GridTensorPy& self) {
    return py_float_lists(self.value.backbone_values);
}
PyRef get_tilt_values(const GridTensorPy& self) { return py_float_lists(self.value.tilt_values); }
PyRef get_lambda_plus(const GridTensorPy& self) { return py_float(self.value.lambda_plus); }
PyRef get_lambda_minus(const GridTensorPy& self) { return py_float(self.value.lambda_minus); }

// Builds one list per feature, each holding one (lo, hi) float tuple per interval. For example,
// features with 3 and 2 intervals give a list of two lists, of 3 and 2 tuples.
PyRef get_intervals(const GridTensorPy& self) {
    std::vector<PyRef> features;
    features.reserve(self.value.intervals.size());
    for (const auto& feature : self.value.intervals) {
        std::vector<PyRef> bounds;
        bounds.reserve(feature.size());
        for (const auto& [lo, hi] : feature) {
            std::vector<PyRef> pair;
            pair.push_back(py_float(lo));
            pair.push_back(py_float(hi));
            bounds.push_back(py_tuple(std::move(pair)));
        }
        features.push_back(py_list(std::move(bounds)));
    }
    return py_list(std::move(features));
}

// ---- FitResult ------------------------------------------------------------------------------

PyRef get_residuals(const FitResultPy& self) { return PyRef::borrow(self.residuals); }
// Returns a reference to the stored array, so changes made to it in place from Python show on
// later reads.
PyRef get_y_hat(const FitResultPy& self) { return PyRef::borrow(self.y_hat); }
PyRef get_err(const FitResultPy& self) { return py_float(self.error); }

// Runs under guard, so an exception from format_display, str_of or the string building becomes a
// Python error with a null result.
PyObject* fit_result_repr(PyObject* self) noexcept {
    return guard([&] {
        const auto& result = *reinterpret_cast<const FitResultPy*>(self);
        return py_str("FitResult(error=" + format_display(result.error) + ", residuals=" +
                      str_of(result.residuals) + ", y_hat=" + str_of(result.y_hat) + ")");
    });
}

// The arrays are dropped before tp_free releases the memory that holds their pointers. The type is
// decref'd last because each heap-type instance owns a reference to its type. Py_XDECREF accepts a
// field that is null.
void fit_result_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto* result = reinterpret_cast<FitResultPy*>(self);
    Py_XDECREF(result->residuals);
    Py_XDECREF(result->y_hat);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

ClassSpec GridTensorPy::class_spec() {
    return {
        "_kavcore.GridTensor",
        sizeof(GridTensorPy),
        &dealloc_wrapper<GridTensorPy>,
        {
            getter_def<GridTensorPy, get_scaling>("scaling"),
            getter_def<GridTensorPy, get_splits>("splits"),
            getter_def<GridTensorPy, get_intervals>("intervals"),
            getter_def<GridTensorPy, get_mean_factor>("mean_factor"),
            getter_def<GridTensorPy, get_mean_factor>("grid_values"),
            getter_def<GridTensorPy, get_backbone_values>("backbone_values"),
            getter_def<GridTensorPy, get_tilt_values>("tilt_values"),
            getter_def<GridTensorPy, get_lambda_plus>("lambda_plus"),
            getter_def<GridTensorPy, get_lambda_minus>("lambda_minus"),
        },
        {
            method_def<kGridTensorPredict, grid_tensor_predict>(),
            method_def<kGridTensorFit, grid_tensor_fit>(),
        },
    };
}

ClassSpec FitResultPy::class_spec() {
    return {
        "_kavcore.FitResult",
        sizeof(FitResultPy),
        &fit_result_dealloc,
        {
            getter_def<FitResultPy, get_residuals>("residuals"),
            getter_def<FitResultPy, get_y_hat>("y_hat"),
            getter_def<FitResultPy, get_err>("err"),
        },
        {},
        &fit_result_repr,
    };
}

// Both arrays are built before the instance, so a throw from either leaves no half-filled
// FitResult. release() hands their references over to the object, and fit_result_dealloc drops
// them later.
PyRef FitResultPy::create(const kav::grid_tensor::FitResult& result) {
    PyRef residuals = new_array(result.residuals);
    PyRef y_hat = new_array(result.y_hat);
    PyRef object = allocate_instance<FitResultPy>();
    auto* fields = reinterpret_cast<FitResultPy*>(object.get());
    fields->residuals = residuals.release();
    fields->y_hat = y_hat.release();
    fields->error = result.error;
    return object;
}

}  // namespace kav::python
