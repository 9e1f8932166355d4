/*
 * Python bindings of a boosted fit driven step by step. TrainingRun owns a TrainingState whose
 * BoostingRun is built by the constructor, trained by run(), read by the prediction and model
 * methods and used up by finish(); after that, only getters that fall back to values the state
 * copied still answer. Native work runs without the interpreter lock, inside a FitLock and a
 * console route. run()'s Python callbacks leave that native section, take the lock back and throw
 * CallbackRaised through the core so that run() can raise the stashed exception. StageTasks
 * carries one epoch's tree tasks to an executor, and TreeData holds a worker's x to fit those
 * trees into byte reports.
 */
#include "training_py.hpp"

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "boosting/sample_weights.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "convert.hpp"
#include "fit_params.hpp"
#include "interpretation/binned_rows.hpp"
#include "interpretation/importance.hpp"
#include "interpretation/shapley.hpp"
#include "layout.hpp"
#include "method_tables.hpp"
#include "model_bytes.hpp"
#include "numpy_api.hpp"
#include "released.hpp"

namespace kav::python {
namespace {

// ---- Parameter tables -----------------------------------------------------------------------

// KAV.fit's parameters, where the run's console lines go, the fitting engine (max_bins=None
// fits exactly, an integer in [2, 255] on x quantised into at most that many bins per feature),
// the rows' weights and the loss.
std::vector<Param> training_run_params() {
    // KAV.fit's table comes first, with its order and defaults. Every parameter appended here has
    // a default, which keeps validate's rule that no required parameter follows a defaulted one.
    std::vector<Param> params = kKavFit.params;
    params.push_back(param::opt_callable("console"));
    // No bin count by default: the exact engine, shown as None in the signature.
    params.push_back(param::opt_bins("max_bins", std::nullopt, "None"));
    params.push_back(param::opt_vector("sample_weight"));
    params.push_back(param::opt_matrix("held_out"));
    params.push_back(param::opt_object("subsample"));
    params.push_back(param::str("loss", "squared_error", "\"squared_error\""));
    params.push_back(param::u64("n_classes", 2, "2"));
    params.push_back(param::boolean("copy", true, "True"));
    params.push_back(param::u64_sequence("categorical_features", "()"));
    params.push_back(param::opt_object("rows"));
    params.push_back(param::opt_object("held_out_rows"));
    return params;
}

// Built during static initialisation by calling training_run_params(); TrainingRunPy::class_spec
// validates it.
const MethodSpec kTrainingRunNew{
    "TrainingRun", "TrainingRun", Receiver::Constructor, training_run_params(),
    "A boosted fit driven epoch by epoch, with the data and parameters of KAV.fit.\n"
    "\n"
    "max_bins=None fits with the exact engine, as KAV.fit does; an integer in [2, 255] fits\n"
    "on x quantised once into at most that many bins per feature (cuts between bins only).\n"
    "\n"
    "sample_weight, one finite weight >= 0 per row (not all zero), weighs the rows in every\n"
    "statistic of the fit (interval sums, error reductions, starting scales, stage weights,\n"
    "training error, bin quantiles). Rows of weight 0 take no part at all: they are dropped,\n"
    "and training_result() and finish() give the rows of positive weight only. The weights are\n"
    "relative (scaled to mean 1), and equal weights fit the unweighted model bit for bit.\n"
    "\n"
    "subsample (binned engine) draws the rows each tree fits, uniformly from the tree's\n"
    "seed: a share of x's rows in (0, 1] (a float), a number of them (an int), or \"auto\"\n"
    "(least squares: five eighths of the first 20 000 rows and 15 % of those beyond; log_loss:\n"
    "every row up to 20 000 rows and a quarter of those beyond). The stage's aggregation,\n"
    "its weights and the training error take every row. None (or 1.0) fits every tree on\n"
    "every row; the exact engine (max_bins=None) fits every row, \"auto\" included.\n"
    "\n"
    "held_out, rows with x's columns, are rows to score the model on after every epoch\n"
    "(early stopping's): held_out_prediction() gives the prediction of the model as it\n"
    "stands for them. Every stage's parts on them are kept as the stage is added, so that\n"
    "no stage is evaluated again.\n"
    "\n"
    "loss='squared_error' fits y by least squares, as KAV.fit does. loss='log_loss' fits a\n"
    "classifier of n_classes classes, y holding the class of every row (0 .. n_classes - 1):\n"
    "the model is the raw score of each class (one for two classes: the log-odds of class 1;\n"
    "one per class beyond, whose softmax gives the probabilities), each an ordinary sequence\n"
    "of stages. Every epoch takes a Newton step: the trees fit the working response with\n"
    "second-order weights, and the stage weights are fitted by a few Newton iterations of the\n"
    "penalised log-likelihood. training_error is then the mean log-loss.\n"
    "\n"
    "categorical_features, ascending column indices of x (binned fits only), are fitted as\n"
    "categories: their values are category codes, the integers 0 to max_bins - 2, or NaN. An\n"
    "interval of such a feature is a run of categories adjacent in an order chosen anew for\n"
    "every epoch and raw score, by the categories' mean of what the trees fit (the residual,\n"
    "or a classifier's working response; weighted, and smoothed toward the mean over all\n"
    "rows), which the model keeps with the stage. A code unseen in training, and anything\n"
    "that is no code, goes where missing values go.\n"
    "\n"
    "rows, indices into x (a sequence of ints, each below x's row count), fits on those rows\n"
    "of x in that order, as on x[rows]: y and sample_weight then have one entry per index,\n"
    "and everything the run reports of its rows is of those. held_out_rows, indices into x\n"
    "as well, gives the held-out rows as held_out=x[held_out_rows] would (not with held_out).\n"
    "\n"
    "The data are copied and checked, the hyper-parameters logged and the run database\n"
    "opened now; run() trains, finish() hands over the model. copy=False keeps x and\n"
    "held_out where they lie instead (not when rows of weight 0 are dropped): they must not\n"
    "change while the run lives. Rows given by index are then read from x where they lie,\n"
    "without a copy of them.\n"
    "\n"
    "console(text), when given, receives the run's console lines (text is one or more whole\n"
    "lines, each ending in a newline) instead of standard output: those of its own thread,\n"
    "of the worker threads fitting its trees and of trees fitted elsewhere. It is called on\n"
    "the thread that calls the run's methods, with what was logged so far: before each call\n"
    "of executor or after_epoch, after each epoch, and before the constructor, run() or\n"
    "finish() returns or raises. An exception from it propagates as one from after_epoch does."};

const MethodSpec kTrainingRunRun{
    "TrainingRun",
    "run",
    Receiver::Instance,
    {param::opt_callable("executor"), param::opt_callable("after_epoch")},
    "Trains the remaining epochs.\n"
    "\n"
    "executor(tasks) fits the trees of each epoch and returns their reports (bytes from\n"
    "TreeData.fit_tree, in tree order; see StageTasks); None fits them on this process's\n"
    "threads.\n"
    "after_epoch(run) is called after each epoch; a true result stops the training there,\n"
    "and run() may be called again to go on. An exception from either propagates unchanged;\n"
    "after one from the executor the run cannot go on."};

const MethodSpec kTrainingRunPredict{
    "TrainingRun",
    "predict",
    Receiver::Instance,
    {param::matrix("x")},
    "The prediction of the model as it stands: (n,), or (n, n_outputs) raw scores."};

const MethodSpec kTrainingRunHeldOutPrediction{
    "TrainingRun",
    "held_out_prediction",
    Receiver::Instance,
    {},
    "The prediction of the model as it stands for the held_out rows, exactly as predict()\n"
    "gives it."};

const MethodSpec kTrainingRunModelBytes{
    "TrainingRun",
    "model_bytes",
    Receiver::Instance,
    {param::opt_u64("epochs")},
    "The model as it stands (every epoch so far, with the latest stage weights) in the\n"
    "model file's encoding; with epochs, the model as it stood after that many epochs (its\n"
    "stages with the weights of that epoch), e.g. the one early stopping keeps. Of the first\n"
    "raw score when there are several."};

const MethodSpec kTrainingRunOutputModels{
    "TrainingRun",
    "output_models",
    Receiver::Instance,
    {param::opt_u64("epochs")},
    "The model of every raw score, as model_bytes(epochs) gives the first one."};

const MethodSpec kTrainingRunTrainingResult{
    "TrainingRun",
    "training_result",
    Receiver::Instance,
    {},
    "The training rows as the model stands: (err, residuals, y_hat), what finish() would give.\n"
    "With loss='log_loss' err is the mean log-loss, y_hat the probability of class 1 (of\n"
    "every class, (n, n_outputs), beyond two classes) and residuals the row's class\n"
    "indicator minus it."};

const MethodSpec kTrainingRunTrainingRowsSummary{
    "TrainingRun",
    "training_rows_summary",
    Receiver::Instance,
    {param::opt_u64("epochs")},
    "What the rows the run fits on tell of the model of every raw score (of the model after\n"
    "epochs epochs, as output_models(epochs) gives it): a list of (importance, factor_means),\n"
    "one per raw score. importance is the combined feature importance of the model on the\n"
    "rows, KAV.compute_combined_feature_importance(rows)[0] (all zeros for a model without\n"
    "stages); factor_means is kav._explain.factor_means(model, rows), the marginal Shapley\n"
    "background of the rows. Both weigh the rows as the fit does (sample_weight; rows of\n"
    "weight 0 take no part). A binned run reads them from the rows' bins: the weight of every\n"
    "bin of every feature is summed once, and only the stages' mean squared outputs evaluate\n"
    "the rows, by their bins. The results agree with those from the rows' values up to the\n"
    "order of summation."};

const MethodSpec kTrainingRunFinish{
    "TrainingRun",
    "finish",
    Receiver::Instance,
    {},
    "Delivers the telemetry and ends the run: (model file bytes, err, residuals, y_hat). The\n"
    "model is the first raw score's; output_models(), called before, gives every one."};

const MethodSpec kTreeDataNew{
    "TreeData",
    "TreeData",
    Receiver::Constructor,
    {param::matrix("x"), param::opt_vector("sample_weight")},
    "x as a worker holds it for the trees of a fit: a copy, sorted once on first use.\n"
    "\n"
    "sample_weight must be the one the fit's TrainingRun was given (a tree refuses data with\n"
    "other weights); rows of weight 0 are dropped, as the run drops them."};

const MethodSpec kTreeDataFitTree{
    "TreeData",
    "fit_tree",
    Receiver::Instance,
    {param::vector("residual"), param::bytes("tree_params"), param::u64("tree"), param::u64("seed"),
     param::opt_vector("weights")},
    "Fits tree `tree` of a stage from its seed, and returns its report: the encoded tree\n"
    "and what its fit logged. The tree fits `residual`, its raw score's row of\n"
    "StageTasks.residual, with `weights`, the same row of StageTasks.weights when the tasks\n"
    "have weights (else None: the tree fits with the data's sample weights)."};

// An empty table: __reduce__ takes no arguments, and its docstring is the signature block alone.
const MethodSpec kTreeDataReduce{"TreeData", "__reduce__", Receiver::Instance, {}, ""};

// ---- Helpers --------------------------------------------------------------------------------

// The interpreter lock, taken back for a Python callback from work that released it.
class HeldGil {
  public:
    // PyGILState_Ensure works on a thread that lost the lock through PyEval_SaveThread, and
    // Release in the destructor returns it to its state before.
    HeldGil() : state_(PyGILState_Ensure()) {}
    ~HeldGil() { PyGILState_Release(state_); }
    HeldGil(const HeldGil&) = delete;
    HeldGil& operator=(const HeldGil&) = delete;

