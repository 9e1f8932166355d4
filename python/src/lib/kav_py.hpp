#pragma once
// Python classes StagePredictor (one boosting stage) and KAV (the boosted model). They are
// registered with the module already; their wrappers are bound to the tables in
// method_tables.hpp (kStagePredictorPredict, kKavFit, kKavLoad, ...) and added to the method
// lists of class_spec() as the core behind them lands, together with the owned core value
// (a `value` member and `using Core`, as GridTensorPy has, so that wrap<>() serves them).
#include "py_class.hpp"

namespace kav::python {

struct StagePredictorPy {
    PyObject_HEAD

    static ClassSpec class_spec();
};

struct KAVPy {
    PyObject_HEAD

    static ClassSpec class_spec();
};

}  // namespace kav::python
