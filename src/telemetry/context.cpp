#include "telemetry/context.hpp"

namespace kav::telemetry::context {
namespace {

thread_local std::optional<std::uint64_t> EPOCH;
thread_local std::optional<std::uint64_t> TREE_ID;

}  // namespace

std::optional<std::uint64_t> epoch() { return EPOCH; }
void set_epoch(std::optional<std::uint64_t> value) { EPOCH = value; }

std::optional<std::uint64_t> tree_id() { return TREE_ID; }
void set_tree_id(std::optional<std::uint64_t> value) { TREE_ID = value; }

}  // namespace kav::telemetry::context
