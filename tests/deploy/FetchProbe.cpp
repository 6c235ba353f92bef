// One FetchUrl of the address given, as the program makes it, for the tests of where the download
// module is looked for. Exits 1 with the reason when the download throws or refuses to send the request.
#include "chart/download/Fetch.hpp"
#include "platform/ResponseBuffer.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
    if (argc != 2) return 2;
    tilemint::ResponseBuffer buffer;
    try {
        if (const auto outcome = tilemint::FetchUrl(argv[1], buffer); !outcome.Refusal.empty()) {
            std::fprintf(stderr, "%s\n", outcome.Refusal.c_str());
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
