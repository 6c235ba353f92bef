// The program's whole road, request to decoded picture, against tilemint-chartd on loopback, with zbar
// reading the picture back.
#include "chart/Chart.hpp"
#include "chart/Generate.hpp"
#include "chartd/http/ChartServer.hpp"
#include "platform/Errors.hpp"
#include "platform/Png.hpp"
#include "platform/Text.hpp"

#include "Support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace tilemint;

namespace {

// zbar is given one grey byte per pixel, and the green channel alone serves as that byte. Rows go
// in from the top, each from left to right, so pixel (x, y) lands at index y * Width + x.
std::vector<std::string> ReadQrCodes(const Picture& picture) {
    chartd_test::GreyImage grey;
    grey.Width = static_cast<int>(picture.Width);
    grey.Height = static_cast<int>(picture.Height);
    for (std::uint32_t y = 0; y < picture.Height; ++y)
        for (std::uint32_t x = 0; x < picture.Width; ++x) grey.Pixels.push_back(PixelAt(picture, x, y).G);
    return chartd_test::ReadQrCodes(grey);
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { server_.Start(); }

    // The checks are EXPECTs because gtest's fatal ASSERTs cannot be used in a function that
    // returns a value. When nothing was drawn the caller gets an empty Picture, and its own
    // comparisons go on to fail.
    Picture Generate(std::uint16_t width, std::uint16_t height, LevelIndex level, std::u16string_view data) {
        ResponseBuffer buffer;
        Generated generated = GenerateQrCode(width, height, level, data, buffer, server_.BaseUrl());
        EXPECT_EQ(generated.Refusal, "");
        EXPECT_TRUE(generated.Drawn.has_value()) << "nothing arrived";
        return generated.Drawn ? std::move(*generated.Drawn) : Picture{};
    }

    // Port 0 lets the system pick a free port, so BaseUrl() is asked for only after SetUp has
    // started the server.
    chartd::ChartServer server_{{.Port = 0, .Threads = 2, .LogErrors = false}};
};

}  // namespace

TEST_F(EndToEndTest, TheStartUpRequestComesBackAsItsText) {
    const Picture picture = Generate(300, 300, 0, u"Sample Data\r\n");
    EXPECT_EQ(picture.Width, 300u);
    EXPECT_EQ(picture.Height, 300u);
    EXPECT_EQ(ReadQrCodes(picture), std::vector<std::string>{"Sample Data\r\n"});
}

TEST_F(EndToEndTest, TextOutsideAsciiAndEveryLevelSurviveTheRoad) {
    // The first text has characters with a meaning of their own in a query, the second needs two
    // and three UTF-8 bytes per character, and the third has a surrogate pair that becomes four
    // bytes.
    const std::u16string texts[] = {u"x&y=z 50% #+/?", u"\u00E9t\u00E9 \u6F22\u5B57", u"\U0001F600 emoji"};
    for (LevelIndex level = 0; level < 4; ++level)
        for (const auto& text : texts) {
            SCOPED_TRACE(ToNarrow(text) + " level " + std::string(ErrCorrLevels[level].Letter));
            EXPECT_EQ(ReadQrCodes(Generate(300, 200, level, text)), std::vector<std::string>{ToNarrow(text)});
        }
}

TEST_F(EndToEndTest, ARefusedRequestEndsInTheHeaderMessage) {
    ResponseBuffer buffer;
    try {
        GenerateQrCode(0, 0, 0, u"x", buffer, server_.BaseUrl());  // a size the service refuses, with a text answer
        FAIL() << "decoded";
    } catch (const PngError& e) {
        // The text answer still arrives as a body, so the failure shows only when the decoder
        // finds no PNG header.
        EXPECT_EQ(e.kind(), PngError::Kind::InvalidHeader);
    }
}
