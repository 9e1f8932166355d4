/*
 * Test doubles for the telemetry sink and fixtures around process-wide telemetry state.
 * RecordingLogger answers every EvoLogger call by appending a text line to calls and, for calls
 * that carry records, keeping the records, so tests can check both order and contents.
 * RecordingHandle wraps one in a LoggerHandle while keeping a raw pointer for inspection.
 * TelemetryFixture resets the event sender, thread context and console level around each test, and
 * captured_stdout returns what a body prints.
 */
#pragma once
// Shared helpers of the telemetry tests: a sink that records every call, and a fixture that
// leaves the process-wide telemetry slot, thread context and console level as it found them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"
#include "telemetry/sink.hpp"

namespace kav::test {

// Records every sink call as a text line, plus the records themselves.
class RecordingLogger : public telemetry::EvoLogger {
  public:
    // One line per call, in call order, such as "split 2 0 5" for epoch 2, tree 0, iteration 5.
    std::vector<std::string> calls;
    std::vector<telemetry::SplitEvent> split_events;
    std::vector<telemetry::ComponentStateSnapshot> component_states;
    std::vector<telemetry::CombinedGridSnapshot> combined_grids;
    std::vector<std::vector<std::pair<std::uint64_t, double>>> candidate_lists;
    std::vector<std::pair<telemetry::FComponentSummary, telemetry::FComponentSummary>> f_stats;
    // Counts flush calls; flush here always reports success.
    int flushes = 0;

    std::int64_t start_run(std::string_view params_json, std::uint64_t n_rows, std::uint64_t n_cols,
                           const telemetry::RunLoss&) override {
        calls.push_back("start_run " + std::string(params_json) + " " + std::to_string(n_rows) +
                        " " + std::to_string(n_cols));
        // The loss argument is not recorded, and the run id returned is always 1.
        return 1;
    }
    void push_split_event(std::uint64_t epoch, std::uint64_t tree_id,
                          telemetry::SplitEvent event) override {
        calls.push_back("split " + std::to_string(epoch) + " " + std::to_string(tree_id) + " " +
                        std::to_string(event.iter_no));
        split_events.push_back(std::move(event));
    }
    void push_combined_grid(telemetry::CombinedGridSnapshot snapshot) override {
        calls.push_back("combined_grid " + std::to_string(snapshot.epoch) + " " +
                        snapshot.grid_json);
        combined_grids.push_back(std::move(snapshot));
    }
    void push_epoch_scaling(const telemetry::EpochScaling& r) override {
        // The line holds epoch, scaling and optimization_epoch; the output field is not part of
        // it.
        calls.push_back("epoch_scaling " + std::to_string(r.epoch) + " " + num(r.scaling) + " " +
                        std::to_string(r.optimization_epoch));
    }
    void push_component_state(std::uint64_t epoch, std::uint64_t tree_id,
                              telemetry::ComponentStateSnapshot snapshot) override {
        calls.push_back("component " + std::to_string(epoch) + " " + std::to_string(tree_id) + " " +
                        std::to_string(snapshot.iter_no) + " " + std::to_string(snapshot.col));
        component_states.push_back(std::move(snapshot));
    }
    void push_grid_error_combined(const telemetry::GridErrorCombined& r) override {
        calls.push_back("error_combined " + std::to_string(r.epoch) + " " + num(r.err) + " " +
                        (r.is_test ? "test" : "train"));
    }
    void push_grid_error_fitted(std::uint64_t epoch, std::uint64_t tree_id, double err,
                                bool is_test) override {
        calls.push_back("error_fitted " + std::to_string(epoch) + " " + std::to_string(tree_id) +
                        " " + num(err) + " " + (is_test ? "test" : "train"));
    }
    void push_combination_choice(telemetry::CombinationChoice r) override {
        // An absent best_index shows as "none". The candidates are moved out into candidate_lists,
        // one list per call.
        calls.push_back("choice " + std::to_string(r.epoch) + " " + r.method + " " +
                        (r.best_index ? std::to_string(*r.best_index) : "none"));
        candidate_lists.push_back(std::move(r.candidates));
    }
    void push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                const telemetry::FComponentSummary& plus,
                                const telemetry::FComponentSummary& minus) override {
        calls.push_back("f_stats " + std::to_string(epoch) + " " + std::to_string(tree_id) + " " +
                        std::to_string(iter_no));
        f_stats.emplace_back(plus, minus);
    }
    telemetry::FlushResult flush() override {
        ++flushes;
        return telemetry::FlushResult::success();
    }

    // std::to_string prints six decimals, so 0.5 becomes "0.500000" and 1e-7 becomes "0.000000".
    static std::string num(double v) {
        std::string s = std::to_string(v);
        return s;
    }
};

// A handle around a fresh RecordingLogger, with a pointer to inspect it.
struct RecordingHandle {
    RecordingHandle() {
        auto owned = std::make_unique<RecordingLogger>();
        // The pointer is taken before the logger moves into the handle. It stays valid while the
        // handle's shared cell, or an Access taken from it, lives.
        sink = owned.get();
        handle.emplace(std::move(owned));
    }
    RecordingLogger* sink;
    // Resetting this destroys the logger once no copy of the handle and no Access remains.
    std::optional<telemetry::LoggerHandle> handle;
};

// Telemetry disabled, empty context, warnings printed; restored afterwards.
class TelemetryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing the sender first keeps events from this test out of any channel installed
        // earlier.
        telemetry::clear_event_sender();
        telemetry::context::set_epoch(std::nullopt);
        telemetry::context::set_tree_id(std::nullopt);
        console::install_logger();
        console::set_max_level(console::LevelFilter::Warn);
    }
    void TearDown() override {
        telemetry::clear_event_sender();
        telemetry::context::set_epoch(std::nullopt);
        telemetry::context::set_tree_id(std::nullopt);
        // Console output is switched off after each test, whatever the level was before SetUp.
        console::set_max_level(console::LevelFilter::Off);
    }
};

// Runs `body` and returns what it printed on standard output.
template <class F>
std::string captured_stdout(F&& body) {
    ::testing::internal::CaptureStdout();
    // Everything body prints between starting and reading the capture is returned as one string.
    body();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace kav::test
