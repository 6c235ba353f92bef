// libFuzzer target: any bytes as the query string of /chart, through the service's answer: parsing,
// rendering in every format (the query may name one with chof), the validate report and caching.
// Built in the fuzz configuration (TILEMINT_FUZZ=ON, clang), see tests/fuzz/CMakeLists.txt.
#include "chartd/Service.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tilemint::chartd;
    const std::string target = "/chart?" + std::string(reinterpret_cast<const char*>(data), size);
    // Only the answers a client can cause; anything else (std::runtime_error) escapes and is reported.
    const HttpAnswer answer = Answer(HttpRequest{.Method = "GET", .Target = target});
    if (answer.Status != 200 && answer.Status != 400 && answer.Status != 414) std::abort();
    if (answer.Status == 200 && answer.Body.empty()) std::abort();
    return 0;
}
