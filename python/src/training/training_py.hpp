#pragma once
// Python classes of kav._training: TrainingRun (a boosted fit driven epoch by epoch, whose
// trees may be fitted elsewhere), StageTasks (what the trees of one epoch need) and TreeData
// (x as a worker holds it, and the tree fit it runs).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "boosting/fitter.hpp"
#include "common/console.hpp"
#include "distributed/remote_trees.hpp"
#include "py_class.hpp"
#include "py_object.hpp"

namespace kav::python {

struct TrainingState {
    std::vector<double> x_values;  // the run's own copies of x (row-major) and y
    std::vector<double> y_values;
    std::vector<double> held_out_values;  // the held-out rows' copy (row-major), or empty
    PyRef kept_x;                         // x read in place (copy=False), or null
    PyRef kept_held_out;                  // the held-out rows read in place, or null
    // The rows of x fitted on and held out when given by index (views of x read them).
    std::optional<std::vector<std::uint64_t>> rows;
    std::optional<std::vector<std::uint64_t>> held_out_rows;
    std::unique_ptr<boosting::BoostingRun> run;  // null once finished
    std::uint64_t epochs_done = 0;               // kept when the run is finished
    std::optional<std::int64_t> run_id;          // its row in the run database, if it has one
    std::size_t n_outputs = 1;                   // raw scores per row
    bool busy = false;                           // run() or finish() is in progress
    bool in_callback = false;                    // run() waits for one of its Python callbacks
    PyRef console;                               // receives the console lines, or null
    console::LineRoute lines;                    // the lines waiting for `console`
};

struct TrainingRunPy {
    PyObject_HEAD std::unique_ptr<TrainingState> value;

    using Core = std::unique_ptr<TrainingState>;
    static ClassSpec class_spec();
};

struct StageTasksPy {
    PyObject_HEAD
        // Made with the object; every read of an attribute returns the same object.
        PyObject* epoch;
    PyObject* seeds;
    PyObject* residual;
    PyObject* weights;
    PyObject* n_outputs;
    PyObject* tree_params;

    static ClassSpec class_spec();
};

struct TreeDataPy {
    PyObject_HEAD std::shared_ptr<const distributed::TreeData> value;

    using Core = std::shared_ptr<const distributed::TreeData>;
    static ClassSpec class_spec();
};

}  // namespace kav::python
