#pragma once
// The interface between FetchUrl and the download module that holds its libcurl part.

#include "chart/Fetch.hpp"

#include <string_view>

#define TILEMINT_FETCH_EXPORT __attribute__((visibility("default")))

namespace tilemint {

// The names the module exports, looked up with dlsym.
inline constexpr const char* FetchPrepareSymbol = "TilemintFetchPrepare";
inline constexpr const char* FetchUrlSymbol = "TilemintFetchUrl";

using FetchPrepareEntry = bool (*)() noexcept;
using FetchUrlEntry = void (*)(std::string_view, Stream&, const FetchLimits&);

}  // namespace tilemint
