/*
 * Drives one grid-tensor fit. fit validates the inputs, builds a FittingState for the binned
 * engine (when max_bins is set) or the exact engine, and runs the shared action loop, which asks
 * the split strategy for the next action and applies it through the reducer until the split
 * budget, the action cap or the proposals run out. When telemetry logging is enabled, each action
 * is also recorded into a FitRecord, which is sent after conversion. convert_state turns split
 * positions into split values, intervals and per-interval row counts, adds the missing intervals,
 * puts the values in canonical form with l2_identify and can predict the training rows. A lent
 * TreeWorkspace supplies the recycled state and row buffers, and it gets the state back after
 * conversion.
 */
#include "grid_tensor/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/interrupt.hpp"
#include "grid_tensor/binned_engine.hpp"
#include "grid_tensor/fit_diagnostics.hpp"
#include "grid_tensor/identification.hpp"
#include "grid_tensor/reducer.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/sorted_columns.hpp"
#include "grid_tensor/splitting.hpp"
#include "telemetry/channel.hpp"

namespace kav::grid_tensor {
namespace {

// Log target of this file's debug messages.
constexpr const char* kTarget = "kav::grid_tensor::fit";

// Declared here because fit uses it before its definition further down.
std::pair<FitResult, GridTensor> convert_state(FittingState& state, bool evaluate_training_rows);
constexpr double kInf = std::numeric_limits<double>::infinity();

// Everything that would make the fit fail part-way is rejected before any work. The binned fit
// takes NaN as a missing value; the exact one refuses it, and sorted orders exist only for a
// matrix without NaN, so with them x needs no second look.
void validate_inputs(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                     bool nan_allowed_or_checked) {
    if (x.rows() != y.size()) {
        throw ValueError("x has " + std::to_string(x.rows()) + " rows but y has " +
                         std::to_string(y.size()) + " entries");
    }
    if (x.rows() == 0) throw ValueError("training data must contain at least one sample");
    // The flag is true for a binned fit or when sorted orders are given, so only an exact fit
    // without them scans x for NaN.
    if (!nan_allowed_or_checked) reject_nan_features(x);
    reject_non_finite_targets(y);
    // With RandomSplit, the number of features that colsample_bytree draws for a tree must not
    // exceed the columns of x.
    if (const auto* random = std::get_if<RandomSplit>(&params.split_strategy_params)) {
        const std::uint64_t drawn = colsample_feature_count(x.cols(), random->colsample_bytree);
        if (drawn > x.cols()) {
            throw ValueError("colsample_bytree = " + format_display(random->colsample_bytree) +
                             " selects " + std::to_string(drawn) + " features but x has only " +
                             std::to_string(x.cols()));
        }
    }
    if (const auto* top_k = std::get_if<TopKSplits>(&params.split_strategy_params)) {
        if (top_k->top_k == 0) throw ValueError("top_k must be at least 1");
    }
}

}  // namespace

void reject_non_finite_targets(const VectorView& y) {
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (!std::isfinite(y[i])) {
            throw ValueError("target values must be finite: y is " + format_display(y[i]) +
                             " in row " + std::to_string(i));
        }
    }
}

// Unweighted, this is the sum of squares over the count, so empty values give 0/0 = NaN. Weighted,
// it is sum w v^2 over sum w. For example, values {1, 2} with weights {1, 3} give (1 + 12) / 4 =
// 3.25. weights must be as long as values.
double weighted_mean_square(std::span<const double> values, std::span<const double> weights) {
    double sum = 0.0;
    if (weights.empty()) {
        for (const double v : values) sum += v * v;
        return sum / static_cast<double>(values.size());
    }
    double total = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sum += weights[i] * values[i] * values[i];
        total += weights[i];
    }
    return sum / total;
}

// With default options, the fit covers every row, computes its own sorted orders or bins and
// evaluates the training rows.
std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y,
                                     const GridTensorParams& params, Rng& rng) {
    return fit(x, y, params, rng, TreeFitOptions{});
}