  private:
    PyGILState_STATE state_;
};

// The run's console lines, gathered while it works without the lock, go to its console callable
// here, with the lock held, on the thread that called the run.
void deliver_lines(TrainingState& state) {
    // Without a console callable the route was null, so the lines already went to stdout and none
    // are waiting here.
    if (!state.console) return;
    const std::string text = state.lines.take();
    // An empty text means the callable is not called at all.
    if (text.empty()) return;
    PyRef lines =
        checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    checked(PyObject_CallOneArg(state.console.get(), lines.get()));
}

// Where the run's native work logs: its route when it has a console callable, else stdout.
console::LineRoute* route_of(TrainingState& state) {
    return state.console ? &state.lines : nullptr;
}

// Runs `work` (lock held) and delivers the lines it logged, also when it fails. The failure is
// what is raised then; a console callable that raises meanwhile is reported as unraisable.
template <class Work>
std::invoke_result_t<Work&> delivering_lines(TrainingState& state, Work&& work) {
    std::optional<std::invoke_result_t<Work&>> result;
    try {
        result.emplace(work());
    } catch (...) {
        // The work's Python error is taken out before the console is called. Calling into Python
        // with an error set is not allowed, and a raising console would overwrite it.
        PyRef pending = PyErr_Occurred() != nullptr ? fetch_exception() : PyRef();
        try {
            deliver_lines(state);
        } catch (const PythonError&) {
            // The console's own exception, set by the failed call, is reported and cleared here,
            // with the callable as its context, so the work's failure is what propagates.
            PyErr_WriteUnraisable(state.console.get());
        }
        // Putting the error back makes the rethrown C++ exception arrive with its Python exception
        // still set.
        if (pending) restore_exception(std::move(pending));
        throw;
    }
    // On success a raising console is not swallowed: its PythonError becomes the call's result,
    // and the work's value is discarded.
    deliver_lines(state);
    return std::move(*result);
}

// Thrown through the core when a Python callback raised; the exception itself waits in the
// caller's slot until the interpreter lock is held again.
struct CallbackRaised {};

TrainingState& state_of(PyObject* self) { return *reinterpret_cast<TrainingRunPy*>(self)->value; }

[[noreturn]] void runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

boosting::BoostingRun& live_run(TrainingState& state, const char* method) {
    // finish() resets state.run, so every method that needs the run raises this RuntimeError
    // afterwards.
    if (!state.run) runtime_error(std::string("TrainingRun.") + method + "() after finish()");
    return *state.run;
}

// run() and finish() need the run to themselves.
boosting::BoostingRun& idle_run(TrainingState& state, const char* method) {
    boosting::BoostingRun& run = live_run(state, method);
    // busy stays set for all of run(), its callbacks included, so run() or finish() called from
    // after_epoch or the executor is refused as well.
    if (state.busy)
        runtime_error(std::string("TrainingRun.") + method + "() while the run is training");
    return run;
}

// The model may be read when nothing trains, or from the callbacks of run() (which wait).
const boosting::BoostingRun& readable_run(TrainingState& state, const char* method) {
    const boosting::BoostingRun& run = live_run(state, method);
    // During a callback both flags are set and the training loop waits for the callback, so
    // reading is allowed. busy alone means the loop is running without the lock.
    if (state.busy && !state.in_callback)
        runtime_error(std::string("TrainingRun.") + method +
                      "() while the run trains on another thread");
    return run;
}

FitLock::Mode lock_mode(const boosting::BoostingRun& run) {
    // The same choice the constructor makes from params.visualdb_path, read here from the live
    // run.
    return run.params().visualdb_path ? FitLock::Mode::Exclusive : FitLock::Mode::Shared;
}

// The native work of run(): it holds the fit lock and has the run's telemetry in the
// process-wide slot (see BoostingRun::detach_telemetry). The Python callbacks run outside it,
// so that they may fit other models (the fit lock is not reentrant).
// The run's console lines go to its route there, not those of work the callbacks do.
class NativeSection {
  public:
    NativeSection(boosting::BoostingRun& run, console::LineRoute* lines)
        : run_(run), lines_(lines) {}
    ~NativeSection() { leave(); }
    NativeSection(const NativeSection&) = delete;
    NativeSection& operator=(const NativeSection&) = delete;

