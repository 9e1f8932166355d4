/*
 * Implements the Python types KAV and StagePredictor. KAV.fit turns its arguments into boosted
 * parameters, trains without the interpreter lock under a FitLock, and returns (KAV, FitResult).
 * save and load move a model through model_file with the lock released. predict and the
 * interpretation methods from interpretation.cpp evaluate an existing model. Getters build new
 * wrapper objects from the stages and grid tensors on each read. class_spec ties each body to its
 * Python name and its table in method_tables.hpp.
 */
#include "kav_py.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "boosting/fitter.hpp"
#include "boosting/params.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "convert.hpp"
#include "fit_params.hpp"
#include "grid_tensor_py.hpp"
#include "interpretation.hpp"
#include "layout.hpp"
#include "method_tables.hpp"
#include "model_bytes.hpp"
#include "model_file/file_io.hpp"
#include "numpy_api.hpp"
#include "released.hpp"

namespace kav::python {
namespace {

using kav::boosting::KAV;
using kav::stage_predictor::StagePredictor;

const KAV& model_of(PyObject* self) { return reinterpret_cast<KAVPy*>(self)->value; }

// An absent value maps to None and a present one to a Python float; used for the two stage
// scalings.
PyRef optional_float(const std::optional<double>& value) {
    return value ? py_float(*value) : PyRef::borrow(Py_None);
}

// ---- KAV.fit --------------------------------------------------------------------------------

PyRef kav_fit(PyObject*, const Arguments& args) {
    const MatrixView& x_in = args.get<MatrixView>("x");
    const VectorView& y_in = args.get<VectorView>("y");
    const boosting::KAVBoostedParams params = boosted_params(args);
    // Data and parameters are checked by fit_boosted before any work.
    const FitLock::Mode mode =
        params.visualdb_path ? FitLock::Mode::Exclusive : FitLock::Mode::Shared;
    // x and y are made row-major and contiguous only inside the released section, so a copy does
    // not hold the interpreter lock.
    auto [model, result] = without_gil(Interruptible::Yes, [&] {
        const FitLock lock(mode);
        const RowMajorMatrix x(x_in);
        const ContiguousVector y(y_in);
        return boosting::fit_boosted(x.view(), y.view(), params);
    });
    std::vector<PyRef> pair;
    // The objects are built in tuple order. If the second throws, the first is already owned by
    // the vector, which drops it.
    pair.push_back(wrap<KAVPy>(std::move(model)));
    pair.push_back(FitResultPy::create(result));
    return py_tuple(std::move(pair));
}

// ---- KAV methods ----------------------------------------------------------------------------

// Every stage evaluates its primary grid tensor on all columns of x: a different count is a
// caller's mistake (too few columns would silently leave features out).
void check_model_features(const std::vector<StagePredictor>& stages, const MatrixView& x) {
    // Every stage is checked, not just the first, so a stage of another width is caught as well.
    // The first mismatch throws.
    for (const StagePredictor& stage : stages)
        check_feature_count(x, stage.primary_grid_tensor.splits.size(), "the model");
}

// Inner-loop steps of a prediction, to decide whether releasing the interpreter is worth it.
double prediction_work(std::size_t n_stages, const MatrixView& x) {
    // For example, 1000 rows of 9 features over 20 stages give 1000·10·20 = 200000.
    return static_cast<double>(x.rows()) * static_cast<double>(x.cols() + 1) *
           static_cast<double>(n_stages);
}

PyRef kav_predict(PyObject* self, const Arguments& args) {
    const KAV& model = model_of(self);
    const MatrixView& x = args.get<MatrixView>("x");
    // Checked while the lock is held, so the ValueError is raised before anything is released.
    check_model_features(model.stage_predictors, x);
    return new_array(without_gil_if_large(prediction_work(model.stage_predictors.size(), x),
                                          [&] { return model.predict(x); }));
}

PyRef kav_save(PyObject* self, const Arguments& args) {
    const KAV& model = model_of(self);
    const std::string& path = checked_path(args.get<std::string>("path"), "path");
    // Encoding and writing both run without the lock and cannot be interrupted. The lambda returns
    // 0 only because without_gil needs a value.
    without_gil(Interruptible::No, [&] {
        model_file::write_file(path, encoded_model(model));
        return 0;
    });
    return PyRef::borrow(Py_None);
}

// Interruptible: a large file takes a while to read.
PyRef kav_load(PyObject*, const Arguments& args) {
    const std::string& path = checked_path(args.get<std::string>("path"), "path");
    // The file is opened and decoded in the released section. InputFile goes out of scope when the
    // lambda returns, before the model is wrapped.
    return wrap<KAVPy>(without_gil(Interruptible::Yes, [&] {
        model_file::InputFile file(path);
        return decoded_model(file);
    }));
}

// Each read makes a new list of new StagePredictor objects, one per stage, in stage order.
PyRef get_stage_predictors(const KAVPy& self) {
    std::vector<PyRef> stages;
    stages.reserve(self.value.stage_predictors.size());
    for (const StagePredictor& stage : self.value.stage_predictors)
        stages.push_back(wrap<StagePredictorPy>(stage));
    return py_list(std::move(stages));
}

// ---- StagePredictor -------------------------------------------------------------------------

PyRef stage_predict(PyObject* self, const Arguments& args) {
    const StagePredictor& stage = reinterpret_cast<StagePredictorPy*>(self)->value;
    const MatrixView& x = args.get<MatrixView>("x");
    check_feature_count(x, stage.primary_grid_tensor.splits.size(), "the stage");
    // A single stage counts as one stage in the work estimate.
    return new_array(without_gil_if_large(prediction_work(1, x), [&] { return stage.predict(x); }));
}

// Each read makes a new list with one GridTensor object per entry of grid_tensors.
PyRef get_grid_tensors(const StagePredictorPy& self) {
    std::vector<PyRef> grids;
    grids.reserve(self.value.grid_tensors.size());
    for (const auto& grid : self.value.grid_tensors) grids.push_back(wrap<GridTensorPy>(grid));
    return py_list(std::move(grids));
}

// Exposed as 'combined_grid_tensor'. Its splits give the feature count that predict checks.
PyRef get_combined_grid_tensor(const StagePredictorPy& self) {
    return wrap<GridTensorPy>(self.value.primary_grid_tensor);
}

// An absent candidate list reads as an empty list, so Python sees no difference between absent and
// empty.
PyRef get_candidate_indices(const StagePredictorPy& self) {
    return py_uint_list(self.value.candidate_indices.value_or(std::vector<std::uint64_t>{}));
}

PyRef get_scaling_plus(const StagePredictorPy& self) {
    return optional_float(self.value.scaling_plus);
}

PyRef get_scaling_minus(const StagePredictorPy& self) {
    return optional_float(self.value.scaling_minus);
}

}  // namespace

ClassSpec StagePredictorPy::class_spec() {
    return {
        "_kavcore.StagePredictor",
        sizeof(StagePredictorPy),
        &dealloc_wrapper<StagePredictorPy>,
        {
            getter_def<StagePredictorPy, get_grid_tensors>("grid_tensors"),
            getter_def<StagePredictorPy, get_combined_grid_tensor>("combined_grid_tensor"),
            getter_def<StagePredictorPy, get_candidate_indices>("candidate_indices"),
            getter_def<StagePredictorPy, get_scaling_plus>("scaling_plus"),
            getter_def<StagePredictorPy, get_scaling_minus>("scaling_minus"),
        },
        {method_def<kStagePredictorPredict, stage_predict>()},
    };
}

// fit and load are called on the class (Receiver::Class in their tables) and the rest on
// instances. The six interpretation bodies come from interpretation.cpp.
ClassSpec KAVPy::class_spec() {
    return {
        "_kavcore.KAV",
        sizeof(KAVPy),
        &dealloc_wrapper<KAVPy>,
        {getter_def<KAVPy, get_stage_predictors>("stage_predictors")},
        {
            method_def<kKavFit, kav_fit>(),
            method_def<kKavLoad, kav_load>(),
            method_def<kKavSave, kav_save>(),
            method_def<kKavPredict, kav_predict>(),
            method_def<kKavPerStageFeatureImportance, kav_compute_per_stage_feature_importance>(),
            method_def<kKavAggregatedFeatureImportance,
                       kav_compute_aggregated_feature_importance>(),
            method_def<kKavCombinedFeatureImportance, kav_compute_combined_feature_importance>(),
            method_def<kKavPartialDependenceFunction, kav_compute_partial_dependence_function>(),
            method_def<kKavFirstOrderPartialDependenceFunctions,
                       kav_compute_first_order_partial_dependence_functions>(),
            method_def<kKavIceCurves, kav_compute_ice_curves>(),
        },
    };
}

}  // namespace kav::python
