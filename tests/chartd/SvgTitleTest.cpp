// The SVG picture's accessible name: role="img" and a <title> named as the window names its picture,
// never holding a secret, always well-formed XML.
#include "Ask.hpp"
#include "Support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tilemint::chartd;

// Asks for each text as an SVG, cuts the title out of the answer and compares it byte for byte.
TEST(ChartdSvgTitle, NamesThePictureAsTheWindowDoesAndKeepsSecretsOut) {
    // As long as a title's text may be: 40 characters stay whole, 43 are cut to 40 plus an
    // ellipsis. The emoji count as two, so one after 39 characters is dropped and one after 38
    // still fits.
    const std::string forty = "0123456789012345678901234567890123456789";
    const struct {
        std::string text;  // chl, as bytes
        // As it stands in the XML, with markup already escaped. A control character, a stray byte
        // and a cut-off sequence each become one U+FFFD, and a text with a secret leaves just "QR
        // code".
        std::string title;
    } cases[] = {
        {"Sample Data\r\n", "QR code: Sample Data"},
        {" a\n\n  b\tc\xC2\xA0\xE3\x80\x80"
         "d ",
         "QR code: a b c d"},  // U+00A0 and U+3000 fold too
        {forty, "QR code: " + forty},
        {forty + "xyz", "QR code: " + forty + "\xE2\x80\xA6"},
        {"  " + forty.substr(0, 20) + "\n\n" + forty,
         "QR code: " + forty.substr(0, 20) + " " + forty.substr(0, 19) + "\xE2\x80\xA6"},  // cut after folding
        {forty.substr(0, 39) + "\xF0\x9F\x98\x80z", "QR code: " + forty.substr(0, 39) + "\xE2\x80\xA6"},  // a pair
        {forty.substr(0, 38) + "\xF0\x9F\x98\x80z", "QR code: " + forty.substr(0, 38) + "\xF0\x9F\x98\x80\xE2\x80\xA6"},
        {"<a href=\"x\">&amp;</a>", "QR code: &lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
        {"a\x01"
         "b\xFF"
         "c\xE2\x82",
         "QR code: a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD"},
        {"WIFI:T:WPA;S:home;P:hunter2;;", "QR code"},
        {"otpauth://totp/me?secret=JBFHX9CSUMMI2IFV", "QR code"},
        {"otpauth-migration://offline?data=CjEKCkhlbGxvId6tvu8SBUFsaWNl", "QR code"},
        {"WIFI:S:cafe;;", "QR code: WIFI:S:cafe;;"},  // no password: not a secret
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Encoding keeps an & or # in the text from ending the chl parameter early.
        const HttpAnswer answer = chartd_test::Ask(
            {.Method = "GET", .Target = "/chart.svg?cht=qr&chs=120x120&chl=" + chartd_test::FormEncode(c.text)});
        ASSERT_EQ(answer.Status, 200) << answer.Body;
        const auto root = answer.Body.find("<svg ");
        ASSERT_NE(root, std::string::npos);
        const std::string rootTag = answer.Body.substr(root, answer.Body.find('>', root) - root);
        EXPECT_NE(rootTag.find(" role=\"img\""), std::string::npos) << rootTag;
        // The title is the root's first child.
        const auto open = answer.Body.find('>', root) + 1;
        // The newline and the tag make 8 characters, hence the open + 8 where the title's text is
        // cut out.
        ASSERT_EQ(answer.Body.substr(open, 8), "\n<title>");
        const auto close = answer.Body.find("</title>", open);
        ASSERT_NE(close, std::string::npos);
        EXPECT_EQ(answer.Body.substr(open + 8, close - open - 8), c.title);
        // Texts with markup or a control character also go through rsvg-convert, whose XML parser
        // rejects a badly escaped title.
        if (c.text.find_first_of("<&\x01") != std::string::npos) {
            EXPECT_TRUE(chartd_test::RasteriseSvg(answer.Body));
        }
    }
}

}  // namespace
