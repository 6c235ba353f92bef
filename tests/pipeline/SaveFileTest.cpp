// Writing a picture to a file: the PNG encoder read back by the decoder, and the whole-or-nothing file write.

#include "platform/Errors.hpp"
#include "platform/Png.hpp"
#include "platform/PngEncode.hpp"
#include "platform/ReplaceFile.hpp"

#include "UnwritableFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace tilemint;
namespace fs = std::filesystem;

namespace {

// A picture whose pixels all differ from their neighbours; rows padded past their bytes, as a decoder may.
Picture Pattern(PixelFormat format, std::uint32_t width, std::uint32_t height, std::size_t padding) {
    Picture picture{width, height, format, 0, {}};
    // Grey1 packs eight pixels to a byte and rounds up, so a width of 21 takes (21 + 7) / 8 = 3
    // bytes. Rgba8 takes four bytes a pixel, so a width of 5 takes 20.
    const std::size_t rowBytes = format == PixelFormat::Grey1   ? (width + 7) / 8
                                 : format == PixelFormat::Grey8 ? width
                                                                : std::size_t{width} * 4;
    picture.Stride = rowBytes + padding;
    // Every byte starts as 0xA5 and the loop below overwrites only the pixel bytes, so the padding
    // keeps a value that an encoder copying whole strides would carry into the picture.
    picture.Pixels.resize(picture.Stride * height, 0xA5);
    // The sum wraps modulo 256 in the cast: byte 7 of row 0 is 7 * 37 + 5 = 264, stored as 8. The
    // 11 per row makes a swapped or repeated row show up.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < rowBytes; ++i)
            picture.Pixels[y * picture.Stride + i] = static_cast<std::uint8_t>(i * 37 + y * 11 + 5);
    return picture;
}

Picture Decode(const std::vector<std::uint8_t>& png) {
    ResponseBuffer buffer(std::span(png.data(), png.size()));
    return DecodePng(buffer);
}

// A file that cannot be opened reads as an empty vector, not as an error, so a missing file shows
// up as a mismatch in the caller's comparison.
std::vector<std::uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted because directory iteration has no fixed order. Hidden files are listed too, but the
// contents of subfolders are not.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder of its own for one test, removed with all its contents when the object goes, also when
// an ASSERT leaves the test early.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string name = (fs::temp_directory_path() / "tilemint-save-XXXXXX").string();
        // mkdtemp replaces the six X in place, hence the modifiable string and the copy into path_
        // only afterwards. If this throws, the destructor does not run, and there is no folder to
        // remove.
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Write permission comes back first, since an ordinary user cannot delete entries from a
        // folder without it. Both calls take an error_code so that the destructor does not throw
        // during cleanup.
        fs::permissions(path_, fs::perms(0755), ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

struct EncodeCase {
    const char* name;
    PixelFormat format;
    std::uint32_t width, height;
    std::size_t padding;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const EncodeCase& c, std::ostream* out) {
    *out << c.name;
}

class EncodePngTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodePngTest, DecodesToTheSamePixelsInTheSameForm) {
    const EncodeCase& c = GetParam();
    const Picture picture = Pattern(c.format, c.width, c.height, c.padding);
    const Picture back = Decode(EncodePng(picture));
    // The sizes are asserted, not just expected, because the loop below would otherwise ask for
    // pixels outside the decoded picture.
    ASSERT_EQ(back.Width, picture.Width);
    ASSERT_EQ(back.Height, picture.Height);
    EXPECT_EQ(back.Format, picture.Format);
    // Pixels are compared by coordinates, not as raw buffers, because the decoded picture may have
    // another stride and other padding than the source.
    for (std::uint32_t y = 0; y < picture.Height; ++y)
        for (std::uint32_t x = 0; x < picture.Width; ++x)
            ASSERT_EQ(PixelAt(back, x, y), PixelAt(picture, x, y)) << "at " << x << "," << y;
}

// The odd sizes matter: 21 one-bit pixels leave three unused bits in the last byte of a row, and
// the Rgba8 stride of 20 + 3 = 23 is not a multiple of the pixel size. The names become part of
// the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, EncodePngTest,
                         testing::Values(EncodeCase{"Grey1_width_not_a_multiple_of_8", PixelFormat::Grey1, 21, 13, 2},
                                         EncodeCase{"Grey8", PixelFormat::Grey8, 29, 7, 0},
                                         EncodeCase{"Rgba8_with_alpha", PixelFormat::Rgba8, 5, 4, 3},
                                         EncodeCase{"Grey1_one_pixel", PixelFormat::Grey1, 1, 1, 0}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(EncodePngTest, RefusesAPictureShortOfItsPixels) {
    // The buffer keeps its 4 * 4 * 3 = 48 bytes, and with a stride of 15 the last row would still
    // end inside it, at 2 * 15 + 16 = 46. Only a check of the stride itself can refuse this
    // picture.
    Picture shortRows = Pattern(PixelFormat::Rgba8, 4, 3, 0);
    shortRows.Stride = 15;  // under 4 pixels' 16 bytes
    Picture shortPixels = Pattern(PixelFormat::Grey8, 4, 3, 0);
    // One byte less than the 4 * 3 = 12 that the size and stride call for.
    shortPixels.Pixels.resize(11);
    for (const Picture& picture : {Picture{}, shortRows, shortPixels}) EXPECT_THROW(EncodePng(picture), Error);
}

TEST(ReplaceFileTest, WritesANewFileWithTheUsualPermissionsAndReplacesAnOldOne) {
    const TemporaryFolder folder;
    const fs::path path = folder.Path() / "QR code.png";
    // The mask belongs to the whole process and varies between machines. Fixing it at 022 makes
    // the expected mode 0666 without 022, which is 0644; the old mask is put back right after the
    // write.
    const mode_t mask = ::umask(022);
    const std::vector<std::uint8_t> first{1, 2, 3}, second(100'000, 7);
    // ReplaceFile returns an error code, and one that converts to false means success.
    EXPECT_FALSE(ReplaceFile(path, first));
    ::umask(mask);
    EXPECT_EQ(ReadAll(path), first);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
    EXPECT_FALSE(ReplaceFile(path, second));
    EXPECT_EQ(ReadAll(path), second);
    // Nothing but the target may remain, so a temporary file left by either write would fail here.
    EXPECT_EQ(Entries(folder.Path()), std::vector<std::string>{"QR code.png"});
}

struct FailureCase {
    const char* name;
    // The errno value that ReplaceFile must report, compared under the system category.
    int error;
    // Makes the case's trouble inside Folder; returns the path to write.
    std::function<fs::path(const fs::path& folder)> arrange;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ReplaceFileFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ReplaceFileFailureTest, SaysWhyAndLeavesNothingBehind) {
    const FailureCase& c = GetParam();
    const TemporaryFolder folder;
    // Made before arrange runs, because the first case returns a path inside it.
    fs::create_directory(folder.Path() / "kept");
    const fs::path path = c.arrange(folder.Path());
    // Listed after arrange, so that what the case itself creates counts as already there: "a.png"
    // and "kept" in the last case.
    const std::vector<std::string> before = Entries(folder.Path());
    std::error_code failure;
    {
        // The inner scope ends the restriction before the folders are inspected below.
        const test::UnwritableFolder unwritable(folder.Path() / "kept");  // only the case that writes there
        failure = ReplaceFile(path, std::vector<std::uint8_t>(4096, 1));
    }
    EXPECT_EQ(failure, std::error_code(c.error, std::system_category())) << failure.message();
    EXPECT_EQ(Entries(folder.Path()), before);
    // Entries does not look into subfolders, so a leftover inside "kept" needs this check of its
    // own.
    EXPECT_TRUE(fs::is_empty(folder.Path() / "kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Troubles, ReplaceFileFailureTest,
    testing::Values(FailureCase{"folder_not_writable", EACCES, [](const fs::path& f) { return f / "kept" / "a.png"; }},
                    FailureCase{"folder_gone", ENOENT, [](const fs::path& f) { return f / "gone" / "a.png"; }},
                    // Found only at the rename, after the whole file was written.
                    FailureCase{"name_taken_by_a_folder", EISDIR,
                                [](const fs::path& f) {
                                    // A file cannot be renamed over a folder, which gives EISDIR.
                                    // By then the new contents exist under another name, so this
                                    // case also proves that they are removed after a late failure.
                                    fs::create_directories(f / "a.png" / "inside");
                                    return f / "a.png";
                                }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
