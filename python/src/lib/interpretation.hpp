#pragma once
// The interpretation methods of KAV: feature importances, partial-dependence functions and
// ICE curves. The algorithms live in the core (interpretation/); these bodies convert the
// arguments, run the core without the interpreter lock when the work is large, and convert the
// results.
#include "binding.hpp"

namespace kav::python {

PyRef kav_compute_per_stage_feature_importance(PyObject* self, const Arguments& args);
PyRef kav_compute_aggregated_feature_importance(PyObject* self, const Arguments& args);
PyRef kav_compute_combined_feature_importance(PyObject* self, const Arguments& args);
PyRef kav_compute_partial_dependence_function(PyObject* self, const Arguments& args);
PyRef kav_compute_first_order_partial_dependence_functions(PyObject* self, const Arguments& args);
PyRef kav_compute_ice_curves(PyObject* self, const Arguments& args);

}  // namespace kav::python
