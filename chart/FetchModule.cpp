// The download module's entry point: the program loads this module, and with it libcurl and the libraries
// libcurl needs, only when it first downloads from an address its in-process client does not take.

#include "chart/FetchModule.hpp"

extern "C" {

TILEMINT_FETCH_EXPORT tilemint::FetchOutcome TilemintFetchUrl(std::string_view address, tilemint::Stream& stream,
                                                              const tilemint::FetchLimits& limits) {
    return tilemint::LibcurlFetch(address, stream, limits);
}
}
