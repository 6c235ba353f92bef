/*
 * Turns a chart request into PNG bytes. The text is converted to the requested charset, encoded by
 * libqrencode with mask 0, re-masked in place by ApplyBestMask, reduced to one dark flag per
 * module, then laid out in whole pixels for WritePng. Encoding comes before layout because the
 * scale depends on the symbol's module count. Text that cannot be converted or is too long, and an
 * image too small, raise RequestError with 400; library failures surface as std::runtime_error or
 * std::bad_alloc. The C objects sit in handles, so these exceptions release them too.
 */
#include "chartd/symbol/Render.hpp"

#include "base/CHandle.hpp"
#include "chartd/symbol/MaskChoice.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <iconv.h>
#include <malloc.h>
#include <qrencode.h>

// libqrencode 4 exports these two steps of QRcode_encodeString but declares them only in its private
// headers. The known-answer tests check the result against QRcode_encodeString symbol for symbol.
extern "C" {
// Written by hand, so the compiler cannot check them against the library: with C linkage, a wrong
// parameter list would still link.
int Split_splitStringToQRinput(const char* string, QRinput* input, QRencodeMode hint, int casesensitive);
QRcode* QRcode_encodeMask(QRinput* input, int mask);
}

namespace tilemint::chartd {
namespace {

// The returned std::string copies the text before buffer goes out of scope.
std::string ErrnoText(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    return ::strerror_r(code, buffer, sizeof buffer);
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

void CloseIconv(iconv_t cd) noexcept {
    ::iconv_close(cd);
}
using IconvHandle = base::CHandle<iconv_t, CloseIconv>;

IconvHandle OpenIconv(const char* to, const char* from) {
    const iconv_t cd = ::iconv_open(to, from);
    // iconv_open reports failure as (iconv_t)-1, not null, so this must be tested before a handle
    // takes ownership.
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to + ": " +
                                 ErrnoText(errno));
    return IconvHandle(cd);
}

using QrCode = base::CHandle<QRcode*, QRcode_free>;
using QrInput = base::CHandle<QRinput*, QRinput_free>;

// Kept apart from ToQrLevel because the numbers differ: libqrencode counts L, M, Q, H as 0 to 3,
// while the format bits are 1, 0, 3, 2. A cast between them would write the wrong level into the
// symbol.
FormatLevel ToFormatLevel(EcLevel level) {
    switch (level) {
        case EcLevel::L:
            return FormatLevel::L;
        case EcLevel::M:
            return FormatLevel::M;
        case EcLevel::Q:
            return FormatLevel::Q;
        case EcLevel::H:
            return FormatLevel::H;
    }
    return FormatLevel::L;
}

// What QRcode_encodeString and QRcode_encodeData do, but with mask 0 and the mask then chosen by
// ApplyBestMask, which gives the same symbol in a fraction of libqrencode's own search.
QRcode* EncodeWithBestMask(const std::string& bytes, EcLevel level, Charset charset) {
    // Version 0 lets libqrencode pick the smallest version that holds the data.
    const QrInput input(QRinput_new2(0, ToQrLevel(level)));
    if (!input) return nullptr;
    // encodeString picks the shortest mix of segments but stops at a NUL; such data goes all in byte mode.
    const int split = bytes.find('\0') == std::string::npos
                          ? Split_splitStringToQRinput(bytes.c_str(), input.Get(),
                                                       charset == Charset::ShiftJis ? QR_MODE_KANJI : QR_MODE_8, 1)
                          : QRinput_append(input.Get(), QR_MODE_8, int(bytes.size()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()));
    if (split < 0) return nullptr;
    // The mask must be 0 here, since ApplyBestMask expects modules and format information in that
    // state. The caller owns the returned code.
    QRcode* code = QRcode_encodeMask(input.Get(), 0);
    if (code != nullptr) ApplyBestMask(code->data, code->width, ToFormatLevel(level));
    return code;
}

QrCode EncodeQr(const std::string& bytes, EcLevel level, Charset charset) {
    // Cleared so that a null result is not explained by an errno left over from an earlier call.
    errno = 0;
    QRcode* raw = EncodeWithBestMask(bytes, level, charset);
    if (raw == nullptr) {
        const int code = errno;
        if (code == ERANGE)
            throw RequestError(400, std::string("the text (") + std::to_string(bytes.size()) +
                                        " bytes) does not fit in a QR code at level " + LevelLetter(level));
        if (code == ENOMEM) throw std::bad_alloc();
        throw std::runtime_error("libqrencode cannot encode the text: " + ErrnoText(code));
    }
    return QrCode(raw);
}

}  // namespace

// The scale is the whole number of pixels per module that fits the shorter side, and the leftover
// is split around the symbol. With 21 modules, margin 4 and 200x100 pixels, the span is 29 and the
// scale 3, so 87 pixels are used: CodeLeft is 56 + 12 = 68 and CodeTop 6 + 12 = 18.
Layout LayoutChart(int modules, int margin, int width, int height) {
    const int side = std::min(width, height);
    const int span = modules + 2 * margin;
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
    layout.CodeLeft = (width - span * scale) / 2 + margin * scale;
    layout.CodeTop = (height - span * scale) / 2 + margin * scale;
    return layout;
}

std::string ConvertCharset(std::string_view utf8, Charset charset) {
    if (charset == Charset::Utf8) return std::string(utf8);
    const IconvHandle cd = OpenIconv(charset == Charset::Latin1 ? "ISO-8859-1" : "SHIFT_JIS", "UTF-8");
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    std::size_t done = 0;
    // iconv advances in and inLeft itself, so each pass resumes where the last stopped. outPtr is
    // rebuilt from done because the resize may move the buffer. Empty text skips the loop and
    // gives an empty string.
    while (inLeft > 0) {
        char* outPtr = out.data() + done;
        std::size_t outLeft = out.size() - done;
        const std::size_t result = ::iconv(cd.Get(), &in, &inLeft, &outPtr, &outLeft);
        done = out.size() - outLeft;
        if (result != std::size_t(-1)) break;
        const int code = errno;
        if (code == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        const char* target = charset == Charset::Latin1 ? "ISO-8859-1" : "Shift_JIS";
        // On these errors iconv leaves the input at the offending sequence, so the size less
        // inLeft is its byte offset.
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
    symbol.Version = code.Get()->version;
    symbol.Modules = code.Get()->width;
    symbol.Level = request.Level;
    const std::size_t count = std::size_t(symbol.Modules) * std::size_t(symbol.Modules);
    symbol.Dark.resize(count);
    // Only bit 0 is the colour; the higher bits are libqrencode's module flags.
    for (std::size_t i = 0; i < count; ++i) symbol.Dark[i] = code.Get()->data[i] & 1;
    return symbol;
}

std::vector<unsigned char> RenderChart(const ChartRequest& request) {
    const QrSymbol symbol = EncodeSymbol(request);
    return WritePng(symbol, LayoutChart(symbol.Modules, request.Margin, request.Width, request.Height), request.Dark,
                    request.Light);
}

// Both settings are process-wide in glibc. Up to 64 MiB free at the top of the heap is kept, and
// blocks under 4 MiB come from the heap rather than from mappings that go back to the kernel on
// every free.
void KeepFreedMemoryForReuse() noexcept {
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace tilemint::chartd