    // Without the interpreter lock: waiting for the fit lock can take a while.
    void enter() {
        // Order: fit lock, then the telemetry slot, then the console route. leave() undoes them in
        // reverse.
        lock_.emplace(lock_mode(run_));
        run_.attach_telemetry();
        route_.emplace(lines_);
    }
    void leave() {
        // lock_ also records whether the section is entered. A second leave() after the first, as
        // from the destructor after run()'s catch, does nothing.
        if (!lock_) return;
        route_.reset();
        run_.detach_telemetry();
        lock_.reset();
    }

  private:
    boosting::BoostingRun& run_;
    console::LineRoute* lines_;
    std::optional<FitLock> lock_;
    std::optional<console::RouteScope> route_;
};

class BusyScope {
  public:
    explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~BusyScope() { flag_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    bool& flag_;
};

// The values of every raw score's target, row k those of score k: an (n,) array for one score,
// (n_outputs, n) for several.
PyRef target_array(const boosting::StageTasks& tasks, bool weights) {
    // Targets are concatenated score after score. For 2 scores of 3 rows each, values holds 6
    // numbers and becomes a (2, 3) array.
    std::vector<double> values;
    for (const stage_predictor::TreeTarget& target : tasks.targets) {
        if (weights) {
            values.insert(values.end(), target.weights.begin(), target.weights.end());
        } else {
            const std::vector<double> response = target.response.to_vector();
            values.insert(values.end(), response.begin(), response.end());
        }
    }
    const std::size_t outputs = tasks.targets.size();
    if (outputs == 1) return new_array(values);
    // The row count is the total divided by the scores, e.g. 6 / 2 = 3.
    return new_array({outputs, values.size() / outputs}, values.data());
}

PyRef stage_tasks_object(const boosting::BoostingRun& run, const boosting::StageTasks& tasks) {
    PyRef epoch = py_int(tasks.epoch);
    PyRef seeds = py_uint_list(tasks.seeds);
    PyRef residual = target_array(tasks, false);
    // Without epoch weights the attribute is None, which fit_tree takes to mean the data's own
    // sample weights.
    PyRef weights = tasks.epoch_weights ? target_array(tasks, true) : PyRef::borrow(Py_None);
    PyRef n_outputs = py_int(tasks.targets.size());
    PyRef tree_params = py_bytes(distributed::tree_settings(run, tasks));
    // Every part is built before the instance is allocated, so a failure leaves no half-filled
    // StageTasks. The fields then take over one reference each, dropped again in
    // stage_tasks_dealloc.
    PyRef object = allocate_instance<StageTasksPy>();
    auto* fields = reinterpret_cast<StageTasksPy*>(object.get());
    fields->epoch = epoch.release();
    fields->seeds = seeds.release();
    fields->residual = residual.release();
    fields->weights = weights.release();
    fields->n_outputs = n_outputs.release();
    fields->tree_params = tree_params.release();
    return object;
}

// The executor's answer: one bytes object per tree, copied out.
std::vector<std::vector<std::uint8_t>> tree_reports(PyObject* answer) {
    // PySequence_Fast gives a list or tuple to index, and raises a TypeError with this message for
    // anything that is not a sequence.
    PyRef items = checked(PySequence_Fast(answer, "the tree executor must return a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::vector<std::uint8_t>> reports;
    reports.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t t = 0; t < n; ++t) {
        // A borrowed item, valid as long as items holds the sequence.
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), t);
        if (!PyBytes_Check(item))
            raise(PyExc_TypeError, "the tree executor returned " + type_name(item) + " for tree " +
                                       std::to_string(t) + ", not bytes");
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item));
        // The bytes are copied, so the reports outlive the executor's answer and need no lock
        // afterwards.
        reports.emplace_back(data, data + PyBytes_GET_SIZE(item));
    }
    return reports;
}

