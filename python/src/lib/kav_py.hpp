#pragma once
// Python classes StagePredictor (one boosting stage) and KAV (the boosted model).
#include "boosting/kav.hpp"
#include "py_class.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::python {

struct StagePredictorPy {
    PyObject_HEAD kav::stage_predictor::StagePredictor value;

    using Core = kav::stage_predictor::StagePredictor;
    static ClassSpec class_spec();
};

struct KAVPy {
    PyObject_HEAD kav::boosting::KAV value;

    using Core = kav::boosting::KAV;
    static ClassSpec class_spec();
};

}  // namespace kav::python
