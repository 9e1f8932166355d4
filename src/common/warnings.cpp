/*
 * Keeps a per-thread stack of collectors: each constructor pushes itself, its destructor restores
 * the one before, and warn appends to the top.
 */
#include "common/warnings.hpp"

#include <utility>

namespace kav::warnings {
namespace {

thread_local Collector* t_collector = nullptr;

}  // namespace

Collector::Collector() : previous_(t_collector) { t_collector = this; }

Collector::~Collector() { t_collector = previous_; }

void warn(Category category, std::string message) {
    if (t_collector != nullptr) t_collector->warnings_.push_back({category, std::move(message)});
}

}  // namespace kav::warnings