// The Python callbacks of run(), called from the training loop (which runs without the lock).
class Callbacks final : public boosting::TreeExecutor {
  public:
    Callbacks(PyObject* self, PyObject* executor, PyObject* after_epoch, NativeSection& native)
        : self_(self), executor_(executor), after_epoch_(after_epoch), native_(native) {}

    std::vector<grid_tensor::GridTensor> fit(const boosting::BoostingRun& run,
                                             const boosting::StageTasks& tasks) override {
        // call() leaves the native section and takes the interpreter lock around the executor,
        // then enters the section again for the tree reports.
        std::vector<std::vector<std::uint8_t>> reports = call([&] {
            PyRef answer =
                checked(PyObject_CallOneArg(executor_, stage_tasks_object(run, tasks).get()));
            return tree_reports(answer.get());
        });
        // The spans view the copied reports, which live until this statement ends.
        return distributed::accept_tree_reports(
            run, tasks, std::vector<std::span<const std::uint8_t>>(reports.begin(), reports.end()));
    }

    // Also called after every epoch without an after_epoch callable, to deliver the lines.
    bool after_epoch() {
        return call([&] {
            // Without an after_epoch callable the call still happens, for the delivery of lines in
            // call(), and training is never stopped.
            if (after_epoch_ == nullptr) return false;
            PyRef answer = checked(PyObject_CallOneArg(after_epoch_, self_));
            // PyObject_IsTrue returns -1 on failure; check_status turns that into PythonError,
            // which call() catches.
            const int stop = PyObject_IsTrue(answer.get());
            check_status(stop);
            return stop != 0;
        });
    }

    // The exception a callback raised, to be raised by run() (lock held).
    PyRef take_pending() { return std::move(pending_); }

  private:
    template <class Call>
    std::invoke_result_t<Call&> call(Call&& body) {
        // The native section is left first because the callback may fit other models, which take
        // the fit lock and the telemetry slot themselves; the fit lock is not reentrant.
        native_.leave();
        std::optional<std::invoke_result_t<Call&>> result;
        {
            const interrupt::Suspend outside_the_fit;
            const HeldGil gil;
            TrainingState& state = state_of(self_);
            // in_callback lets readable_run accept reads of this run from within the callback.
            const BusyScope scope(state.in_callback);
            try {
                deliver_lines(state);
                result.emplace(body());
            } catch (const PythonError&) {
                // The error is moved out of the thread state while the lock is still held. The
                // core then unwinds on CallbackRaised, which carries nothing, and run() raises the
                // error.
                pending_ = fetch_exception();
                throw CallbackRaised{};
            }
        }
        // This line is not reached when the body raised. The section then stays left, and run()'s
        // catch calls leave() again, which does nothing.
        native_.enter();
        return std::move(*result);
    }

    PyObject* self_;
    PyObject* executor_;
    PyObject* after_epoch_;
    NativeSection& native_;
    PyRef pending_;
};

// ---- TrainingRun ----------------------------------------------------------------------------

// subsample as given: None, a share (a float), a number of rows (an int, not a bool) or "auto".
// A share's range and a number against the fit's rows are checked with the other parameters.
std::optional<boosting::Subsample> subsample_of(PyObject* object) {
    using Kind = boosting::Subsample::Kind;
    // A null object is None, the OptObject default.
    if (object == nullptr) return std::nullopt;
    if (PyUnicode_Check(object)) {
        // Any str other than "auto" falls through to the ValueError.
        if (to_str(object) == "auto") return boosting::Subsample{Kind::Auto};
    } else if (PyFloat_Check(object)) {
        return boosting::Subsample{Kind::Share, to_f64(object)};
    } else if (PyIndex_Check(object) && !PyBool_Check(object) && !is_numpy_bool(object)) {
        PyRef index = checked(PyNumber_Index(object));
        int overflow = 0;
        // The overflow variant does not raise for large values: it sets overflow to +1 or -1 and
        // returns -1.
        const long long rows = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (rows == -1 && PyErr_Occurred()) throw PythonError{};
        // A count beyond long long becomes the largest uint64, larger than any row count, so the
        // later check against the fit's rows handles it.
        if (overflow > 0) return boosting::Subsample{Kind::Rows, 1.0, ~std::uint64_t{0}};
        // Zero, negative counts and negative overflow fall through to the ValueError.
        if (overflow == 0 && rows >= 1)
            return boosting::Subsample{Kind::Rows, 1.0, static_cast<std::uint64_t>(rows)};
    }
    // The message ends with the repr of the rejected value, e.g. "got 0" or "got 'half'".
    PyRef shown = checked(PyObject_Repr(object));
    raise(PyExc_ValueError,
          "subsample must be a share of the rows in (0, 1], a number of rows of at least 1, "
          "\"auto\" or None, got " +
              str_of(shown.get()));
}

