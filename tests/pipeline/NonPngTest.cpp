// The decoder's message for an answer that is not a PNG picture: the answer's own words when it has some.
#include "platform/Errors.hpp"
#include "platform/NonPng.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tilemint;

namespace {

const std::string Lead = "The answer is not a PNG picture: ";
const std::string Unchanged = Lead + "its header is invalid.";

std::string MessageFor(const std::string& body) {
    ResponseBuffer buffer(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    try {
        DecodePng(buffer);
    } catch (const PngError& e) {
        EXPECT_EQ(e.kind(), PngError::Kind::InvalidHeader);
        return e.what();
    }
    return "(decoded)";
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(NonPngTest, QuotesTheAnswersOwnWords) {
    const std::string longLine(300, 'x');
    const std::string cutLine = std::string(NonPngWordsLimit, 'x') + "\u2026";
    struct Case {
        const char* kind;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"the service's refusal", "the text (2000 bytes) does not fit in a QR code at level H\n",
         Lead + "the text (2000 bytes) does not fit in a QR code at level H"},
        {"first line only", "Bad Request\r\nDetails follow\r\n", Lead + "Bad Request"},
        {"blank lines first", "\r\n \t\n  Service Unavailable  \n", Lead + "Service Unavailable"},
        {"no line break", "Forbidden", Lead + "Forbidden"},
        {"UTF-8 kept", "caf\u00e9 \u00fcber \u6f22\u5b57 \U0001F600",
         Lead + "caf\u00e9 \u00fcber \u6f22\u5b57 \U0001F600"},
        {"control characters", "a\x1b[31mred\x07 \x7f\u0085end\u202e txt\tok", Lead + "a[31mred end txt ok"},
        {"over-long line", longLine + "\nsecond", Lead + cutLine},
        {"over-long line of two-byte characters", Repeat("\u00e9", 250), Lead + Repeat("\u00e9", 200) + "\u2026"},
        {"HTML with a title",
         "<!DOCTYPE html>\n<html><head><meta charset=utf-8>\n<TITLE lang=en>\n  502 Bad\n Gateway &amp; "
         "&lt;proxy&gt; &#233;&#x4E2D; &bogus;</title></head><body><h1>Error</h1></body></html>",
         Lead + "502 Bad Gateway & <proxy> \u00e9\u4e2d &bogus;"},
        {"HTML with an empty title", "<html><head><title> </title></head><body>Oops</body></html>", Unchanged},
        {"HTML without a title", "<html><body>404 Not Found</body></html>", Unchanged},
        {"XML", "<?xml version=\"1.0\"?><error>denied</error>", Unchanged},
        {"blank text", " \r\n\t\n", Unchanged},
        {"text with a NUL", std::string("Bad\0Request", 11), Unchanged},
        {"Latin-1, not UTF-8", "caf\xe9", Unchanged},
        {"overlong UTF-8",
         "a\xc0\xaf"
         "b",
         Unchanged},
        {"UTF-16 surrogate in UTF-8", "a\xed\xa0\x80z", Unchanged},
        {"binary garbage", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff", 16), Unchanged},
        {"a cut PNG signature", "\x89PNG\r\n", Unchanged},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageFor(c.body), c.message) << c.kind;
}

TEST(NonPngTest, ReadsOnlyThePrefixOfALongAnswer) {
    // A character cut by the read limit is dropped, not taken for broken UTF-8; what follows the limit,
    // here a NUL, is never looked at.
    const std::string text = "Too busy, try later " + std::string(NonPngReadLimit - 21, '.') + "\u00e9";
    EXPECT_EQ(MessageFor(text + std::string(1, '\0')).substr(0, Lead.size() + 19), Lead + "Too busy, try later");

    const std::string title = "<html><head><title>Proxy error</title></head>";
    EXPECT_EQ(MessageFor(title + std::string(NonPngReadLimit, ' ') + std::string(1, '\0')), Lead + "Proxy error");
    EXPECT_EQ(MessageFor(std::string(NonPngReadLimit, ' ') + "<title>late</title>"), Unchanged);
}