namespace {

// The exact engine: every sorted position a candidate, with the refinement's incremental
// prefix statistics and split caches.
class ExactEngine {
  public:
    // Both strategies are initialized against the state once, at construction. The engine holds
    // only references, so the state and the strategies must outlive it.
    ExactEngine(FittingState& state, const RefinementStrategy& refinement,
                SplitStrategy& split_strategy)
        : state_(state), refinement_(refinement), split_strategy_(split_strategy) {
        refinement_.initialize(state_);
        split_strategy_.initialize(state_);
    }
    // The strategy reads split statistics through a SplitCacheView over the state and the
    // refinement. An empty optional means no action is left.
    std::optional<FittingAction> propose(Rng& rng) {
        return split_strategy_.propose_next_action(state_, SplitCacheView(state_, refinement_),
                                                   rng);
    }
    // final_action tells the reducer that this action is the last one of the loop.
    void apply(const FittingAction& action, bool final_action) {
        fitting_reducer(state_, action, refinement_, split_strategy_, final_action);
    }
    // The state's per-sample outputs are the engine's own: nothing to store.
    void store_samples() const {}

  private:
    FittingState& state_;
    const RefinementStrategy& refinement_;
    SplitStrategy& split_strategy_;
};

// The actions of run_actions below.
template <class Engine>
void run_action_loop(FittingState& state, Engine& engine, std::uint64_t n_iter, Rng& rng,
                     std::optional<FitRecord>& record) {
    // Resplits do not count towards n_iter, so the action count is capped separately.
    const std::uint64_t max_actions = n_iter > std::numeric_limits<std::uint64_t>::max() / 3
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : 3 * n_iter;
    // i counts actions of every kind, splits and resplits. state.iteration is set to it before
    // each proposal, so the state and the logged events carry the action index.
    for (std::uint64_t i = 0;; ++i) {
        // Gives a pending interrupt a chance to end the fit before each action.
        interrupt::checkpoint();
        state.iteration = i;
        // The budget counts splits only (split_count), so resplits never end the loop at this
        // check.
        if (state.split_count >= n_iter) break;
        const std::optional<FittingAction> action = engine.propose(rng);
        if (!action) {
            KAV_LOG_DEBUG(kTarget, "No further splits possible, stopping");
            break;
        }
        // The loop ends after this action when it reaches the action limit or, as a split,
        // the split budget.
        const bool final_action = i + 1 == max_actions || (std::holds_alternative<Split>(*action) &&
                                                           state.split_count + 1 >= n_iter);
        // The error before the action goes into the split event, next to the state's error after
        // it.
        const double err_before = state.error;
        engine.apply(*action, final_action);
        if (record) {
            // Lets the engine write its per-sample outputs into the state before the reducers read
            // the state.
            engine.store_samples();
            // Each logged action adds one split event, one f-component summary and one component
            // snapshot per feature.
            record = log_split_reducer(std::move(record),
                                       create_simple_split_event(state, *action, err_before));
            record = log_f_component_reducer(std::move(record), state, i);
            record = log_component_reducer(std::move(record), state, i);
        }
        // With n_iter = 5, max_actions is 15. The action at i = 14 is applied with final_action
        // set, and the loop stops after it even if fewer than 5 splits were made.
        if (i + 1 == max_actions) break;
    }
}

// The action loop every engine runs: propose, apply, record, until the split budget is spent
// or nothing is left to do; the state then holds the samples' final outputs.
template <class Engine>
void run_actions(FittingState& state, Engine& engine, std::uint64_t n_iter, Rng& rng,
                 std::optional<FitRecord>& record) {
    // n_iter = 0 runs no action and skips store_samples, so the state stays as it was created.
    if (n_iter == 0) return;
    run_action_loop(state, engine, n_iter, rng, record);
    engine.store_samples();
}

}  // namespace

namespace {

// The targets and weights of the rows a fit is on, into the workspace.
void select_rows(std::span<const std::uint32_t> rows, std::size_t n_rows, const VectorView& y,
                 std::span<const double> sample_weight, TreeWorkspace& storage) {
    // Rows must be strictly ascending and inside x. A duplicate, a descending index or an index of
    // n_rows or more is an internal error.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= n_rows || (i > 0 && rows[i] <= rows[i - 1]))
            internal_error("the rows of a fit are not ascending rows of x");
    }
    storage.target.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) storage.target[i] = y[rows[i]];
    // An empty sample_weight stays empty in the workspace, which keeps the fit unweighted.
    storage.sample_weight.resize(sample_weight.empty() ? 0 : rows.size());
    for (std::size_t i = 0; i < storage.sample_weight.size(); ++i)
        storage.sample_weight[i] = sample_weight[rows[i]];
}

}  // namespace

