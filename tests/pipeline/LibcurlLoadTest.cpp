// Built without libcurl: FetchUrl must load it, with its download module, only for an address the
// in-process client does not take.
#include "chart/download/Fetch.hpp"
#include "platform/ResponseBuffer.hpp"

#include "BufferText.hpp"
#include "LoopbackServer.hpp"
#include "MappedLibrary.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tilemint;
using tilemint::test::Connection;
using tilemint::test::Content;
using tilemint::test::IsLibraryMapped;
using tilemint::test::LoopbackServer;
using tilemint::test::RefusedPort;
using tilemint::test::ResponseText;

TEST(LibcurlLoadTest, IsLoadedAtTheFirstAddressNotOnLoopback) {
    LoopbackServer server([](const std::string& head, Connection& c) {
        if (head.starts_with("GET /moved "))
            c.Send(ResponseText(302, "", "Location: /chart\r\n"));
        else
            c.Send(ResponseText(200, "ok"));
    });
    ASSERT_FALSE(IsLibraryMapped("libcurl"));

    for (const char* path : {"/chart", "/moved"}) {
        ResponseBuffer stream;
        EXPECT_EQ(FetchUrl(server.Url(path), stream).Refusal, "");
        EXPECT_EQ(Content(stream), "ok");
    }
    EXPECT_FALSE(IsLibraryMapped("libcurl"));

    const RefusedPort refusing;  // https on loopback, refused at once
    ResponseBuffer stream;
    (void)FetchUrl("https://127.0.0.1:" + std::to_string(refusing.Port()) + "/", stream);
    EXPECT_TRUE(IsLibraryMapped("libcurl"));
}
