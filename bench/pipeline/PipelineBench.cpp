// Costs of the generate action's pieces: encoding the data, decoding the answer (against Qt's decoder on
// the same bytes), and one whole click against a loopback server (against a reused handle, the floor).
#include "base/CHandle.hpp"
#include "chart/Chart.hpp"
#include "chart/Generate.hpp"
#include "chart/download/Fetch.hpp"
#include "platform/Png.hpp"
#include "platform/Text.hpp"

#include "LoopbackServer.hpp"
#include "PngWriter.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <QImage>

#include <map>
#include <memory>

using namespace tilemint;

namespace {

// A QR-like picture: square blocks of 10 px in a fixed pseudo-random pattern.
const std::vector<std::uint8_t>& Fixture(std::uint32_t side, int depth) {
    static std::map<std::pair<std::uint32_t, int>, std::vector<std::uint8_t>> cache;
    auto& png = cache[{side, depth}];
    if (!png.empty()) return png;
    tilemint::test::PngFixture fixture;
    fixture.Width = fixture.Height = side;
    fixture.BitDepth = depth;
    for (std::uint32_t y = 0; y < side; ++y) {
        std::vector<std::uint8_t> row(depth == 1 ? (side + 7) / 8 : side, 0);
        for (std::uint32_t x = 0; x < side; ++x) {
            const bool dark = ((x / 10) * 2654435761u ^ (y / 10) * 40503u) % 7 < 3;
            if (depth == 1) {
                if (!dark) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            } else {
                row[x] = dark ? 0 : 255;
            }
        }
        fixture.Rows.push_back(std::move(row));
    }
    png = tilemint::test::WritePng(fixture);
    return png;
}

void BM_EncodeQueryText(benchmark::State& state) {
    std::u16string data;
    for (int i = 0; i < 2000; ++i) data += u"Sample Data é€ &=%\r\n"[i % 20];
    const std::string narrow = ToNarrow(data);
    for (auto _ : state) benchmark::DoNotOptimize(EncodeQueryText(narrow));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(narrow.size()));
}
BENCHMARK(BM_EncodeQueryText);

void BM_DecodePng(benchmark::State& state) {
    const auto& png = Fixture(static_cast<std::uint32_t>(state.range(0)), static_cast<int>(state.range(1)));
    ResponseBuffer buffer(png);
    for (auto _ : state) {
        buffer.SetPosition(0);
        benchmark::DoNotOptimize(DecodePng(buffer));
    }
}
BENCHMARK(BM_DecodePng)->ArgsProduct({{300, 999}, {1, 8}})->ArgNames({"side", "bits"});

void BM_QtFromData(benchmark::State& state) {
    const auto& png = Fixture(static_cast<std::uint32_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
        if (image.isNull()) state.SkipWithError("Qt could not decode the fixture");
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_QtFromData)->ArgsProduct({{300, 999}, {1, 8}})->ArgNames({"side", "bits"});

std::unique_ptr<tilemint::test::LoopbackServer> SampleServer() {
    const auto& png = Fixture(300, 1);
    const std::string answer =
        tilemint::test::ResponseText(200, std::string(png.begin(), png.end()), "Content-Type: image/png\r\n");
    return std::make_unique<tilemint::test::LoopbackServer>(
        [answer](const std::string&, tilemint::test::Connection& c) { c.Send(answer); });
}

void BM_ClickPipeline(benchmark::State& state) {
    const auto server = SampleServer();
    for (auto _ : state) {
        ResponseBuffer buffer;
        benchmark::DoNotOptimize(GenerateQrCode(300, 300, 0, u"Sample Data\r\n", buffer, server->Url()));
    }
}
BENCHMARK(BM_ClickPipeline)->UseRealTime();

// The same click with the download through libcurl, as for an address the in-process client leaves to it.
void BM_ClickPipelineLibcurl(benchmark::State& state) {
    const auto server = SampleServer();
    const std::string url = ChartRequestUrl(300, 300, 0, u"Sample Data\r\n", server->Url());
    for (auto _ : state) {
        ResponseBuffer buffer;
        (void)FetchWithLibcurl(url, buffer);
        buffer.SetPosition(0);
        benchmark::DoNotOptimize(DecodePng(buffer));
    }
}
BENCHMARK(BM_ClickPipelineLibcurl)->UseRealTime();

size_t IntoBuffer(char* data, size_t size, size_t count, void* buffer) {
    static_cast<ResponseBuffer*>(buffer)->Write(data, size * count);
    return size * count;
}

// The floor: the same request and decode through one handle kept for every iteration.
void BM_ClickPipelineReusedHandle(benchmark::State& state) {
    const auto server = SampleServer();
    const base::CHandle<CURL*, curl_easy_cleanup> curl(curl_easy_init());
    const std::string url = ChartRequestUrl(300, 300, 0, u"Sample Data\r\n", server->Url());
    curl_easy_setopt(curl.Get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.Get(), CURLOPT_WRITEFUNCTION, &IntoBuffer);
    curl_easy_setopt(curl.Get(), CURLOPT_BUFFERSIZE, 1048576L);
    for (auto _ : state) {
        ResponseBuffer buffer;
        curl_easy_setopt(curl.Get(), CURLOPT_WRITEDATA, &buffer);
        if (curl_easy_perform(curl.Get()) != CURLE_OK) state.SkipWithError("transfer failed");
        buffer.SetPosition(0);
        benchmark::DoNotOptimize(DecodePng(buffer));
    }
}
BENCHMARK(BM_ClickPipelineReusedHandle)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
