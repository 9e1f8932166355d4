#pragma once
// Hints that start loading a cache line ahead of a random access. They change no result; the
// engine's gathers by sample index use them to keep many loads in flight.

#include <cstddef>

namespace kav {

// How many iterations ahead a gather asks for its data.
inline constexpr std::size_t kPrefetchDistance = 32;

inline void prefetch_read(const void* address) { __builtin_prefetch(address, 0); }
inline void prefetch_write(const void* address) { __builtin_prefetch(address, 1); }

}  // namespace kav
