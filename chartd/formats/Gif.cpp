/*
 * Encodes a chart through giflib into a byte vector held in memory. WriteGif opens a GifWriter on
 * the vector, then sends the screen, the transparency block if a colour needs one, the image
 * header and one line for each pixel row, in the order the format demands. giflib hands its output
 * to OnGifWrite, which appends it to the vector, and each failure comes back as a result code that
 * Check or Close turns into an exception.
 */
#include "chartd/formats/Gif.hpp"

#include "base/CHandle.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <gif_lib.h>

namespace tilemint::chartd {
namespace {

std::runtime_error GifFailure(const char* what, int code) {
    const char* reason = GifErrorString(code);
    return std::runtime_error(std::string("giflib cannot ") + what + ": " + (reason != nullptr ? reason : "unknown"));
}

// Called from giflib's C code, which an exception must not cross: a failed allocation is reported
// as a short write instead, and so reaches WriteGif's caller as GifFailure's runtime_error.
int OnGifWrite(GifFileType* gif, const GifByteType* data, int length) noexcept {
    try {
        auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
        out->insert(out->end(), data, data + length);
        return length;
    } catch (...) {
        return 0;  // giflib then fails with E_GIF_ERR_WRITE_FAILED
    }
}

// The closer for a picture given up half way, when an exception is already on its way and a second
// error has nowhere to go. Closing still writes to the vector, so the vector must outlive the
// GifWriter.
void CloseGifUnchecked(GifFileType* gif) noexcept {
    EGifCloseFile(gif, nullptr);
}

class GifWriter : public base::CHandle<GifFileType*, CloseGifUnchecked> {
public:
    explicit GifWriter(std::vector<unsigned char>& out) : CHandle(Open(out)) {}

    void Check(int result, const char* what) const {
        if (result != GIF_OK) throw GifFailure(what, Get()->Error);
    }
    // Writes the trailer and frees the handle.
    void Close() {
        int error = 0;
        // Detach first, so that the handle is not closed a second time on destruction. The error
        // comes through a variable because the GifFileType holding Error is gone after the call.
        const int result = EGifCloseFile(Detach(), &error);
        if (result != GIF_OK) throw GifFailure("finish the picture", error);
    }

private:
    static GifFileType* Open(std::vector<unsigned char>& out) {
        int error = 0;
        GifFileType* gif = EGifOpen(&out, OnGifWrite, &error);
        if (gif == nullptr) throw GifFailure("start a picture", error);
        return gif;
    }
};

using ColourMap = base::CHandle<ColorMapObject*, GifFreeMapObject>;

// One index at most can be transparent. With both alphas at 0 the answer is 1, and the dark
// modules stay opaque and visible.
int TransparentIndex(Colour dark, Colour light) noexcept {
    if (light.A < 128) return 1;
    if (dark.A < 128) return 0;
    return NO_TRANSPARENT_COLOR;
}

}  // namespace

std::vector<unsigned char> WriteGif(const Chart& chart) {
    const QrSymbol& symbol = chart.Symbol;
    const Layout& layout = chart.Layout;
    const Colour dark = chart.Dark, light = chart.Light;
    std::vector<unsigned char> out;
    // A starting guess of a sixteenth of a byte a pixel, 6649 bytes for 300 × 300; the vector
    // grows if that is too little.
    out.reserve(1024 + std::size_t(layout.Width) * std::size_t(layout.Height) / 16);
    const GifColorType colours[2] = {{dark.R, dark.G, dark.B}, {light.R, light.G, light.B}};
    const ColourMap map(GifMakeMapObject(2, colours));
    if (!map) throw std::bad_alloc();

    GifWriter gif(out);
    const int transparent = TransparentIndex(dark, light);
    // Must come before the screen descriptor, as the version is part of the header written with
    // it. Transparency needs GIF89a.
    EGifSetGifVersion(gif.Get(), transparent != NO_TRANSPARENT_COLOR);
    gif.Check(EGifPutScreenDesc(gif.Get(), layout.Width, layout.Height, 1, 1, map.Get()), "write the screen");
    if (transparent != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSAL_UNSPECIFIED;
        control.DelayTime = 0;
        control.TransparentColor = transparent;
        GifByteType extension[4];
        const auto length = EGifGCBToExtension(&control, extension);
        gif.Check(EGifPutExtension(gif.Get(), GRAPHICS_EXT_FUNC_CODE, int(length), extension),
                  "write the transparency");
    }
    gif.Check(EGifPutImageDesc(gif.Get(), 0, 0, layout.Width, layout.Height, false, nullptr), "write the image");

    std::vector<GifPixelType> lightRow(std::size_t(layout.Width), 1);
    std::vector<GifPixelType> row(std::size_t(layout.Width));
    const int codePixels = layout.Modules * layout.Scale;
    // No module row is -1, so the first row of the code is painted.
    int preparedModuleRow = -1;
    for (int y = 0; y < layout.Height; ++y) {
        // With CodeTop 45, 21 modules and scale 10, codePixels is 210: rows 45 to 254 hold the
        // code, and row 255 gives 210 and is light again.
        const int inCode = y - layout.CodeTop;
        if (inCode < 0 || inCode >= codePixels) {
            gif.Check(EGifPutLine(gif.Get(), lightRow.data(), layout.Width), "write a row");
            continue;
        }
        const int moduleRow = inCode / layout.Scale;
        // The Scale pixel rows of one module row are equal, so the row is painted for the first
        // and sent again for the others.
        if (moduleRow != preparedModuleRow) {
            // Clears the dark pixels of the module row before; the loop below sets dark ones only.
            std::memcpy(row.data(), lightRow.data(), row.size());
            const std::uint8_t* modules = symbol.Dark.data() + std::size_t(moduleRow) * std::size_t(symbol.Modules);
            for (int column = 0; column < layout.Modules; ++column)
                if (modules[column] != 0)
                    std::memset(row.data() + layout.CodeLeft + column * layout.Scale, 0, std::size_t(layout.Scale));
            preparedModuleRow = moduleRow;
        }
        gif.Check(EGifPutLine(gif.Get(), row.data(), layout.Width), "write a row");
    }
    // Closed here rather than by the destructor, so that a failure to write the trailer is thrown
    // and not lost.
    gif.Close();
    return out;
}

}  // namespace tilemint::chartd
