// The answers' bytes are tied to the service version: entity tags hash the version and the request's
// meaning, and answers may be kept for a year, so a body that changes under the same version leaves
// caches holding different bytes under one strong tag.
#include "Ask.hpp"
#include "chartd/service/Caching.hpp"
#include "chartd/service/Service.hpp"

#include "Sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace tilemint::chartd;
using chartd_test::Ask;

// The version the digests below were taken with.
constexpr std::string_view TableVersion = "0.1.3";

// Printed beside a digest that does not match. Setting new digests alone would make the test pass
// again while the entity tags stayed as they were.
constexpr std::string_view RaiseTheVersion =
    "an answer's bytes changed: raise the project version (project() in the top CMakeLists.txt), then set "
    "TableVersion and this table's digests to the new ones, in the same commit";

struct Golden {
    // Owns its text because one target is put together at run time; the other two members only
    // view literals, which outlive the table.
    std::string target;
    std::string_view contentType;
    std::string_view sha256;  // of the answer's body
};

// 600 bytes of mixed text: a version-20-odd code at level H.
std::string LongText() {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "Line+" + std::to_string(i * 7919) + "%2C+mixed+TEXT%0A";
    return text;
}

TEST(ChartdGolden, EveryAnswerBodyIsTheOneThisVersionServes) {
    const Golden table[] = {
        {"/chart?cht=qr&chs=300x300&chld=L&chl=Sample+Data%0D%0A", "image/png",
         "70eb9281075e63a0d1782bf9aed32de55ae7eee32ad9243520c52722c1cc82ea"},
        {"/chart.png?cht=qr&chs=150x150&chld=H|0&chl=hello", "image/png",
         "9d7ea11688eaaf85c8922f69520efb31aa49a7c29207684ebb8d8b66c0b4f855"},
        {"/chart?cht=qr&chs=177x233&chld=M|2&chl=12345678901234567890", "image/png",
         "80cfa5d8337124af86e030e882fc192dd8c3578667f81a2a3e1ce9dcb4e62302"},
        {"/chart?cht=qr&chs=1000x1000&chld=H|10&chl=" + LongText(), "image/png",
         "156e371ff274fb505b0a9b83895978f3cbdf1c56b127dddbd93da5db1d92bae4"},
        {"/chart?cht=qr&chs=400x300&chld=Q&chco=B22222&chf=bg,s,FFF8DC&chl=colours", "image/png",
         "f4f334517e736795eb73cd1ce1b50831da83bdc7587b7afb0366ced6245262b6"},
        {"/chart?cht=qr&chs=256x256&chco=00000080&chf=bg,s,FFFFFF00&chl=see+through", "image/png",
         "0ad2a836f0adae3ccb5bd9ccdf19eb6dca05f6bb929b98c48321841172f19b9f"},
        {"/chart.gif?cht=qr&chs=200x200&chld=Q&chl=a+gif", "image/gif",
         "c5714cdf46a290ea645e7a300087def69cc2bb0ab178fb987d8256aa431db7ba"},
        {"/chart?cht=qr&chs=220x220&chof=gif&chco=123456&chf=bg,s,FFFFFF00&chl=gif+clear", "image/gif",
         "d12aaf11aaedb818516c12eae957258b818eb73a702dd22c0355a608e8bbf6f8"},
        {"/chart.svg?cht=qr&chs=250x250&chld=M|1&chco=0000FF&chl=svg", "image/svg+xml",
         "ca40c390ad70698306a8434034db140c4f9ff09b4b9f578ab5806b901f93f7eb"},
        {"/chart?cht=qr&chs=300x300&chof=json&chl=HELLO+WORLD+123", "application/json",
         "2cf78a3625af8e96bee3d4ac69e8ab4bd866fbf87efb01a29f6d92fc1ed95878"},
        {"/chart?cht=qr&chs=90x90&choe=Shift_JIS&chl=%E6%97%A5%E6%9C%AC%E8%AA%9E", "image/png",
         "f83269d38ba3c8e1e5dda78182c03d9b6bb3d78f456c99b8c489fec02572d84e"},
        {"/chart?cht=qr&chs=120x120&choe=ISO-8859-1&chld=L|1&chl=caf%C3%A9", "image/png",
         "f960fff4cb9a3b4c81aa872a8d99a9e0aea352cd31e85f12b5d95124e905ed3a"},
        // Not plain ASCII: UTF-8's ECI designator, in the picture and in the description's segments.
        {"/chart?cht=qr&chs=200x200&chl=Gr%C3%BC%C3%9Fe+%E2%82%AC%0D%0A", "image/png",
         "01bb871243948694afae58a2d1328216f04ca61bd6a9a355b4e72a1c796b27ae"},
        {"/chart?cht=qr&chs=200x200&chof=json&chl=Gr%C3%BC%C3%9Fe+%E2%82%AC%0D%0A", "application/json",
         "36b4548d5b9a830e105e85da1dc59152c354357873eddecf957a86bf883c35d9"},
        {"/chart?cht=qr&chs=10x10&chof=validate&chl=too+small", "text/plain; charset=utf-8",
         "9473b14b836208078a42f9671d2176dfd91f7be0e948be3cc770276dd87cd2e9"},
        // Accepted, so that the report goes on with a warning (the quiet zone) and the read-back.
        {"/chart?cht=qr&chs=100x100&chld=L|0&chof=validate&chl=warn", "text/plain; charset=utf-8",
         "a64860640348a769622fa501a73f741837e78a2498735d33de09f3688578f88a"},
    };
    EXPECT_EQ(ServiceVersion(), TableVersion) << "the service version changed: check every answer below and set "
                                                 "TableVersion to it";
    for (const Golden& golden : table) {
        const HttpAnswer answer = Ask(HttpRequest{.Method = "GET", .Target = golden.target});
        EXPECT_EQ(answer.Status, 200) << golden.target;
        EXPECT_EQ(answer.ContentType, golden.contentType) << golden.target;
        EXPECT_EQ(chartd_test::Sha256Hex(answer.Body), golden.sha256) << golden.target << "\n" << RaiseTheVersion;
    }
}

// Checks the hash helper against known digests, so that a mismatch in the table above points to
// the answer and not to the helper.
TEST(ChartdGolden, Sha256KnowsItsAnswers) {
    // Empty input is hashed as padding alone.
    EXPECT_EQ(chartd_test::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(chartd_test::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Input longer than one 64-byte block: 1000 bytes are 15 full blocks and 40 bytes over, so the
    // state must carry from block to block, which the two short inputs do not exercise.
    EXPECT_EQ(chartd_test::Sha256Hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
