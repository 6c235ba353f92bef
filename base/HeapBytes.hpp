#pragma once
// HeapBytes: what glibc's malloc really takes for a block, beyond the bytes asked for.

#include <cstddef>
#include <string>

#include <malloc.h>

namespace tilemint::base {

// The bytes malloc takes for a block of `asked` bytes: the block and its size word, rounded up to
// malloc's 16-byte steps, at least its smallest chunk of 32. For a block not yet allocated.
constexpr std::size_t HeapChunkBytes(std::size_t asked) noexcept {
    constexpr std::size_t Word = sizeof(std::size_t), Step = 16, Smallest = 32;
    const std::size_t chunk = (asked + Word + Step - 1) / Step * Step;
    return chunk < Smallest ? Smallest : chunk;
}

// The bytes malloc took for block (from malloc or the default operator new): its usable size and
// its size word. 0 for nullptr.
inline std::size_t HeapBlockBytes(const void* block) noexcept {
#ifdef _WIN32
    // The Windows C runtime's heap reports a block's size with _msize (without glibc's rounding).
    return block == nullptr ? 0 : ::_msize(const_cast<void*>(block)) + sizeof(std::size_t);
#else
    return block == nullptr ? 0 : ::malloc_usable_size(const_cast<void*>(block)) + sizeof(std::size_t);
#endif
}

// The heap block a string's characters take; 0 while they fit in the string itself.
inline std::size_t HeapBytesOf(const std::string& text) noexcept {
    static const std::size_t InPlace = std::string().capacity();
    return text.capacity() > InPlace ? HeapBlockBytes(text.data()) : 0;
}

}  // namespace tilemint::base