std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y,
                                     const GridTensorParams& params, Rng& rng,
                                     const TreeFitOptions& options) {
    // A fit is binned exactly when max_bins is set. The exact fit accepts no row subset.
    const bool binned = params.max_bins.has_value();
    validate_inputs(x, y, params, binned || options.sorted != nullptr);
    // Weights, when given, must number one per row of x, not one per selected row.
    if (!options.sample_weight.empty() && options.sample_weight.size() != x.rows())
        internal_error(std::to_string(options.sample_weight.size()) + " sample weights for " +
                       std::to_string(x.rows()) + " rows");
    const RefinementStrategy refinement =
        RefinementStrategy::from_params(params.refinement_strategy_params);
    SplitStrategy split_strategy(params.split_strategy_params);

    std::optional<FitRecord> record;
    FittingState state;
    // When a workspace is lent, its previous state gives its buffers to the new state and receives
    // the state back after conversion.
    FittingState* const recycled = options.workspace ? &options.workspace->state : nullptr;
    // The storage of a fit of some rows without a workspace, alive until the fit ends.
    std::optional<TreeWorkspace> own;
    if (!options.rows.empty() && !binned) internal_error("an exact fit of some rows of x");
    if (binned) {
        std::shared_ptr<const BinnedColumns> bins = options.binned;
        if (!bins) {
            // Without given bins, x is binned here with binning seed 0, an empty third setting and
            // the fit's weights. Given bins must match max_bins.
            bins = std::make_shared<const BinnedColumns>(BinnedColumns::build(
                x, {*params.max_bins, binning_seed(0), {}}, options.sample_weight));
        } else if (bins->max_bins() != *params.max_bins) {
            internal_error("bins of max_bins = " + std::to_string(bins->max_bins()) +
                           " for a fit with max_bins = " + std::to_string(*params.max_bins));
        }
        VectorView target = y;
        std::span<const double> weights = options.sample_weight;
        // For a fit of some rows, the targets, weights and bins of those rows are gathered into
        // the workspace, or into own, which lives until fit returns. The state then sees only the
        // gathered data, and x and the row list are passed to it unchanged.
        if (!options.rows.empty()) {
            TreeWorkspace& storage = options.workspace ? *options.workspace : own.emplace();
            select_rows(options.rows, x.rows(), y, options.sample_weight, storage);
            // The storage's bins are filled with the selected rows of the full bins and then
            // shared with the state.
            storage.bins->assign_rows(*bins, options.rows);
            bins = storage.bins;
            target = VectorView(storage.target);
            weights = storage.sample_weight;
        }
        state = FittingState::create_binned(x, target, std::move(bins), recycled, options.rows);
        // The weights are set after creation and refer to either the caller's span or the gathered
        // buffer, so that buffer must outlive the fit.
        state.sample_weight = weights;
        // Without a run database the fit keeps no record.
        if (telemetry::is_logging_enabled()) record.emplace();
        BinnedEngine engine(state, refinement, split_strategy);
        run_actions(state, engine, params.n_iter, rng, record);
    } else {
        state = FittingState::create(x, y, options.sorted, recycled);
        state.sample_weight = options.sample_weight;
        if (telemetry::is_logging_enabled()) record.emplace();
        ExactEngine engine(state, refinement, split_strategy);
        run_actions(state, engine, params.n_iter, rng, record);
    }
    KAV_LOG_DEBUG(kTarget, "Split/Resplit/Merge counts: " + std::to_string(state.split_count) +
                               "/" + std::to_string(state.resplit_count) + "/0");
    // Read before the state is moved back into the workspace.
    const std::uint64_t iteration = state.iteration;
    auto converted = convert_state(state, options.evaluate_training_rows);
    // The state, whose grid values convert_state has moved out, returns to the workspace for the
    // next fit.
    if (recycled != nullptr) *recycled = std::move(state);
    // Sends the recorded events together with the final per-feature snapshots. Without a record
    // this does nothing.
    log_final_component_states(std::move(record), converted.second, iteration);
    return converted;
}

// Takes the state by value and converts that copy, leaving the caller's state untouched.
std::pair<FitResult, GridTensor> convert_state_to_result(FittingState state,
                                                         bool evaluate_training_rows) {
    return convert_state(state, evaluate_training_rows);
}

