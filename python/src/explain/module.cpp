// kav._explain: exact Shapley values of a KAV model (interpretation/shapley), for kav.shapley,
// and where its grids send missing values, for kav.plot, and the feature importance over
// weighted rows, for the estimator's weighted fits.
//
// The model arrives in its model file's encoding (the bytes of kav._model_bytes), as this
// module cannot read the objects of kav._kavcore; decoding it costs a small fraction of any
// explanation. Long explanations run without the interpreter lock and stop on Ctrl-C.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "boosting/kav.hpp"
#include "errors.hpp"
#include "interpretation/importance.hpp"
#include "interpretation/shapley.hpp"
#include "model_bytes.hpp"
#include "module_init.hpp"
#include "numpy_api.hpp"
#include "released.hpp"

namespace kav::python {
namespace {

// Every spec below gives a Python function's name, parameters and docstring, and fill_module turns
// each into a registered entry with method_def. Each function takes the model as bytes, so each
// call decodes the model again.
const MethodSpec kFactorMeans{
    "_explain",
    "factor_means",
    Receiver::Instance,
    {param::bytes("model"), param::matrix("background"), param::opt_vector("sample_weight")},
    "The mean factor of every stage part and feature over the background rows: a\n"
    "(2 * n_stages, n_features) array, row 2e the positive part of stage e, row 2e + 1 its\n"
    "negative part. All that the marginal background of these rows needs. With\n"
    "sample_weight (one weight per row, as a weighted fit's), the rows count by weight."};

// The factor_means argument is the matrix that factor_means returns for the same model, so callers
// compute it once and pass it both here and to marginal_values.
const MethodSpec kMarginalExpectedValue{
    "_explain",
    "marginal_expected_value",
    Receiver::Instance,
    {param::bytes("model"), param::matrix("factor_means")},
    "The base value of the marginal background: the sum over the stage parts of the\n"
    "effective lambda times the product of the part's factor means."};

const MethodSpec kJointExpectedValue{
    "_explain",
    "joint_expected_value",
    Receiver::Instance,
    {param::bytes("model"), param::matrix("background")},
    "The base value of the joint background of these rows: the mean prediction over them."};

// factor_means must have the shape that factor_means returns for this model: two rows per stage,
// one column per feature of x.
const MethodSpec kMarginalValues{
    "_explain",
    "marginal_values",
    Receiver::Instance,
    {param::bytes("model"), param::matrix("x"), param::matrix("factor_means"),
     param::boolean("interactions", false, "False")},
    "The Shapley values (n, n_features) of every row of x against the product of the\n"
    "features' marginal distributions given by their factor means; with interactions, the\n"
    "interaction values (n, n_features, n_features)."};

// The cost grows with the number of background rows as well as the rows of x, because each row of
// x is played against each background row.
const MethodSpec kJointValues{
    "_explain",
    "joint_values",
    Receiver::Instance,
    {param::bytes("model"), param::matrix("x"), param::matrix("background"),
     param::boolean("interactions", false, "False")},
    "The Shapley values (n, n_features) of every row of x against the background rows, each\n"
    "kept whole; with interactions, the interaction values (n, n_features, n_features)."};

const MethodSpec kMissingIntervals{
    "_explain",
    "missing_intervals",
    Receiver::Instance,
    {param::bytes("model")},
    "Per stage, the interval of its combined grid that a missing value (NaN) of each feature\n"
    "goes to: a list of lists of interval indices; None for a model fitted on data without\n"
    "missing values, which sends NaN to interval 0 of every feature."};

const MethodSpec kCategoryOrders{
    "_explain",
    "category_orders",
    Receiver::Instance,
    {param::bytes("model")},
    "Per stage, the order of every feature's categories that its combined grid cuts: a list per\n"
    "feature of category codes (empty for a numeric feature), whose positions are the values\n"
    "of the grid's splits of the feature; None for a model without categorical features."};

// sample_weight is required here, unlike in factor_means.
const MethodSpec kWeightedFeatureImportance{
    "_explain",
    "weighted_feature_importance",
    Receiver::Instance,
    {param::bytes("model"), param::matrix("x"), param::vector("sample_weight")},
    "KAV.compute_combined_feature_importance(x)[0] with the rows of x weighted by\n"
    "sample_weight (one weight per row): the variances over the rows and the stages' mean\n"
    "squared outputs are weighted ones, as a weighted fit weighs its rows."};

// The model of the bytes, read as KAV.load reads a file.
boosting::KAV decoded(const Arguments& args) {
    // The Bytes conversion has already copied the Python bytes into a std::vector held by the
    // Arguments, so the span stays valid for the whole call.
    return decoded_model(std::span(args.get<std::vector<std::uint8_t>>("model")));
}

// Runs an explanation of `games` product games of p players (each O(p^2), or O(p^3) with
// interactions) without the interpreter lock and interruptibly when it is long enough to matter.
template <class Work>
std::vector<double> run(double games, std::size_t p, bool interactions, Work&& work) {
    // Below this estimated amount of work the explanation runs directly with the interpreter lock
    // held. At or above it, the work goes to without_gil. Example: 1 row, 2 stages and 10 features
    // give 4 games × 11² = 484, which runs in place. 100 rows and 10 stages give 2000 × 121 =
    // 242000, which is released.
    constexpr double kWorthReleasing = 16384.0;
    // Counting one more than the feature count keeps the estimate above zero when p is 0.
    const double players = static_cast<double>(p) + 1.0;
    // The estimate is computed in double so that the product of sizes cannot wrap around.
    // Interactions multiply by one more factor of players, matching their O(p^3) cost.
    const double amount = games * players * players * (interactions ? players : 1.0);
    if (amount < kWorthReleasing) return work();
    return without_gil(Interruptible::Yes, work);
}

// values holds the results flat and row-major. Its length must be n*p, or n*p*p with interactions,
// for the data to fill the requested shape.
PyRef values_array(const std::vector<double>& values, std::size_t n, std::size_t p,
                   bool interactions) {
    if (interactions) return new_array({n, p, p}, values.data());
    return new_array({n, p}, values.data());
}

PyRef factor_means(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    const MatrixView& background = args.get<MatrixView>("background");
    const auto& sample_weight = args.get<std::optional<VectorView>>("sample_weight");
    // A missing sample_weight is passed on as an empty vector.
    const std::vector<double> weights =
        sample_weight ? sample_weight->to_vector() : std::vector<double>{};
    const std::vector<double> means =
        interpretation::compute_factor_means(model, background, weights);
    // Two rows per stage, one for each of its parts. Example: 3 stages and 5 feature columns give
    // a (6, 5) array, so means must hold 30 values.
    return new_array({2 * model.stage_predictors.size(), background.cols()}, means.data());
}

PyRef marginal_expected_value(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    return py_float(
        interpretation::marginal_expected_value(model, args.get<MatrixView>("factor_means")));
}

PyRef joint_expected_value(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    return py_float(
        interpretation::joint_expected_value(model, args.get<MatrixView>("background")));
}

PyRef marginal_values(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    const MatrixView& x = args.get<MatrixView>("x");
    const MatrixView& means = args.get<MatrixView>("factor_means");
    const bool interactions = args.get<bool>("interactions");
    // There is one game per stage part per row. Example: 50 rows and 4 stages give 2 × 50 × 4 =
    // 400 games.
    const double games =
        2.0 * static_cast<double>(x.rows()) * static_cast<double>(model.stage_predictors.size());
    // The lambda captures by reference and reads only the decoded model and the array views, so it
    // can run with the lock released.
    const std::vector<double> values = run(games, x.cols(), interactions, [&] {
        return interpretation::compute_marginal_shapley_values(model, x, means, interactions);
    });
    return values_array(values, x.rows(), x.cols(), interactions);
}

PyRef joint_values(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    const MatrixView& x = args.get<MatrixView>("x");
    const MatrixView& background = args.get<MatrixView>("background");
    const bool interactions = args.get<bool>("interactions");
    // Joint games also multiply by the background rows. Example: 10 rows, 100 background rows and
    // 4 stages give 8000 games.
    const double games = 2.0 * static_cast<double>(x.rows()) *
                         static_cast<double>(background.rows()) *
                         static_cast<double>(model.stage_predictors.size());
    const std::vector<double> values = run(games, x.cols(), interactions, [&] {
        return interpretation::compute_joint_shapley_values(model, x, background, interactions);
    });
    return values_array(values, x.rows(), x.cols(), interactions);
}

PyRef missing_intervals(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    // When the model learnt no missing values, the answer is None rather than a list of zeros.
    if (!model.learnt_missing()) return PyRef::borrow(Py_None);
    std::vector<PyRef> stages;
    stages.reserve(model.stage_predictors.size());
    for (const auto& stage : model.stage_predictors)
        stages.push_back(py_uint_list(stage.primary_grid_tensor.missing_intervals));
    return py_list(std::move(stages));
}

PyRef category_orders(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    const auto& stages = model.stage_predictors;
    // The first stage decides for all of them: an empty model, or empty category orders in stage
    // 0, gives None.
    if (stages.empty() || stages.front().primary_grid_tensor.category_orders.empty())
        return PyRef::borrow(Py_None);
    std::vector<PyRef> out;
    out.reserve(stages.size());
    for (const auto& stage : stages) {
        std::vector<PyRef> features;
        for (const auto& order : stage.primary_grid_tensor.category_orders)
            features.push_back(py_uint_list(order));
        out.push_back(py_list(std::move(features)));
    }
    return py_list(std::move(out));
}

PyRef weighted_feature_importance(PyObject*, const Arguments& args) {
    const boosting::KAV model = decoded(args);
    const MatrixView& x = args.get<MatrixView>("x");
    const std::vector<double> weights = args.get<VectorView>("sample_weight").to_vector();
    // The work estimate is rows × features × stages. without_gil_if_large chooses from it whether
    // to release the lock.
    const double amount = static_cast<double>(x.rows()) * static_cast<double>(x.cols()) *
                          static_cast<double>(model.stage_predictors.size());
    return new_array(without_gil_if_large(amount, [&] {
        // Only the combined part of the importance result is returned, as a new array.
        return interpretation::compute_combined_feature_importance(model, x, 1.0, weights).combined;
    }));
}

// No methods are listed here; fill_module adds them once the module object exists.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_explain",
    "Exact Shapley values of a KAV model's predictions.",
    0,  // see kav._kavcore: another interpreter's import is refused
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// PyInit__explain passes this and fill_module to module_once.
ModuleOnce g_module{&g_module_def, "kav._explain"};

void fill_module(PyObject* module) {
    // This imports kav._kavcore and takes its InternalError class, so both modules raise the same
    // class. If that import fails, importing this module fails too.
    adopt_core_internal_error_type();
    // The table is static because the function objects that PyModule_AddFunctions creates keep
    // pointers into it. The all-null entry ends the table.
    static PyMethodDef functions[] = {
        method_def<kFactorMeans, factor_means>(),
        method_def<kMarginalExpectedValue, marginal_expected_value>(),
        method_def<kJointExpectedValue, joint_expected_value>(),
        method_def<kMarginalValues, marginal_values>(),
        method_def<kJointValues, joint_values>(),
        method_def<kMissingIntervals, missing_intervals>(),
        method_def<kCategoryOrders, category_orders>(),
        method_def<kWeightedFeatureImportance, weighted_feature_importance>(),
        {nullptr, nullptr, 0, nullptr},
    };
    // A negative status becomes a thrown PythonError, which guard in PyInit__explain reports as
    // the import's exception.
    check_status(PyModule_AddFunctions(module, functions));
}

}  // namespace
}  // namespace kav::python

PyMODINIT_FUNC PyInit__explain() {
    // guard turns any thrown failure into a set Python exception and a null return, so no C++
    // exception escapes into the interpreter.
    return kav::python::guard(
        [] { return kav::python::module_once(kav::python::g_module, kav::python::fill_module); });
}
