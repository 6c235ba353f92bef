#pragma once
// The libpng plumbing every reader and writer of ours shares: an error context that keeps libpng's own
// message, owners of libpng's read and write structures, and write callbacks that no exception crosses.
// Header-only; its users link libpng themselves.

#include "base/CHandle.hpp"

#include <png.h>

#include <cstdio>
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

// libpng's read structures, reporting errors to Context (which must outlive them). Raises std::bad_alloc
// when libpng cannot allocate them.
inline PngReadHandle CreatePngReader(PngErrorContext& context) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, PngErrorContext::OnError, PngErrorContext::OnWarning);
    if (png == nullptr) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw std::bad_alloc();
    }
    return PngReadHandle({png, info});
}

// libpng's write structures, reporting errors to Context (which must outlive them). Raises std::bad_alloc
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
