/*
 * Stores the epoch, tree id and stage output in thread_local cells, so each thread reads only what
 * it set itself. The getters return copies and the setters overwrite.
 */
#include "telemetry/context.hpp"

namespace kav::telemetry::context {
namespace {

thread_local std::optional<std::uint64_t> EPOCH;
thread_local std::optional<std::uint64_t> TREE_ID;
thread_local StageOutput STAGE_OUTPUT;

}  // namespace

std::optional<std::uint64_t> epoch() { return EPOCH; }
void set_epoch(std::optional<std::uint64_t> value) { EPOCH = value; }

std::optional<std::uint64_t> tree_id() { return TREE_ID; }
void set_tree_id(std::optional<std::uint64_t> value) { TREE_ID = value; }

StageOutput stage_output() { return STAGE_OUTPUT; }
void set_stage_output(StageOutput value) { STAGE_OUTPUT = value; }

}  // namespace kav::telemetry::context
