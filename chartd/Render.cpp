/*
 * Draws a chart request as a one-bit greyscale PNG held in memory. The text is converted to the
 * requested charset and encoded as a QR symbol, whose module count then decides the layout, and
 * the symbol and layout together drive the row writer. Handles own the iconv, libqrencode and
 * libpng resources, so an exception at any stage releases them. Input that cannot be converted,
 * encoded or fitted ends in a RequestError, while library failures surface as other exceptions.
 */
#include "chartd/Render.hpp"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <iconv.h>
#include <malloc.h>
#include <png.h>
#include <qrencode.h>

namespace tilemint::chartd {
namespace {

std::string ErrnoText(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    return ::strerror_r(code, buffer, sizeof buffer);
}

const char* LevelName(EcLevel level) {
    switch (level) {
        case EcLevel::L:
            return "L";
        case EcLevel::M:
            return "M";
        case EcLevel::Q:
            return "Q";
        case EcLevel::H:
            return "H";
    }
    return "?";
}

QRecLevel ToQrLevel(EcLevel level) {
    switch (level) {
        case EcLevel::L:
            return QR_ECLEVEL_L;
        case EcLevel::M:
            return QR_ECLEVEL_M;
        case EcLevel::Q:
            return QR_ECLEVEL_Q;
        case EcLevel::H:
            return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_L;
}

// Owns one iconv descriptor. The value iconv_open returns on failure also marks a handle that was
// moved from, so the destructor closes each descriptor once.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
        if (cd_ == invalid())
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to + ": " +
                                     ErrnoText(errno));
    }
    IconvHandle(IconvHandle&& other) noexcept : cd_(std::exchange(other.cd_, invalid())) {}
    IconvHandle& operator=(IconvHandle&& other) noexcept {
        // The descriptor held before goes to other, whose destructor closes it.
        std::swap(cd_, other.cd_);
        return *this;
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    ~IconvHandle() {
        if (cd_ != invalid()) ::iconv_close(cd_);
    }
    iconv_t get() const noexcept { return cd_; }

private:
    static iconv_t invalid() noexcept { return reinterpret_cast<iconv_t>(-1); }
    iconv_t cd_;
};

struct QrFree {
    void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};
using QrCode = std::unique_ptr<QRcode, QrFree>;

QrCode EncodeQr(const std::string& bytes, EcLevel level, Charset charset) {
    // The cause of a failure is read from errno below, so a value left by an earlier call must not
    // pass for ERANGE. Version 0 in both calls lets the library choose the smallest symbol that
    // holds the data.
    errno = 0;
    // encodeString picks the shortest mix of segments but stops at a NUL; such data goes all in byte mode.
    QRcode* raw = bytes.find('\0') == std::string::npos
                      ? QRcode_encodeString(bytes.c_str(), 0, ToQrLevel(level),
                                            charset == Charset::ShiftJis ? QR_MODE_KANJI : QR_MODE_8, 1)
                      : QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                                          ToQrLevel(level));
    if (raw == nullptr) {
        // Saved at once, since building the message may change errno.
        const int code = errno;
        if (code == ERANGE)
            throw RequestError(400, std::string("the text (") + std::to_string(bytes.size()) +
                                        " bytes) does not fit in a QR code at level " + LevelName(level));
        if (code == ENOMEM) throw std::bad_alloc();
        throw std::runtime_error("libqrencode cannot encode the text: " + ErrnoText(code));
    }
    return QrCode(raw);
}

// libpng reports errors by calling this and expects it never to return; the jump lands in
// WriteImage, whose frame holds only trivially destructible values.
struct PngErrorText {
    char text[256] = "libpng failed";
};

void OnPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngErrorText*>(png_get_error_ptr(png));
    // The message is copied before the jump, which abandons the libpng frames it may live in;
    // longer texts are cut to the buffer.
    if (sink != nullptr) std::snprintf(sink->text, sizeof sink->text, "libpng: %s", message);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngWrite(png_structp png, png_bytep data, size_t length) {
    // A C++ exception must not travel through libpng's C frames, and a jump out of the handler
    // would skip its cleanup. The failure is therefore only noted in the handler and reported once
    // that has ended.
    bool failed = false;
    try {
        auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
        out->insert(out->end(), data, data + length);
    } catch (...) {
        failed = true;
    }
    if (failed) png_error(png, "out of memory while writing the picture");
}

