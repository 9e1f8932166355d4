// Module initialisation of kav._training, and the scalings of a model's stage weights and
// feature values.
#include <cstdint>
#include <span>
#include <vector>

#include "binding.hpp"
#include "boosting/kav.hpp"
#include "common/views.hpp"
#include "errors.hpp"
#include "model_bytes.hpp"
#include "module_init.hpp"
#include "py_class.hpp"
#include "training_py.hpp"

namespace kav::python {
namespace {

// Receiver::Instance makes the text signature begin with $self, which introspection drops for a
// module function. qualified_call_name gives "_training.scale_stage_weights()" as the prefix of
// binding errors.
const MethodSpec kScaleStageWeights{
    "_training",
    "scale_stage_weights",
    Receiver::Instance,
    {param::bytes("model"), param::i64("exponent")},
    "The model file `model` with every stage's weights multiplied by 2**exponent: the model\n"
    "then predicts exactly 2**exponent times what it did (the estimator's target scaling).\n"
    "The model is decoded as KAV.load decodes it and encoded again, in its own format\n"
    "version; an absent positive weight (read as 1.0) becomes present, an absent negative\n"
    "weight (read as 0.0) stays absent. A weight that would overflow is a ValueError."};

// The model file of argument `model`, decoded as KAV.load decodes it, changed by
// `change` and encoded again.
template <class Change>
PyRef changed_model(const Arguments& args, Change&& change) {
    // The binder has already copied the bytes argument out of the Python object (Kind::Bytes), and
    // the span only views that copy for decoding.
    boosting::KAV model = decoded_model(std::span(args.get<std::vector<std::uint8_t>>("model")));
    change(model);
    // The change works on the decoded copy, so the caller's bytes object is left as it was and a
    // new bytes object is returned.
    return py_bytes(encoded_model(model));
}

PyRef scale_stage_weights(PyObject*, const Arguments& args) {
    return changed_model(args, [&](boosting::KAV& model) {
        // The exponent is signed: a negative one scales every weight down, e.g. -1 halves them.
        boosting::scale_stage_weights(model, args.get<std::int64_t>("exponent"));
    });
}

const MethodSpec kScaleFeatureValues{
    "_training",
    "scale_feature_values",
    Receiver::Instance,
    {param::bytes("model"), param::vector("factors")},
    "The model file `model` with the split values and interval bounds of feature f in every\n"
    "grid multiplied by factors[f], a power of two: a model fitted on x with each column f\n"
    "divided by factors[f] then takes x itself and predicts exactly as it did on the scaled\n"
    "x (the estimator's feature scaling). The model is decoded as KAV.load decodes it and\n"
    "encoded again, in its own format version. A factor count other than the model's\n"
    "features, or a factor that is no power of two, is a ValueError."};

PyRef scale_feature_values(PyObject*, const Arguments& args) {
    return changed_model(args, [&](boosting::KAV& model) {
        // to_vector copies the factors out of the array view, so the scaling gets its own vector.
        boosting::scale_feature_values(model, args.get<VectorView>("factors").to_vector());
    });
}

// The five null fields are m_methods, m_slots, m_traverse, m_clear and m_free. The functions are
// added by fill_module instead of m_methods.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_training",
    "A boosted fit driven epoch by epoch, and the tree fits of its workers.",
    0,  // see kav._kavcore: another interpreter's import is refused
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Pairs the definition with the module's dotted name for module_once, which PyInit__training hands
// fill_module.
ModuleOnce g_module{&g_module_def, "kav._training"};

void fill_module(PyObject* module) {
    adopt_core_internal_error_type();
    add_object(module, "TrainingRun", reinterpret_cast<PyObject*>(class_object<TrainingRunPy>()));
    add_object(module, "StageTasks", reinterpret_cast<PyObject*>(class_object<StageTasksPy>()));
    add_object(module, "TreeData", reinterpret_cast<PyObject*>(class_object<TreeDataPy>()));
    // The table is static because CPython keeps pointers into the PyMethodDef entries of the
    // functions it creates. The all-null entry ends the table.
    static PyMethodDef functions[] = {
        method_def<kScaleStageWeights, scale_stage_weights>(),
        method_def<kScaleFeatureValues, scale_feature_values>(),
        {nullptr, nullptr, 0, nullptr},
    };
    // A negative status from PyModule_AddFunctions becomes a thrown error, and the set exception
    // stays pending for the import.
    check_status(PyModule_AddFunctions(module, functions));
}

}  // namespace
}  // namespace kav::python

// CPython finds the entry point as "PyInit_" plus the module name "_training", hence the double
// underscore.
PyMODINIT_FUNC PyInit__training() {
    return kav::python::guard(
        [] { return kav::python::module_once(kav::python::g_module, kav::python::fill_module); });
}