// The row indices into x given as `name` (None: absent), each checked to be a row of x.
std::optional<std::vector<std::uint64_t>> row_indices(const Arguments& args, const char* name,
                                                      std::size_t x_rows) {
    PyObject* object = args.get<OptObject>(name).object;
    if (object == nullptr) return std::nullopt;
    std::vector<std::uint64_t> rows = to_u64_sequence(object);
    for (const std::uint64_t row : rows) {
        // E.g. rows=[0, 5] with a 5-row x raises "rows holds the index 5, but x has 5 rows".
        if (row >= x_rows)
            throw kav::ValueError(std::string(name) + " holds the index " + std::to_string(row) +
                                  ", but x has " + std::to_string(x_rows) + " rows");
    }
    return rows;
}

PyRef training_run_new(PyObject*, const Arguments& args) {
    const MatrixView& all_x = args.get<MatrixView>("x");
    const VectorView& y = args.get<VectorView>("y");
    const auto& sample_weight = args.get<std::optional<VectorView>>("sample_weight");
    const auto& categorical = args.get<std::vector<std::uint64_t>>("categorical_features");
    std::optional<MatrixView> held_out = args.get<std::optional<MatrixView>>("held_out");
    // Checked before held_out_rows can replace held_out with a view of x, whose columns match by
    // construction.
    if (held_out && held_out->cols() != all_x.cols())
        throw kav::ValueError("held_out has " + std::to_string(held_out->cols()) +
                              " columns, but x has " + std::to_string(all_x.cols()));
    auto state = std::make_unique<TrainingState>();
    // Rows given by index are read from x where they lie (or gathered by the copy).
    if (auto rows = row_indices(args, "rows", all_x.rows())) state->rows = std::move(*rows);
    if (auto rows = row_indices(args, "held_out_rows", all_x.rows())) {
        if (held_out) throw kav::ValueError("give held_out or held_out_rows, not both");
        state->held_out_rows = std::move(*rows);
        // The view reads x's rows through the index vector. The state owns that vector, so the
        // pointer stays valid for the run's life.
        held_out =
            MatrixView::of_rows(all_x, state->held_out_rows->data(), state->held_out_rows->size());
    }
    // Without rows the run sees x itself. With rows it sees a view indexed like x[rows], resting
    // on state->rows.
    const MatrixView x =
        state->rows ? MatrixView::of_rows(all_x, state->rows->data(), state->rows->size()) : all_x;
    boosting::KAVBoostedParams params = boosted_params(args);
    // max_bins and subsample are not in KAV.fit's table, so they are set on top of what
    // boosted_params built from it.
    params.sp_params.tg_params.max_bins = args.get<std::optional<std::uint16_t>>("max_bins");
    params.subsample = subsample_of(args.get<OptObject>("subsample").object);
    const boosting::LossSpec loss{boosting::parse_loss(args.get<std::string>("loss")),
                                  args.get<std::uint64_t>("n_classes")};
    boosting::FitWeights weights;
    if (sample_weight) {
        // With weights, y's length is checked against the rows first, because the weights are
        // prepared against x's row count.
        if (y.size() != x.rows())
            throw kav::ValueError("x has " + std::to_string(x.rows()) + " rows but y has " +
                                  std::to_string(y.size()) + " entries");
        weights = boosting::prepare_sample_weights(*sample_weight, x.rows());
    }
    // Chosen from params here, because the run that lock_mode would read does not exist yet.
    const FitLock::Mode mode =
        params.visualdb_path ? FitLock::Mode::Exclusive : FitLock::Mode::Shared;
    state->console = PyRef::borrow(args.get<OptCallable>("console").object);
    // Without a copy, the run reads the caller's arrays, which it keeps alive.
    const bool in_place = !args.get<bool>("copy") && !weights.drops_rows();
    if (in_place) {
        state->kept_x = PyRef::borrow(args.object("x"));
        // A held-out view given by held_out_rows rests on x, which kept_x already keeps alive.
        if (held_out && !state->held_out_rows)
            state->kept_held_out = PyRef::borrow(args.object("held_out"));
    }
    delivering_lines(*state, [&] {
        return without_gil(Interruptible::Yes, [&] {
            // Taken inside the released section, so a long wait for the fit lock lets other Python
            // threads run and can be interrupted.
            const FitLock lock(mode);
            const console::RouteScope route(route_of(*state));
            // y is always copied into the state, without the rows of weight 0.
            state->y_values = boosting::kept_entries_of(y, weights);
            MatrixView run_x = x;
            if (!in_place) {
                state->x_values = boosting::kept_rows_of(x, weights);
                // E.g. 10 rows, 2 of them of weight 0: the copy holds 8 rows.
                const std::size_t rows = weights.drops_rows() ? weights.kept_rows.size() : x.rows();
                run_x = MatrixView::row_major(state->x_values.data(), rows, x.cols());
            }
            state->run = std::make_unique<boosting::BoostingRun>(
                run_x, VectorView(state->y_values), std::move(params), std::move(weights), loss,
                categorical);
            if (held_out) {
                // held_out is checked against the run's missing-value rule, so the run has to be
                // built first.
                check_feature_values(*held_out, "held_out", state->run->learns_missing());
                MatrixView run_held_out = *held_out;
                if (!in_place) {
                    state->held_out_values = held_out->to_row_major();
                    run_held_out = MatrixView::row_major(state->held_out_values.data(),
                                                         held_out->rows(), held_out->cols());
                }
                state->run->hold_out(run_held_out);
            }
            // The telemetry leaves the process-wide slot before the fit lock is released; run()
            // attaches it again in NativeSection::enter().
            state->run->detach_telemetry();
            // Copied into the state, so that run_id and n_outputs still answer after finish()
            // resets the run.
            state->run_id = state->run->run_id();
            state->n_outputs = state->run->n_outputs();
            // without_gil builds its result from the work's return value, so the work returns 0.
            return 0;
        });
    });
    return wrap<TrainingRunPy>(std::move(state));
}

