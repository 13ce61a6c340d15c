// Hands free heap memory back to the system after a large piece of work.
//
// Blocks freed after a large message (its copies, a parsed tree) stay in
// the allocator's free lists, and the heap top cannot shrink below the last
// block still in use; ReleaseFreeMemoryAfter trims every arena, returning
// free pages anywhere in the heap. Trimming walks the heap, so it is done
// only for work of kReleaseAfterBytes or more.
//
// Threads: any thread; the allocator locks each arena while it trims it.
#pragma once

#include <cstddef>

namespace TamberUtils {

constexpr size_t kReleaseAfterBytes = size_t(1) << 20;

// Trims the heap when `bytes` (the size of the work just finished) is at
// least kReleaseAfterBytes; else does nothing.
void ReleaseFreeMemoryAfter(size_t bytes);

}  // namespace TamberUtils
