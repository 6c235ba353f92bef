#pragma once
// The interface between FetchWithLibcurl and the download module that holds it.

#include "chart/download/Fetch.hpp"

#include <string_view>

#define TILEMINT_FETCH_EXPORT __attribute__((visibility("default")))

namespace tilemint {

// The name the module exports, looked up with dlsym.
inline constexpr const char* FetchUrlSymbol = "TilemintFetchUrl";

// The outcome is handed out through the last argument: a function of C linkage returns no C++ type.
using FetchUrlEntry = void (*)(std::string_view, Stream&, const FetchLimits&, FetchOutcome&);

// The module's own client, behind its entry point: FetchUrl's contract, for every address, with libcurl.
FetchOutcome LibcurlFetch(std::string_view address, Stream& stream, const FetchLimits& limits);

}  // namespace tilemint
