#include "chartd/symbol/Encode.hpp"

#include "base/CHandle.hpp"
#include "base/ErrnoText.hpp"
#include "chartd/symbol/Charset.hpp"
#include "chartd/symbol/MaskChoice.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <qrencode.h>

// libqrencode exports these two steps of QRcode_encodeString (since 3.2.0, as Debian's symbols file
// records; the build asks for that version) but declares them only in its private headers. The known-answer tests check the result against QRcode_encodeString symbol for symbol.
extern "C" {
int Split_splitStringToQRinput(const char* string, QRinput* input, QRencodeMode hint, int casesensitive);
QRcode* QRcode_encodeMask(QRinput* input, int mask);
}

namespace tilemint::chartd {
namespace {

using base::ErrnoText;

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

using QrCode = base::CHandle<QRcode*, QRcode_free>;
using QrInput = base::CHandle<QRinput*, QRinput_free>;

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
    const QrInput input(QRinput_new2(0, ToQrLevel(level)));
    if (!input) return nullptr;
    // encodeString picks the shortest mix of segments but stops at a NUL; such data goes all in byte mode.
    const int split = bytes.find('\0') == std::string::npos
                          ? Split_splitStringToQRinput(bytes.c_str(), input.Get(),
                                                       charset == Charset::ShiftJis ? QR_MODE_KANJI : QR_MODE_8, 1)
                          : QRinput_append(input.Get(), QR_MODE_8, int(bytes.size()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()));
    if (split < 0) return nullptr;
    QRcode* code = QRcode_encodeMask(input.Get(), 0);
    if (code != nullptr) ApplyBestMask(code->data, code->width, ToFormatLevel(level));
    return code;
}

// The code, or null when the text does not fit at level (libqrencode's ERANGE).
QrCode EncodeQr(const std::string& bytes, EcLevel level, Charset charset) {
    errno = 0;
    QRcode* raw = EncodeWithBestMask(bytes, level, charset);
    if (raw == nullptr) {
        const int code = errno;
        if (code == ERANGE) return QrCode();
        if (code == ENOMEM) throw std::bad_alloc();
        throw std::runtime_error("libqrencode cannot encode the text: " + ErrnoText(code));
    }
    return QrCode(raw);
}

}  // namespace

OrRefusal<QrSymbol> TryEncodeSymbol(const ChartRequest& request) {
    OrRefusal<std::string> bytes = TryConvertCharset(request.Data, request.Charset);
    if (!bytes.Value) return {std::nullopt, std::move(bytes.Refusal)};
    const QrCode code = EncodeQr(*bytes.Value, request.Level, request.Charset);
    if (!code)
        return {std::nullopt, "the text (" + std::to_string(bytes.Value->size()) +
                                  " bytes) does not fit in a QR code at level " + LevelLetter(request.Level)};
    QrSymbol symbol;
    symbol.Version = code.Get()->version;
    symbol.Modules = code.Get()->width;
    symbol.Level = request.Level;
    const std::size_t count = std::size_t(symbol.Modules) * std::size_t(symbol.Modules);
    symbol.Dark.resize(count);
    for (std::size_t i = 0; i < count; ++i) symbol.Dark[i] = code.Get()->data[i] & 1;
    return {std::move(symbol), {}};
}

QrSymbol EncodeSymbol(const ChartRequest& request) {
    OrRefusal<QrSymbol> symbol = TryEncodeSymbol(request);
    if (!symbol.Value) throw RequestError(400, symbol.Refusal);
    return std::move(*symbol.Value);
}

}  // namespace tilemint::chartd
