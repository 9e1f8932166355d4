#pragma once
// Hints about how memory is used. They change no result; the binned fit's gathers by sample
// index over arrays of many megabytes use them to spare most TLB misses.
#include <cstddef>

namespace kav {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages.
// Call it before the memory is first written: pages already in place stay as they are.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace kav