PyRef training_run_run(PyObject* self, const Arguments& args) {
    TrainingState& state = state_of(self);
    boosting::BoostingRun& run = idle_run(state, "run");
    PyObject* executor = args.get<OptCallable>("executor").object;
    PyObject* after_epoch = args.get<OptCallable>("after_epoch").object;
    NativeSection native(run, route_of(state));
    Callbacks callbacks(self, executor, after_epoch, native);
    boosting::LocalTreeExecutor local;
    // Tree fits go to the Python executor only when one is given; otherwise LocalTreeExecutor fits
    // them on this process's threads.
    boosting::TreeExecutor& trees =
        executor != nullptr ? static_cast<boosting::TreeExecutor&>(callbacks) : local;
    boosting::AfterEpoch hook;
    // A hook is also set for a console alone, so that its lines are delivered after every epoch.
    if (after_epoch != nullptr || state.console)
        hook = [&callbacks](const boosting::BoostingRun&) { return callbacks.after_epoch(); };
    // Set while the lock is still held, so calls from other threads see it as soon as the lock is
    // released.
    const BusyScope busy(state.busy);
    delivering_lines(state, [&] {
        try {
            return without_gil(Interruptible::Yes, [&] {
                // Entered inside without_gil, so the wait for the fit lock happens without the
                // interpreter lock.
                native.enter();
                try {
                    boosting::train(run, trees, hook);
                } catch (...) {
                    // The section is left before without_gil takes the interpreter lock back, so
                    // this thread never holds the fit lock while waiting for the interpreter lock.
                    native.leave();
                    throw;
                }
                native.leave();
                return 0;
            });
        } catch (const CallbackRaised&) {
            restore_exception(callbacks.take_pending());
            throw PythonError{};
        }
    });
    return PyRef::borrow(Py_None);
}

// Values kept row-major with `columns` per row: (n,) for one column, (n, columns) for more.
PyRef per_row_array(const std::vector<double>& values, std::size_t columns) {
    // E.g. 6 values with 2 columns become a (3, 2) array.
    if (columns == 1) return new_array(values);
    return new_array({values.size() / columns, columns}, values.data());
}

// Every raw score's values per row, as `score(k)` gives those of score k: an (n,) array for one
// score, (n, n_outputs) for several.
template <class Score>
PyRef scores_array(std::size_t outputs, const Score& score) {
    // A single score's values are returned as they are, with no interleaving.
    if (outputs == 1) return new_array(score(0));
    std::vector<double> values;
    for (std::size_t k = 0; k < outputs; ++k) {
        const std::vector<double> own = score(k);
        // Score k's row i goes to i * outputs + k. For 2 scores of 3 rows, values[0] is s0[0],
        // values[1] is s1[0] and values[2] is s0[1]. The resize leaves the size unchanged after
        // the first score.
        values.resize(own.size() * outputs);
        for (std::size_t i = 0; i < own.size(); ++i) values[i * outputs + k] = own[i];
    }
    return per_row_array(values, outputs);
}

PyRef training_run_predict(PyObject* self, const Arguments& args) {
    const boosting::BoostingRun& run = readable_run(state_of(self), "predict");
    const MatrixView& x = args.get<MatrixView>("x");
    // The column count is checked against the run's own x, not against any table value.
    check_feature_count(x, run.x().cols(), "the model");
    check_feature_values(x, "x", run.learns_missing());
    // With the lock held throughout: the run cannot move on meanwhile.
    return scores_array(run.n_outputs(), [&](std::size_t k) { return run.predict(x, k); });
}

PyRef training_run_held_out_prediction(PyObject* self, const Arguments&) {
    const boosting::BoostingRun& run = readable_run(state_of(self), "held_out_prediction");
    // A run given neither held_out nor held_out_rows has nothing to predict here.
    if (!run.has_held_out())
        runtime_error("TrainingRun.held_out_prediction() of a run given no held_out rows");
    return scores_array(run.n_outputs(), [&](std::size_t k) { return run.held_out_prediction(k); });
}

// The epochs of a model asked for (all done when absent), checked against the run's.
std::uint64_t model_epochs(const boosting::BoostingRun& run, const Arguments& args) {
    const auto& epochs = args.get<std::optional<std::uint64_t>>("epochs");
    if (!epochs) return run.epochs_done();
    // epochs may equal epochs_done; only a count beyond it is a ValueError.
    if (*epochs > run.epochs_done())
        throw kav::ValueError("epochs = " + std::to_string(*epochs) + ", but the run has done " +
                              std::to_string(run.epochs_done()) + " epochs");
    return *epochs;
}

PyRef training_run_model_bytes(PyObject* self, const Arguments& args) {
    const boosting::BoostingRun& run = readable_run(state_of(self), "model_bytes");
    return py_bytes(encoded_model(run.model(model_epochs(run, args))));
}

PyRef training_run_output_models(PyObject* self, const Arguments& args) {
    const boosting::BoostingRun& run = readable_run(state_of(self), "output_models");
    const std::uint64_t epochs = model_epochs(run, args);
    std::vector<PyRef> models;
    for (std::size_t k = 0; k < run.n_outputs(); ++k)
        models.push_back(py_bytes(encoded_model(run.model(epochs, k))));
    return py_list(std::move(models));
}