namespace {

// A fit that learns where missing values go names the interval of missing values in every
// feature: the one that held the feature's missing rows, which count to it, and for a feature
// without them the interval of the most training rows (the first of several).
void add_missing_intervals(const FittingState& state, GridTensor& grid) {
    // Only a fit that learns where missing values go fills state.missing_intervals. Otherwise the
    // grid gets no missing intervals.
    if (state.missing_intervals.empty()) return;
    grid.missing_intervals.resize(state.n_cols);
    for (std::size_t j = 0; j < state.n_cols; ++j) {
        auto& counts = grid.interval_counts[j];
        // The present rows of a feature are counted by present_end, and the rest of the n_rows are
        // missing. With no missing rows, counts {4, 7, 7} give interval 1, the first maximum.
        const std::uint64_t missing_rows = state.n_rows - state.present_end(j);
        if (missing_rows == 0) {
            grid.missing_intervals[j] = static_cast<std::uint64_t>(
                std::max_element(counts.begin(), counts.end()) - counts.begin());
        } else {
            grid.missing_intervals[j] = state.missing_intervals[j];
            checked_at(counts, state.missing_intervals[j]) += missing_rows;
        }
    }
}

// The conversion of convert_state_to_result; the state keeps everything but the grid values.
std::pair<FitResult, GridTensor> convert_state(FittingState& state, bool evaluate_training_rows) {
    const MatrixView& x = state.x;
    const std::size_t m = state.n_cols;
    GridTensor grid;
    grid.splits.resize(m);
    grid.intervals.resize(m);
    grid.interval_counts.resize(m);
    for (std::size_t j = 0; j < m; ++j) {
        const auto& positions = checked_at(state.split_positions, j);
        const std::uint64_t len = state.present_end(j);
        // The split value of a cut; a cut past the last sample has none.
        const auto value_at = [&](std::uint64_t p, double beyond) {
            // A position at or beyond len has no cut value, and the given bound (infinity) is used
            // instead.
            return p >= len ? beyond : state.cut_value(j, p);
        };
        // Each position p closes the interval [prev, p). Its lower bound is the cut at prev (minus
        // infinity for the first interval), its upper bound is the cut at p, and its count is p -
        // prev present rows. Positions {3, 8} with 10 present rows give counts {3, 5, 2}.
        std::uint64_t prev = 0;
        for (const std::uint64_t p : positions) {
            // Positions must not descend. Equal neighbours give an empty interval with count 0.
            if (p < prev)
                internal_error("split positions of feature " + std::to_string(j) +
                               " are out of order");
            grid.splits[j].push_back(value_at(p, kInf));
            grid.intervals[j].push_back(
                {prev == 0 ? -kInf : value_at(prev, kInf), value_at(p, kInf)});
            grid.interval_counts[j].push_back(p - prev);
            prev = p;
        }
        if (prev > len)
            internal_error("split position beyond the samples of feature " + std::to_string(j));
        // The last interval runs from the last cut to plus infinity and holds the remaining
        // present rows.
        grid.intervals[j].push_back({prev == 0 ? -kInf : value_at(prev, kInf), kInf});
        grid.interval_counts[j].push_back(len - prev);
    }
    add_missing_intervals(state, grid);
    // Category orders come only from a binned fit's bins.
    if (state.binned) grid.category_orders = state.binned->category_orders();
    grid.scaling = 1.0;
    grid.backbone_values = std::move(state.backbone_values);
    grid.tilt_values = std::move(state.tilt_values);
    grid.lambda_plus = state.lambda_plus;
    grid.lambda_minus = state.lambda_minus;
    // l2_identify puts the backbone and tilt values and the lambdas into canonical form, given the
    // interval counts. It runs after the missing rows have been added to those counts.
    l2_identify(grid.backbone_values, grid.tilt_values, grid.interval_counts, grid.lambda_plus,
                grid.lambda_minus);

    FitResult result;
    // Without evaluation, y_hat and residuals stay empty and the error is NaN.
    if (!evaluate_training_rows) {
        result.error = std::numeric_limits<double>::quiet_NaN();
        return {std::move(result), std::move(grid)};
    }
    // A fit of all rows predicts x directly. A fit of some rows first copies those rows of x into
    // a row-major buffer, so y_hat and the residuals follow the order of state.rows.
    if (state.rows.empty()) {
        result.y_hat = grid.predict(x);
    } else {
        std::vector<double> rows_of_x;
        rows_of_x.reserve(state.rows.size() * m);
        for (const std::uint32_t row : state.rows)
            for (std::size_t j = 0; j < m; ++j) rows_of_x.push_back(x(row, j));
        result.y_hat = grid.predict(MatrixView::row_major(rows_of_x.data(), state.rows.size(), m));
    }
    result.residuals.resize(result.y_hat.size());
    for (std::size_t i = 0; i < result.y_hat.size(); ++i)
        result.residuals[i] = state.y[i] - result.y_hat[i];
    result.error = weighted_mean_square(result.residuals, state.sample_weight);
    return {std::move(result), std::move(grid)};
}

}  // namespace

}  // namespace kav::grid_tensor
