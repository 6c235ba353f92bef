#pragma once
// KeepFreedMemoryForReuse: glibc's malloc tuned for a process that serves pictures;
// ReturnFreedMemory: what it keeps, given back when a store of many blocks has let go of them.

#include <malloc.h>

namespace tilemint::base {

// Process-wide glibc malloc policy for serving: freed memory is kept for the next picture instead
// of going back to the kernel after each one (a large picture's rows of some hundred KiB otherwise
// cost a brk shrink and page faults per request). Memory stays bounded by the peak in use. Call
// once, before the threads start; harmless to call again.
// On Windows, whose heap takes no such policy (it keeps freed blocks for reuse on its own), nothing.
inline void KeepFreedMemoryForReuse() noexcept {
#ifndef _WIN32
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
}

// Gives the kernel back the whole pages of every free block in every arena, those amid blocks in use
// too, which the trim threshold above leaves alone. For a process that has just freed many blocks
// it had kept for long (an answer cache turning over): freed small blocks scattered through the heap
// are otherwise held for good, beside the memory that replaced them. Walks every arena under its
// lock: call it once per many megabytes freed, not per block. Never fails. On Windows, whose heap
// decommits free pages on its own, nothing.
inline void ReturnFreedMemory() noexcept {
#ifndef _WIN32
    ::malloc_trim(0);
#endif
}

}  // namespace tilemint::base