// The vector needs no flushing, but a null callback would make libpng fall back to its stdio
// default and treat the vector as a FILE.
void OnPngFlush(png_structp) {}

// Owns the write struct and its info struct, which libpng destroys together; a null png_ marks a
// handle that was moved from.
class PngWriteHandle {
public:
    explicit PngWriteHandle(PngErrorText& errors)
            : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, OnPngError, OnPngWarning)) {
        if (png_ == nullptr) throw std::bad_alloc();
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            // The destructor does not run for an object whose constructor throws, so the write
            // struct is released by hand.
            png_destroy_write_struct(&png_, nullptr);
            throw std::bad_alloc();
        }
    }
    PngWriteHandle(PngWriteHandle&& other) noexcept
            : png_(std::exchange(other.png_, nullptr)), info_(std::exchange(other.info_, nullptr)) {}
    PngWriteHandle& operator=(PngWriteHandle&& other) noexcept {
        std::swap(png_, other.png_);
        std::swap(info_, other.info_);
        return *this;
    }
    PngWriteHandle(const PngWriteHandle&) = delete;
    PngWriteHandle& operator=(const PngWriteHandle&) = delete;
    ~PngWriteHandle() {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }
    png_structp png() const noexcept { return png_; }
    png_infop info() const noexcept { return info_; }

private:
    png_structp png_;
    png_infop info_ = nullptr;
};

// Blackens count pixels from first on, as 0 is black in one-bit grey. The leftmost pixel is the
// high bit of its byte: pixel 10 is mask 0x20 in row[1].
void ClearBits(unsigned char* row, int first, int count) {
    for (int x = first; x < first + count; ++x) row[x >> 3] &= static_cast<unsigned char>(~(0x80u >> (x & 7)));
}

