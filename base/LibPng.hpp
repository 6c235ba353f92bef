#pragma once
// The libpng plumbing every reader and writer of ours shares: an error context that keeps libpng's own
// message, a memory ceiling for a reader, owners of libpng's read and write structures, and write callbacks
// that no exception crosses.
// Header-only; its users link libpng themselves.

#include "base/CHandle.hpp"

#include <png.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace tilemint::base {

// Where libpng's error callback leaves its message. Plain data: libpng leaves a failing call by longjmp
// to the setjmp(png_jmpbuf(png)) of that call, which skips destructors, so the frame between the setjmp
// and the libpng call must hold only trivially destructible values.
struct PngErrorContext {
    char Message[256] = "unknown error";

    // libpng's error callback (the context is libpng's error pointer): keeps the message, then jumps.
    static void OnError(png_structp png, png_const_charp message) {
        auto* context = static_cast<PngErrorContext*>(png_get_error_ptr(png));
        if (context != nullptr)
            std::snprintf(context->Message, sizeof context->Message, "%s",
                          message != nullptr ? message : "unknown error");
        png_longjmp(png, 1);
    }
    // Warnings are dropped: what matters to us is reported as an error.
    static void OnWarning(png_structp, png_const_charp) {}
};

// A ceiling on the memory libpng, and zlib under it, holds at once for one picture. Given to CreatePngReader,
// every allocation of that reader goes through Allocate and Free; one that would take InUse past Limit is
// refused (libpng then fails the call with its own out-of-memory error) and Refused is set. Peak is the most
// held at once. Plain data, as the error context, and the callbacks throw nothing.
struct PngMemoryBudget {
    std::size_t Limit = 0;
    std::size_t InUse = 0;
    std::size_t Peak = 0;
    bool Refused = false;

    // Each block starts with its size, so that Free can give it back to the count.
    static constexpr std::size_t BlockHeader = alignof(std::max_align_t);

    static png_voidp Allocate(png_structp png, png_alloc_size_t size) noexcept {
        auto* budget = static_cast<PngMemoryBudget*>(png_get_mem_ptr(png));
        if (size > budget->Limit - budget->InUse) {
            budget->Refused = true;
            return nullptr;
        }
        void* block = std::malloc(BlockHeader + size);
        if (block == nullptr) return nullptr;
        std::memcpy(block, &size, sizeof size);
        budget->InUse += size;
        budget->Peak = std::max(budget->Peak, budget->InUse);
        return static_cast<unsigned char*>(block) + BlockHeader;
    }
    static void Free(png_structp png, png_voidp pointer) noexcept {
        if (pointer == nullptr) return;
        auto* budget = static_cast<PngMemoryBudget*>(png_get_mem_ptr(png));
        unsigned char* block = static_cast<unsigned char*>(pointer) - BlockHeader;
        png_alloc_size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        budget->InUse -= size;
        std::free(block);
    }
};

// libpng's read or write structure with its info structure; both or neither are set.
struct PngStructs {
    png_structp Png = nullptr;
    png_infop Info = nullptr;
    friend bool operator==(const PngStructs&, const PngStructs&) = default;
};

inline void DestroyPngRead(PngStructs structs) noexcept {
    png_destroy_read_struct(&structs.Png, &structs.Info, nullptr);
}
inline void DestroyPngWrite(PngStructs structs) noexcept {
    png_destroy_write_struct(&structs.Png, &structs.Info);
}

using PngReadHandle = CHandle<PngStructs, DestroyPngRead>;
using PngWriteHandle = CHandle<PngStructs, DestroyPngWrite>;

// libpng's read structures, reporting errors to context and, when memory is given, taking their memory within
// it (both must outlive them). Throws std::bad_alloc when libpng cannot allocate them.
inline PngReadHandle CreatePngReader(PngErrorContext& context, PngMemoryBudget* memory = nullptr) {
    png_structp png = memory == nullptr
                          ? png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, PngErrorContext::OnError,
                                                   PngErrorContext::OnWarning)
                          : png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &context, PngErrorContext::OnError,
                                                     PngErrorContext::OnWarning, memory, PngMemoryBudget::Allocate,
                                                     PngMemoryBudget::Free);
    if (png == nullptr) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw std::bad_alloc();
    }
    return PngReadHandle({png, info});
}

// libpng's write structures, reporting errors to context (which must outlive them). Throws std::bad_alloc
// when libpng cannot allocate them.
inline PngWriteHandle CreatePngWriter(PngErrorContext& context) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, PngErrorContext::OnError, PngErrorContext::OnWarning);
    if (png == nullptr) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    return PngWriteHandle({png, info});
}

// A write callback (png_set_write_fn) appending to the std::vector<unsigned char> given as its io pointer.
// Memory running out ends the write through png_error, with no exception crossing libpng.
inline void AppendPngBytes(png_structp png, png_bytep data, size_t length) {
    bool failed = false;
    try {
        auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
        out->insert(out->end(), data, data + length);
    } catch (...) {
        failed = true;
    }
    if (failed) png_error(png, "out of memory while writing the picture");
}

// The flush callback for an in-memory write: nothing to do.
inline void FlushNothing(png_structp) {}

}  // namespace tilemint::base