PyRef training_run_training_rows_summary(PyObject* self, const Arguments& args) {
    const boosting::BoostingRun& run = readable_run(state_of(self), "training_rows_summary");
    const std::uint64_t epochs = model_epochs(run, args);
    const MatrixView& x = run.x();
    const std::size_t p = x.cols();
    std::vector<boosting::KAV> models;
    // The models are built while the lock is held, so the work below touches no Python object.
    for (std::size_t k = 0; k < run.n_outputs(); ++k) models.push_back(run.model(epochs, k));
    struct Summary {
        std::vector<double> importance;
        std::vector<double> factor_means;
    };
    const std::span<const double> weights = run.sample_weight();
    // amount is rows × features × epochs × outputs. E.g. 1000 rows, 10 features, 2 epochs and 1
    // output give 20 000, above 16 384, so the lock is released.
    const double amount = static_cast<double>(x.rows()) * static_cast<double>(p) *
                          static_cast<double>(epochs * run.n_outputs());
    const std::vector<Summary> summaries = without_gil_if_large(amount, [&] {
        std::vector<Summary> out;
        // A run without bins (exact, or of no rows or epochs) reads the rows' values.
        std::optional<interpretation::BinnedRows> binned;
        // Bins are read only when the run has them and the model has epochs.
        if (run.binned() && epochs > 0) binned.emplace(x, *run.binned(), weights);
        for (const boosting::KAV& model : models) {
            if (model.stage_predictors.empty()) {
                // A model without stages gets zero importance and no factor means. Its parts count
                // is then 0, giving a (0, p) array.
                out.push_back({std::vector<double>(p, 0.0), {}});
            } else if (binned) {
                out.push_back(
                    {binned->combined_feature_importance(model, 1.0), binned->factor_means(model)});
            } else {
                out.push_back(
                    {interpretation::compute_combined_feature_importance(model, x, 1.0, weights)
                         .combined,
                     interpretation::compute_factor_means(model, x, weights)});
            }
        }
        return out;
    });
    std::vector<PyRef> items;
    for (std::size_t k = 0; k < summaries.size(); ++k) {
        const Summary& summary = summaries[k];
        // The factor means hold two parts per stage, each of p values. E.g. 3 stages and 4
        // features give a (6, 4) array.
        const std::size_t parts = 2 * models[k].stage_predictors.size();
        std::vector<PyRef> pair;
        pair.push_back(new_array(summary.importance));
        pair.push_back(new_array({parts, p}, summary.factor_means.data()));
        items.push_back(py_tuple(std::move(pair)));
    }
    return py_list(std::move(items));
}

// Appends (err, residuals, y_hat) of a training result with `columns` values per row.
void append_training_result(std::vector<PyRef>& items, const grid_tensor::FitResult& result,
                            std::size_t columns) {
    items.push_back(py_float(result.error));
    items.push_back(per_row_array(result.residuals, columns));
    items.push_back(per_row_array(result.y_hat, columns));
}

PyRef training_run_training_result(PyObject* self, const Arguments&) {
    const boosting::BoostingRun& run = readable_run(state_of(self), "training_result");
    std::vector<PyRef> items;
    append_training_result(items, run.training_result(), run.n_outputs());
    return py_tuple(std::move(items));
}

PyRef get_training_error(const TrainingRunPy& self) {
    return py_float(readable_run(*self.value, "training_error").training_error());
}

PyRef training_run_finish(PyObject* self, const Arguments&) {
    TrainingState& state = state_of(self);
    boosting::BoostingRun& run = idle_run(state, "finish");
    // Read before finish() uses the run up; the state keeps the epoch count for the getter.
    const std::uint64_t epochs_done = run.epochs_done();
    const std::size_t outputs = run.n_outputs();
    auto [model, result] = delivering_lines(state, [&] {
        // Interruptible::No: signals are not polled while finish() delivers the telemetry.
        return without_gil(Interruptible::No, [&] {
            const FitLock lock(lock_mode(run));
            const console::RouteScope route(route_of(state));
            auto [models, fit_result] = run.finish();
            // Only the first raw score's model is encoded. Callers who want every score use
            // output_models() beforehand.
            return std::pair(encoded_model(models.front()), std::move(fit_result));
        });
    });
    // The run is dropped here, so every method that needs it fails from now on.
    state.run.reset();
    state.epochs_done = epochs_done;
    std::vector<PyRef> items;
    items.push_back(py_bytes(model));
    append_training_result(items, result, outputs);
    return py_tuple(std::move(items));
}

PyRef get_run_id(const TrainingRunPy& self) {
    const std::optional<std::int64_t>& id = self.value->run_id;
    // A row id of SQLite is positive.
    return id ? py_int(static_cast<std::uint64_t>(*id)) : PyRef::borrow(Py_None);
}

PyRef get_epochs_done(const TrainingRunPy& self) {
    const TrainingState& state = *self.value;
    // After finish() the count comes from the value stored in the state.
    return py_int(state.run ? state.run->epochs_done() : state.epochs_done);
}

PyRef get_n_outputs(const TrainingRunPy& self) { return py_int(self.value->n_outputs); }

PyRef get_done(const TrainingRunPy& self) {
    const TrainingState& state = *self.value;
    // A finished run counts as done.
    return PyRef::borrow(!state.run || state.run->done() ? Py_True : Py_False);
}

// ---- StageTasks -----------------------------------------------------------------------------

PyRef get_epoch(const StageTasksPy& self) { return PyRef::borrow(self.epoch); }
// Each getter hands out a new reference to the object the instance stores.
PyRef get_seeds(const StageTasksPy& self) { return PyRef::borrow(self.seeds); }
PyRef get_residual(const StageTasksPy& self) { return PyRef::borrow(self.residual); }
PyRef get_weights(const StageTasksPy& self) { return PyRef::borrow(self.weights); }
PyRef get_output_count(const StageTasksPy& self) { return PyRef::borrow(self.n_outputs); }
PyRef get_tree_params(const StageTasksPy& self) { return PyRef::borrow(self.tree_params); }