// Everything libpng may jump out of happens here, with no object that has a destructor in scope.
bool WriteImage(png_structp png, png_infop info, const Layout& layout, const QrSymbol& symbol, unsigned char* row,
                unsigned char* whiteRow, std::size_t rowBytes) {
    // Returns 0 when first called and non-zero when OnPngError jumps back here. Calls that may
    // raise a libpng error belong after this line, while this frame is still active.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, png_uint_32(layout.Width), png_uint_32(layout.Height), 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Bilevel rows repeat module by module: no filter and the fastest zlib level keep the file small enough.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    const int codePixels = layout.Modules * layout.Scale;
    // Matches no module row, so the first row of the code is built.
    int preparedModuleRow = -1;
    for (int y = 0; y < layout.Height; ++y) {
        const int inCode = y - layout.CodeTop;
        if (inCode < 0 || inCode >= codePixels) {
            png_write_row(png, whiteRow);
            continue;
        }
        const int moduleRow = inCode / layout.Scale;
        if (moduleRow != preparedModuleRow) {
            // Each module row is built once and written Scale times. It starts from white because
            // ClearBits can only darken, and the previous row's modules would otherwise remain.
            std::memcpy(row, whiteRow, rowBytes);
            const std::uint8_t* modules = symbol.Dark.data() + std::size_t(moduleRow) * std::size_t(symbol.Modules);
            for (int column = 0; column < layout.Modules; ++column)
                if (modules[column] != 0) ClearBits(row, layout.CodeLeft + column * layout.Scale, layout.Scale);
            preparedModuleRow = moduleRow;
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

Layout LayoutChart(int modules, int margin, int width, int height) {
    const int side = std::min(width, height);
    const int span = modules + 2 * margin;
    // Whole pixels per module, rounded down. For 21 modules, margin 4 and 300x200 pixels, the span
    // is 29 and the scale 200 / 29 = 6. A result of 0 means not even one pixel per module.
    const int scale = side / span;
    if (scale < 1)
        throw RequestError(400, "the QR code with its margin is " + std::to_string(span) +
                                    " modules wide and does not fit in " + std::to_string(width) + "x" +
                                    std::to_string(height) + " pixels");
    Layout layout;
    layout.Width = width;
    layout.Height = height;
    layout.Modules = modules;
    layout.Margin = margin;
    layout.Scale = scale;
    // Centres code and margin together, then steps over the margin. In the 300x200 example they
    // take 174 pixels, so CodeLeft is 63 + 24 = 87 and CodeTop 13 + 24 = 37. An odd spare pixel
    // goes to the right or bottom.
    layout.CodeLeft = (width - span * scale) / 2 + margin * scale;
    layout.CodeTop = (height - span * scale) / 2 + margin * scale;
    return layout;
}

std::string ConvertCharset(std::string_view utf8, Charset charset) {
    if (charset == Charset::Utf8) return std::string(utf8);
    IconvHandle cd(charset == Charset::Latin1 ? "ISO-8859-1" : "SHIFT_JIS", "UTF-8");
    // Both targets use at most two bytes for a character, so one round normally suffices; E2BIG
    // still grows the buffer.
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    std::size_t done = 0;
    while (inLeft > 0) {
        // Recomputed each round because resize may move the buffer. iconv itself advances in and
        // inLeft, so the next round continues where this one stopped.
        char* outPtr = out.data() + done;
        std::size_t outLeft = out.size() - done;
        const std::size_t result = ::iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        done = out.size() - outLeft;
        if (result != std::size_t(-1)) break;
        const int code = errno;
        if (code == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        const char* target = charset == Charset::Latin1 ? "ISO-8859-1" : "Shift_JIS";
        // EILSEQ is a sequence that is invalid or has no counterpart in the target, EINVAL one cut
        // off at the end. The reported offset counts from 0: in "abc€" for Latin-1 it is 3.
        if (code == EILSEQ || code == EINVAL)
            throw RequestError(400, std::string("the text cannot be converted to ") + target + " (choe) at byte " +
                                        std::to_string(utf8.size() - inLeft) + ": " + ErrnoText(code));
        throw std::runtime_error(std::string("iconv to ") + target + " failed: " + ErrnoText(code));
    }
    out.resize(done);
    return out;
}

QrSymbol EncodeSymbol(const ChartRequest& request) {
    const std::string bytes = ConvertCharset(request.Data, request.Charset);
    const QrCode code = EncodeQr(bytes, request.Level, request.Charset);
    QrSymbol symbol;
    symbol.Version = code->version;
    symbol.Modules = code->width;
    symbol.Level = request.Level;
    const std::size_t count = std::size_t(code->width) * std::size_t(code->width);
    symbol.Dark.resize(count);
    // libqrencode keeps the colour in the lowest bit, 1 for dark; the higher bits describe the
    // module's role and are dropped.
    for (std::size_t i = 0; i < count; ++i) symbol.Dark[i] = code->data[i] & 1;
    return symbol;
}

std::vector<unsigned char> WritePng(const QrSymbol& symbol, const Layout& layout) {
    // Rounded up to whole bytes: 300 pixels take 38.
    const std::size_t rowBytes = (std::size_t(layout.Width) + 7) / 8;
    std::vector<unsigned char> row(rowBytes);
    std::vector<unsigned char> whiteRow(rowBytes, 0xFF);
    std::vector<unsigned char> png;
    png.reserve(1024 + rowBytes * std::size_t(layout.Height) / 8);

    // Declared before the writer so that it outlives it, since libpng holds its address. The
    // buffers are allocated out here because a jump out of WriteImage would skip their
    // destructors.
    PngErrorText errors;
    PngWriteHandle writer(errors);
    png_set_write_fn(writer.png(), &png, OnPngWrite, OnPngFlush);
    if (!WriteImage(writer.png(), writer.info(), layout, symbol, row.data(), whiteRow.data(), rowBytes))
        throw std::runtime_error(errors.text);
    return png;
}

std::vector<unsigned char> RenderChart(const ChartRequest& request) {
    const QrSymbol symbol = EncodeSymbol(request);
    return WritePng(symbol, LayoutChart(symbol.Modules, request.Margin, request.Width, request.Height));
}

// Applies to the whole process: blocks below 4 MiB come from the heap, and up to 64 MiB free at
// its top stays with the process. Setting these also turns off glibc's own adjustment of the
// thresholds.
void KeepFreedMemoryForReuse() noexcept {
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace tilemint::chartd
