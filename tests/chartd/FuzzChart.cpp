// libFuzzer target: any bytes as the query string of /chart, through parsing and rendering.
// Built in the fuzz configuration (TILEMINT_FUZZ=ON, clang), see tests/fuzz/CMakeLists.txt.
#include "chartd/Query.hpp"
#include "chartd/Render.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tilemint::chartd;
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    try {
        const auto png = RenderChart(ParseChartQuery(query));
        if (png.size() < 8 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) std::abort();
    } catch (const RequestError& error) {
        // Only the answers a client can cause; anything else (std::runtime_error) escapes and is reported.
        if (error.Status() != 400 && error.Status() != 414) std::abort();
    }
    return 0;
}
