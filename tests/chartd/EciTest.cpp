// Which charset a code's bytes are in, as the symbol says it (its ECI designator) and as readers show
// it: zxing-cpp (the library the service reads back with) and zbar (zbarimg and the Linux tools on it).
#include "Ask.hpp"
#include "Support.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/symbol/Charset.hpp"
#include "chartd/symbol/Encode.hpp"
#include "chartd/symbol/SymbolContents.hpp"
#include "tests/chartd/Charts.hpp"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace tilemint::chartd;
using chartd_test::Ask;
using chartd_test::FormEncode;
using chartd_test::ZbarRead;

struct ReaderCase {
    std::string_view text;   // UTF-8, as the window sends it
    std::string_view extra;  // further parameters: choe, eci
    unsigned designator;     // the ECI designator the symbol must start with; 0 for none
};

// The picture of the sample size for text and extra, as the service answers it.
std::optional<chartd_test::GreyImage> Picture(const ReaderCase& c) {
    const HttpAnswer answer = Ask(HttpRequest{
        .Method = "GET", .Target = "/chart?cht=qr&chs=300x300&chl=" + FormEncode(c.text) + std::string(c.extra)});
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    return chartd_test::DecodePng(answer.Body);
}

// zxing-cpp 2 renamed DecodeHints to ReaderOptions.
#if __has_include(<ZXing/ReaderOptions.h>)
using ReaderOptions = ZXing::ReaderOptions;
#else
using ReaderOptions = ZXing::DecodeHints;
#endif

// What zxing-cpp shows (bytes converted to UTF-8 after the designator or its guess) and the raw bytes.
struct ZxingRead {
    std::string shown, bytes;
};
std::optional<ZxingRead> ReadWithZxing(const chartd_test::GreyImage& image) {
    const ZXing::Result result =
        ZXing::ReadBarcode(ZXing::ImageView(image.Pixels.data(), image.Width, image.Height, ZXing::ImageFormat::Lum),
                           ReaderOptions().setFormats(ZXing::BarcodeFormat::QRCode));
    if (!result.isValid()) return std::nullopt;
    return ZxingRead{result.text(), std::string(result.bytes().begin(), result.bytes().end())};
}

// Every reader shows the text as typed: non-ASCII UTF-8 names its charset (zbar guesses Shift_JIS
// without it), ISO-8859-1 and Shift_JIS are read right without one and get it only with eci=always,
// eci=none never gives one, and plain ASCII never has one, so its symbols are the ones served before.
TEST(ChartdEci, EveryReaderShowsTheTextAsTyped) {
    const ReaderCase table[] = {
        {"Sample Data\r\n", "", 0},
        {"Sample Data\r\n", "&choe=ISO-8859-1", 0},
        {"Sample Data\r\n", "&choe=Shift_JIS", 0},
        {"caf\u00e9", "", 26},
        {"caf\u00e9", "&choe=ISO-8859-1", 0},
        {"caf\u00e9", "&choe=ISO-8859-1&eci=always", 3},
        {"Gr\u00fc\u00dfe \u20ac", "", 26},
        {"Gr\u00fc\u00dfe", "&choe=ISO-8859-1", 0},
        {"\u65e5\u672c", "", 26},
        {"\u65e5\u672c", "&choe=Shift_JIS", 0},
        {"\u65e5\u672c", "&choe=Shift_JIS&eci=always", 20},
        {"Sample Data\r\n", "&eci=always", 0},
        {"\xf0\x9f\x98\x80", "", 26},
        {"Gr\u00fc\u00dfe \u20ac", "&eci=none", 0},
        {"\u65e5\u672c", "&eci=none", 0},
    };
    for (const ReaderCase& c : table) {
        const std::string label = std::string(c.text) + std::string(c.extra);
        const ChartRequest request =
            chartd_test::RequestOf("cht=qr&chs=300x300&chl=" + FormEncode(c.text) + std::string(c.extra));
        const std::string bytes = *ConvertCharset(request.Data, request.Charset).Value;

        const SymbolContents contents = ReadSymbol(chartd_test::ChartOf(request).Symbol);
        ASSERT_FALSE(contents.Segments.empty()) << label;
        const Segment& first = contents.Segments.front();
        EXPECT_EQ(first.Mode == SegmentMode::Eci ? unsigned(first.Designator) : 0u, c.designator) << label;
        EXPECT_EQ(contents.Bytes, bytes) << label;

        const auto image = Picture(c);
        ASSERT_TRUE(image) << label;
        const auto zxing = ReadWithZxing(*image);
        ASSERT_TRUE(zxing) << label;
        EXPECT_EQ(zxing->bytes, bytes) << label << ": zxing-cpp's bytes, which the read-back compares";
        const auto zbarBytes = chartd_test::ReadQrCodes(*image, ZbarRead::Bytes);
        ASSERT_EQ(zbarBytes.size(), 1u) << label;
        // zbar converts to UTF-8 after a designator even when asked for raw bytes, which is why ISO-8859-1
        // and Shift_JIS, read right without one, get none unless asked.
        EXPECT_EQ(zbarBytes[0], c.designator == 3 || c.designator == 20 ? std::string(c.text) : bytes)
            << label << ": zbar's raw bytes";
        if (c.designator == 0 && c.extra.find("eci=none") != std::string_view::npos) {
            // Without the designator, what a reader shows is its guess; what it was is recorded in the manual page.
            const auto zbarShown = chartd_test::ReadQrCodes(*image, ZbarRead::Shown);
            RecordProperty(label, "zxing-cpp: " + zxing->shown + " | zbar: " + (zbarShown.empty() ? "" : zbarShown[0]));
            continue;
        }
        EXPECT_EQ(zxing->shown, c.text) << label << ": as zxing-cpp shows it";
        const auto zbarShown = chartd_test::ReadQrCodes(*image, ZbarRead::Shown);
        ASSERT_EQ(zbarShown.size(), 1u) << label;
        EXPECT_EQ(zbarShown[0], c.text) << label << ": as zbar shows it";
    }
}

}  // namespace
