/*
 * Encodes a QR symbol as a two-colour GIF in memory through giflib. WriteGif sends the screen, an
 * optional transparency extension, the image descriptor and then the rows, in the order the format
 * demands, and OnGifWrite appends the bytes to the vector. GifWriter owns the giflib handle and
 * turns failed calls into exceptions. Throughout, index 0 is dark and index 1 is light.
 */
#include "chartd/Gif.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gif_lib.h>

namespace tilemint::chartd {
namespace {

// Builds the exception without throwing it. GifErrorString returns null for a code it does not
// know, hence the fallback.
std::runtime_error GifFailure(const char* what, int code) {
    const char* reason = GifErrorString(code);
    return std::runtime_error(std::string("giflib cannot ") + what + ": " + (reason != nullptr ? reason : "unknown"));
}

// giflib is C, so an exception must not pass through it; a failed insert is reported as a short
// write instead.
int OnGifWrite(GifFileType* gif, const GifByteType* data, int length) noexcept {
    try {
        auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
        out->insert(out->end(), data, data + length);
        return length;
    } catch (...) {
        return 0;  // giflib then fails with E_GIF_ERR_WRITE_FAILED
    }
}

class GifWriter {
public:
    // Keeps the address of out, so the vector must outlive the writer and stay where it is.
    explicit GifWriter(std::vector<unsigned char>& out) {
        int error = 0;
        gif_ = EGifOpen(&out, OnGifWrite, &error);
        if (gif_ == nullptr) throw GifFailure("start a picture", error);
    }
    GifWriter(GifWriter&& other) noexcept : gif_(std::exchange(other.gif_, nullptr)) {}
    GifWriter& operator=(GifWriter&& other) noexcept {
        std::swap(gif_, other.gif_);
        return *this;
    }
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;
    ~GifWriter() {
        // Reached with a handle only when Close was not called, as when a row failed. The result
        // is ignored because a destructor must not throw.
        if (gif_ != nullptr) EGifCloseFile(gif_, nullptr);
    }
    GifFileType* get() const noexcept { return gif_; }
    void Check(int result, const char* what) const {
        if (result != GIF_OK) throw GifFailure(what, gif_->Error);
    }
    // Writes the trailer and frees the handle.
    void Close() {
        int error = 0;
        // The handle is given up before the result is known, since giflib frees it either way; the
        // destructor then finds null and does not close it twice.
        const int result = EGifCloseFile(std::exchange(gif_, nullptr), &error);
        if (result != GIF_OK) throw GifFailure("finish the picture", error);
    }

private:
    GifFileType* gif_ = nullptr;
};

struct ColourMapFree {
    void operator()(ColorMapObject* map) const noexcept { GifFreeMapObject(map); }
};

// GIF has no partial transparency and allows one transparent index, so alpha is cut at 128: 127 is
// clear, 128 solid. If both colours are clear, light wins and dark is drawn solid.
int TransparentIndex(Colour dark, Colour light) noexcept {
    if (light.A < 128) return 1;
    if (dark.A < 128) return 0;
    return NO_TRANSPARENT_COLOR;
}

}  // namespace

std::vector<unsigned char> WriteGif(const QrSymbol& symbol, const Layout& layout, Colour dark, Colour light) {
    std::vector<unsigned char> out;
    // A guess to spare regrowth, not a limit: 300 by 300 pixels reserve 1024 + 5625 = 6649 bytes.
    out.reserve(1024 + std::size_t(layout.Width) * std::size_t(layout.Height) / 16);
    const GifColorType colours[2] = {{dark.R, dark.G, dark.B}, {light.R, light.G, light.B}};
    const std::unique_ptr<ColorMapObject, ColourMapFree> map(GifMakeMapObject(2, colours));
    if (!map) throw std::bad_alloc();

    GifWriter gif(out);
    const int transparent = TransparentIndex(dark, light);
    // Must come before the screen descriptor, which writes the version. The transparency extension
    // exists only in GIF89a.
    EGifSetGifVersion(gif.get(), transparent != NO_TRANSPARENT_COLOR);
    gif.Check(EGifPutScreenDesc(gif.get(), layout.Width, layout.Height, 1, 1, map.get()), "write the screen");
    if (transparent != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSAL_UNSPECIFIED;
        control.DelayTime = 0;
        control.TransparentColor = transparent;
        GifByteType extension[4];
        const auto length = EGifGCBToExtension(&control, extension);
        gif.Check(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, int(length), extension),
                  "write the transparency");
    }
    gif.Check(EGifPutImageDesc(gif.get(), 0, 0, layout.Width, layout.Height, false, nullptr), "write the image");

    std::vector<GifPixelType> lightRow(std::size_t(layout.Width), 1);
    std::vector<GifPixelType> row(std::size_t(layout.Width));
    const int codePixels = layout.Modules * layout.Scale;
    // Matches no module row, so the first code row is always built.
    int preparedModuleRow = -1;
    for (int y = 0; y < layout.Height; ++y) {
        const int inCode = y - layout.CodeTop;
        if (inCode < 0 || inCode >= codePixels) {
            gif.Check(EGifPutLine(gif.get(), lightRow.data(), layout.Width), "write a row");
            continue;
        }
        // With CodeTop 20 and Scale 10, y = 35 gives inCode 15 and module row 1. The ten lines of
        // that module row are identical, so the pixels are prepared once and written ten times.
        const int moduleRow = inCode / layout.Scale;
        if (moduleRow != preparedModuleRow) {
            std::memcpy(row.data(), lightRow.data(), row.size());
            // Steps by the symbol's width while the loop below runs to the layout's, so the layout
            // must have been made for this symbol.
            const std::uint8_t* modules = symbol.Dark.data() + std::size_t(moduleRow) * std::size_t(symbol.Modules);
            for (int column = 0; column < layout.Modules; ++column)
                if (modules[column] != 0)
                    std::memset(row.data() + layout.CodeLeft + column * layout.Scale, 0, std::size_t(layout.Scale));
            preparedModuleRow = moduleRow;
        }
        gif.Check(EGifPutLine(gif.get(), row.data(), layout.Width), "write a row");
    }
    gif.Close();
    return out;
}

}  // namespace tilemint::chartd