// The references are dropped first, then the memory is freed, then the type's reference, which
// every instance of a heap type holds, is dropped.
void stage_tasks_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto* fields = reinterpret_cast<StageTasksPy*>(self);
    Py_XDECREF(fields->epoch);
    Py_XDECREF(fields->seeds);
    Py_XDECREF(fields->residual);
    Py_XDECREF(fields->weights);
    Py_XDECREF(fields->n_outputs);
    Py_XDECREF(fields->tree_params);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- TreeData -------------------------------------------------------------------------------

const distributed::TreeData& tree_data_of(PyObject* self) {
    return *reinterpret_cast<TreeDataPy*>(self)->value;
}

PyRef tree_data_new(PyObject*, const Arguments& args) {
    const MatrixView& x = args.get<MatrixView>("x");
    const auto& sample_weight = args.get<std::optional<VectorView>>("sample_weight");
    // amount is rows × columns. E.g. 100 × 50 = 5000 stays under 16 384, so such a copy keeps the
    // lock.
    const double amount = static_cast<double>(x.rows()) * static_cast<double>(x.cols());
    return wrap<TreeDataPy>(without_gil_if_large(
        amount, [&] { return std::make_shared<const distributed::TreeData>(x, sample_weight); }));
}

PyRef tree_data_fit_tree(PyObject* self, const Arguments& args) {
    const distributed::TreeData& data = tree_data_of(self);
    const VectorView& residual = args.get<VectorView>("residual");
    const auto& settings = args.get<std::vector<std::uint8_t>>("tree_params");
    const auto tree = args.get<std::uint64_t>("tree");
    const auto seed = args.get<std::uint64_t>("seed");
    const auto& weights = args.get<std::optional<VectorView>>("weights");
    // The epoch weights are copied while the lock is held; an empty vector stands for None.
    const std::vector<double> epoch_weights =
        weights ? weights->to_vector() : std::vector<double>{};
    // A tree fit always releases the lock, with no size test, and can be interrupted.
    return py_bytes(without_gil(Interruptible::Yes, [&] {
        return distributed::fit_tree_report(data, residual, settings, tree, seed, epoch_weights);
    }));
}

// Pickles as TreeData(x, sample_weight) of its kept rows and their weights as given (which
// give the same weights again): the receiving process sorts its copy on first use.
PyRef tree_data_reduce(PyObject* self, const Arguments&) {
    const distributed::TreeData& data = tree_data_of(self);
    const MatrixView& x = data.x();
    std::vector<PyRef> arguments;
    // A row-major copy of the kept rows, which the receiving process sorts again.
    arguments.push_back(new_array({x.rows(), x.cols()}, x.row_major_data()));
    // Without given weights the pickle calls TreeData(x) alone, and sample_weight takes its
    // default of None.
    if (!data.given_sample_weight().empty())
        arguments.push_back(new_array(data.given_sample_weight()));
    std::vector<PyRef> items;
    // The pair of (callable, arguments) that pickle's __reduce__ protocol expects.
    items.push_back(PyRef::borrow(reinterpret_cast<PyObject*>(class_object<TreeDataPy>())));
    items.push_back(py_tuple(std::move(arguments)));
    return py_tuple(std::move(items));
}

}  // namespace

ClassSpec TrainingRunPy::class_spec() {
    ClassSpec spec{
        "kav._training.TrainingRun",
        sizeof(TrainingRunPy),
        &dealloc_wrapper<TrainingRunPy>,
        {
            getter_def<TrainingRunPy, get_epochs_done>("epochs_done"),
            getter_def<TrainingRunPy, get_done>("done"),
            getter_def<TrainingRunPy, get_run_id>("run_id"),
            getter_def<TrainingRunPy, get_n_outputs>("n_outputs"),
            getter_def<TrainingRunPy, get_training_error>("training_error"),
        },
        {
            method_def<kTrainingRunRun, training_run_run>(),
            method_def<kTrainingRunPredict, training_run_predict>(),
            method_def<kTrainingRunHeldOutPrediction, training_run_held_out_prediction>(),
            method_def<kTrainingRunModelBytes, training_run_model_bytes>(),
            method_def<kTrainingRunOutputModels, training_run_output_models>(),
            method_def<kTrainingRunTrainingResult, training_run_training_result>(),
            method_def<kTrainingRunTrainingRowsSummary, training_run_training_rows_summary>(),
            method_def<kTrainingRunFinish, training_run_finish>(),
        },
    };
    // A malformed constructor table throws InternalError here, when the class spec is built.
    validate(kTrainingRunNew);
    spec.construct = &constructor_entry<kTrainingRunNew, training_run_new>;
    spec.doc = stored_docstring(kTrainingRunNew);
    return spec;
}

// No construct is set for StageTasks; stage_tasks_object allocates its instances and fills their
// fields.
ClassSpec StageTasksPy::class_spec() {
    return {
        "kav._training.StageTasks",
        sizeof(StageTasksPy),
        &stage_tasks_dealloc,
        {
            getter_def<StageTasksPy, get_epoch>("epoch"),
            getter_def<StageTasksPy, get_seeds>("seeds"),
            getter_def<StageTasksPy, get_residual>("residual"),
            getter_def<StageTasksPy, get_weights>("weights"),
            getter_def<StageTasksPy, get_output_count>("n_outputs"),
            getter_def<StageTasksPy, get_tree_params>("tree_params"),
        },
        {},
    };
}

ClassSpec TreeDataPy::class_spec() {
    ClassSpec spec{
        "kav._training.TreeData",
        sizeof(TreeDataPy),
        &dealloc_wrapper<TreeDataPy>,
        {},
        {
            method_def<kTreeDataFitTree, tree_data_fit_tree>(),
            method_def<kTreeDataReduce, tree_data_reduce>(),
        },
    };
    // The constructor table is validated here, as TrainingRun's is.
    validate(kTreeDataNew);
    spec.construct = &constructor_entry<kTreeDataNew, tree_data_new>;
    spec.doc = stored_docstring(kTreeDataNew);
    return spec;
}

}  // namespace kav::python
