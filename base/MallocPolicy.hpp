#pragma once
// KeepFreedMemoryForReuse: glibc's malloc tuned for a process that serves pictures.

#include <malloc.h>

namespace tilemint::base {

// Process-wide glibc malloc policy for serving: freed memory is kept for the next picture instead
// of going back to the kernel after each one (a large picture's rows of some hundred KiB otherwise
// cost a brk shrink and page faults per request). Memory stays bounded by the peak in use. Call
// once, before the threads start; harmless to call again.
inline void KeepFreedMemoryForReuse() noexcept {
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace tilemint::base
