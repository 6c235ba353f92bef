// The download module's entry points: the program loads this module, and with it libcurl and the libraries
// libcurl needs, only when it first downloads, or ahead of that on a thread of its own.

#include "chart/FetchModule.hpp"
#include "chart/Fetch.hpp"

#include <curl/curl.h>

extern "C" {

TILEMINT_FETCH_EXPORT bool TilemintFetchPrepare() noexcept {
    // Started in the background, so that the first download finds TLS and the resolver ready. curl keeps
    // a count: FetchUrl's own call later only counts up.
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

TILEMINT_FETCH_EXPORT void TilemintFetchUrl(std::string_view address, tilemint::Stream& stream,
                                            const tilemint::FetchLimits& limits) {
    tilemint::FetchUrl(address, stream, limits);
}
}
