#pragma once
// The logger sink that receives telemetry messages, and the handle through which the boosting
// driver owns it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "telemetry/types.hpp"

namespace kav::telemetry {

// Outcome of a flush: success, or an error that carries a message text.
class [[nodiscard]] FlushResult {
  public:
    static FlushResult success() { return FlushResult(); }
    static FlushResult failure(std::string message) {
        FlushResult result;
        result.error_ = std::move(message);
        return result;
    }

    bool ok() const { return !error_.has_value(); }
    // The error text; empty on success.
    const std::string& message() const {
        static const std::string kEmpty;
        return error_ ? *error_ : kEmpty;
    }

  private:
    std::optional<std::string> error_;
};

// The sink interface. Push operations only buffer and never fail; `flush` writes what was
// buffered. Records passed by value are taken over by the sink.
class EvoLogger {
  public:
    virtual ~EvoLogger() = default;

    virtual std::int64_t start_run(std::string_view params_json, std::uint64_t n_rows,
                                   std::uint64_t n_cols, const RunLoss& loss) = 0;
    virtual void push_split_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEvent event) = 0;
    virtual void push_combined_grid(CombinedGridSnapshot snapshot) = 0;
    virtual void push_epoch_scaling(const EpochScaling& record) = 0;
    virtual void push_component_state(std::uint64_t epoch, std::uint64_t tree_id,
                                      ComponentStateSnapshot snapshot) = 0;
    virtual void push_grid_error_combined(const GridErrorCombined& record) = 0;
    virtual void push_grid_error_fitted(std::uint64_t epoch, std::uint64_t tree_id, double err,
                                        bool is_test) = 0;
    virtual void push_combination_choice(CombinationChoice record) = 0;
    virtual void push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id,
                                        std::uint64_t iter_no, const FComponentSummary& plus,
                                        const FComponentSummary& minus) = 0;
    virtual FlushResult flush() = 0;
};

// Shared ownership of one sink, meant for one thread. Every call goes through `access()`, which
// grants exclusive use for the lifetime of the returned guard; a second access while one is
// held (re-entrancy, or a stray second thread) is refused with an InternalError instead of
// letting two callers interleave inside the sink.
class LoggerHandle {
    struct Cell {
        std::unique_ptr<EvoLogger> logger;
        std::atomic<bool> in_use{false};
    };

  public:
    explicit LoggerHandle(std::unique_ptr<EvoLogger> logger) {
        if (!logger) internal_error("logger handle needs a logger");
        cell_ = std::make_shared<Cell>();
        cell_->logger = std::move(logger);
    }

    class Access {
      public:
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        ~Access() { cell_->in_use.store(false, std::memory_order_release); }

        EvoLogger& operator*() const { return *cell_->logger; }
        EvoLogger* operator->() const { return cell_->logger.get(); }

      private:
        friend class LoggerHandle;
        explicit Access(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
        std::shared_ptr<Cell> cell_;  // keeps the sink alive even if the handle goes first
    };

    Access access() const {
        bool expected = false;
        if (!cell_->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            internal_error("logger is already in use");
        }
        return Access(cell_);
    }

    long use_count() const { return cell_.use_count(); }

  private:
    std::shared_ptr<Cell> cell_;
};

}  // namespace kav::telemetry
