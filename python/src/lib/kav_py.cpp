#include "kav_py.hpp"

namespace kav::python {
namespace {

void dealloc_plain(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

ClassSpec StagePredictorPy::class_spec() {
    return {"_kavcore.StagePredictor", sizeof(StagePredictorPy), &dealloc_plain, {}, {}};
}

ClassSpec KAVPy::class_spec() {
    return {"_kavcore.KAV", sizeof(KAVPy), &dealloc_plain, {}, {}};
}

}  // namespace kav::python
