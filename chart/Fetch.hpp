#pragma once
// FetchUrl: one HTTP(S) GET, its body written piece by piece into a stream.

#include "platform/Stream.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tilemint {

struct FetchLimits {
    // Time allowed to resolve the name and connect.
    std::chrono::milliseconds ConnectTimeout{60'000};
    // The transfer ends, keeping what arrived, after this long without receiving any data (whole seconds, at least 1).
    std::chrono::seconds IdleTimeout{30};
    // Redirections followed, over http and https only.
    long MaxRedirects = 10;
};

// Size of the receive buffer: no piece written to the stream is larger.
inline constexpr std::size_t FetchReceiveBufferSize = 1'048'576;

// Fetches Address (an http:// or https:// URL) with a GET that carries no headers of our own (no
// User-Agent) and writes the body of the answer, whatever its status, to Stream: the position is set to 0
// once the transfer's handle exists, then each piece is written at the position. A transfer that cannot
// start (no handle, bad address, name not found, connection refused) leaves the stream's content as it
// was; one that breaks off or times out leaves what arrived. Neither raises. An exception from Stream
// ends the transfer and is raised again once the handle is released. The proxy is RouteFor's choice (see
// chart/Proxy.hpp): never one for loopback, the desktop's configuration otherwise, and no credentials are
// ever sent to it; certificates are verified. Raises tilemint::Error only when libcurl itself refuses
// an option or the download module cannot be loaded, which means a broken installation. Safe to call from
// several threads; the first call waits for a PreloadFetch in progress.
void FetchUrl(std::string_view address, Stream& stream, const FetchLimits& limits = {});

// Loads FetchUrl's download module (libcurl and the libraries it needs) and initialises libcurl, ahead of
// the first FetchUrl, which would otherwise do it. Safe from any thread, any number of times; a failure
// is left for FetchUrl to report.
void PreloadFetch() noexcept;

}  // namespace tilemint
