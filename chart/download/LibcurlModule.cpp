// The download module's entry point: the program loads this module, and with it libcurl and the libraries
// libcurl needs, only when it first downloads from an address its in-process client does not take.

#include "chart/download/LibcurlModule.hpp"

extern "C" {

TILEMINT_FETCH_EXPORT void TilemintFetchUrl(std::string_view address, tilemint::Stream& stream,
                                            const tilemint::FetchLimits& limits, tilemint::FetchOutcome& outcome) {
    outcome = tilemint::LibcurlFetch(address, stream, limits);
}
}
