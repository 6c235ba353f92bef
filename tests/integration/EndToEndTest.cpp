// The program's whole road, request to decoded picture, against tilemint-chartd on loopback, with zbar
// reading the picture back.
#include "chart/Chart.hpp"
#include "chartd/ChartServer.hpp"
#include "platform/Errors.hpp"
#include "platform/Png.hpp"
#include "platform/Text.hpp"

#include <gtest/gtest.h>
#include <zbar.h>

#include <memory>
#include <string>
#include <vector>

using namespace tilemint;
using namespace zbar;

namespace {

std::vector<std::string> ReadQrCodes(const Picture& picture) {
    std::vector<unsigned char> grey(std::size_t{picture.Width} * picture.Height);
    for (std::uint32_t y = 0; y < picture.Height; ++y)
        for (std::uint32_t x = 0; x < picture.Width; ++x) grey[std::size_t{y} * picture.Width + x] = PixelAt(picture, x, y).G;
    std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(zbar_image_scanner_create(),
                                                                                          &zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> image(zbar_image_create(), &zbar_image_destroy);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), picture.Width, picture.Height);
    zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
    std::vector<std::string> found;
    if (zbar_scan_image(scanner.get(), image.get()) > 0)
        for (auto* s = zbar_image_first_symbol(image.get()); s != nullptr; s = zbar_symbol_next(s))
            found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    return found;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { server_.start(); }

    Picture Generate(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data) {
        ResponseBuffer buffer;
        FetchQrCode(width, height, level, data, buffer, server_.baseUrl());
        EXPECT_GT(buffer.Size(), 0u);
        buffer.SetPosition(0);
        return DecodePng(buffer);
    }

    chartd::ChartServer server_{{.port = 0, .threads = 2, .logErrors = false}};
};

}  // namespace

TEST_F(EndToEndTest, TheStartUpRequestComesBackAsItsText) {
    const Picture picture = Generate(300, 300, 0, u"Sample Data\r\n");
    EXPECT_EQ(picture.Width, 300u);
    EXPECT_EQ(picture.Height, 300u);
    EXPECT_EQ(ReadQrCodes(picture), std::vector<std::string>{"Sample Data\r\n"});
}

TEST_F(EndToEndTest, TextOutsideAsciiAndEveryLevelSurviveTheRoad) {
    const std::u16string texts[] = {u"x&y=z 50% #+/?", u"\u00E9t\u00E9 \u6F22\u5B57", u"\U0001F600 emoji"};
    for (LevelIndex level = 0; level < 4; ++level)
        for (const auto& text : texts) {
            SCOPED_TRACE(ToNarrow(text) + " level " + std::string(ErrCorrLevels[level].Letter));
            EXPECT_EQ(ReadQrCodes(Generate(300, 200, level, text)), std::vector<std::string>{ToNarrow(text)});
        }
}

TEST_F(EndToEndTest, ARefusedRequestEndsInTheHeaderMessage) {
    ResponseBuffer buffer;
    FetchQrCode(0, 0, 0, u"x", buffer, server_.baseUrl());  // a size the service refuses, with a text answer
    ASSERT_GT(buffer.Size(), 0u);
    buffer.SetPosition(0);
    try {
        DecodePng(buffer);
        FAIL() << "decoded";
    } catch (const PngError& e) {
        EXPECT_EQ(e.kind(), PngError::Kind::InvalidHeader);
    }
}
