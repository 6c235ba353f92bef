#include "platform/Png.hpp"

#include "platform/Errors.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace tilemint {
namespace {

constexpr std::array<std::uint8_t, 8> Signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The end chunk: zero length, type, CRC. Its absence means the body was cut short.
constexpr std::array<std::uint8_t, 12> EndChunk{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Owns libpng's simplified-API read state; png_image_free may be called any number of times.
class PngImageReader {
public:
    PngImageReader() {
        std::memset(&image_, 0, sizeof image_);
        image_.version = PNG_IMAGE_VERSION;
    }
    ~PngImageReader() { png_image_free(&image_); }
    PngImageReader(const PngImageReader&) = delete;
    PngImageReader& operator=(const PngImageReader&) = delete;

    png_image& image() noexcept { return image_; }

    [[noreturn]] void FailDamaged() const {
        std::string detail = image_.message[0] != '\0' ? image_.message : "unknown error";
        throw PngError(PngError::Kind::Damaged, "The PNG picture is incomplete or damaged (" + detail + ").");
    }

private:
    png_image image_;
};

}  // namespace

Picture DecodePng(ResponseBuffer& stream) {
    const auto bytes = stream.Remaining();
    if (bytes.size() < Signature.size() || std::memcmp(bytes.data(), Signature.data(), Signature.size()) != 0)
        throw PngError(PngError::Kind::InvalidHeader, "The answer is not a PNG picture: its header is invalid.");

    PngImageReader reader;
    png_image& image = reader.image();
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) reader.FailDamaged();
    if (image.width > MaxPictureSide || image.height > MaxPictureSide)
        throw PngError(PngError::Kind::TooLarge, "The PNG picture is too large: " + std::to_string(image.width) + " x " +
                                                     std::to_string(image.height) + " pixels, at most " +
                                                     std::to_string(MaxPictureSide) + " a side are shown.");

    image.format = PNG_FORMAT_RGBA;
    Picture picture;
    picture.Width = image.width;
    picture.Height = image.height;
    try {
        picture.Rgba.resize(std::size_t{image.width} * image.height * 4);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    // A warning means libpng carried on past damage it noticed (a failed zlib check, a bad ancillary chunk):
    // the pixels may be wrong, so it is refused like an error.
    if (png_image_finish_read(&image, nullptr, picture.Rgba.data(), 0, nullptr) == 0 || image.warning_or_error != 0)
        reader.FailDamaged();
    // libpng stops reading once the pixels are complete, so a body cut just before its end chunk would pass.
    if (std::find_end(bytes.begin(), bytes.end(), EndChunk.begin(), EndChunk.end()) == bytes.end())
        throw PngError(PngError::Kind::Damaged, "The PNG picture is incomplete or damaged (no end chunk).");
    stream.SetPosition(stream.Size());
    return picture;
}

}  // namespace tilemint
