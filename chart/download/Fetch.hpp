#pragma once
// The download: FetchUrl, one HTTP(S) GET, its body written piece by piece into a stream, and its libcurl
// client. FetchUrl is defined in FetchUrl.cpp (which client takes an address), the in-process client in
// LoopbackClient.cpp, the libcurl one in LibcurlClient.cpp, loaded as a module (LibcurlModule.hpp).

#include "platform/Stream.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tilemint {

struct FetchLimits {
    // Time allowed to resolve the name and connect.
    std::chrono::milliseconds ConnectTimeout{60'000};
    // The transfer ends, keeping what arrived, after this long without receiving any data (whole seconds, at
    // least 1). libcurl judges this by its average speed over the last five seconds, so there a transfer
    // that stalls after some data ends up to five seconds later.
    std::chrono::seconds IdleTimeout{30};
    // Redirections followed, over http and https only.
    long MaxRedirects = 10;
    // The whole download, connecting, redirections and handovers included, ends after this long, keeping
    // what arrived: a peer that drips its answer cannot hold the caller for longer. It also bounds the
    // time to connect, so ConnectTimeout matters only when it is the shorter.
    std::chrono::milliseconds TotalTimeout{30'000};
    // Interim (1xx) answers passed over before the final answer, which is the end of the head; one more
    // ends the download as failed, with nothing written.
    int MaxInterimAnswers = 5;
};

// Size of the receive buffer: no piece written to the stream is larger.
inline constexpr std::size_t FetchReceiveBufferSize = 1'048'576;

// What a download reports besides the body it writes.
struct [[nodiscard]] FetchOutcome {
    // Empty, or why the request was not sent: the other end of a connection to loopback was held by a
    // program that is not to be trusted with the request (UntrustedPeer, chart/download/PeerTrust.hpp). Then it is
    // the message for the user, nothing was sent on that connection, and the stream is left as it was.
    std::string Refusal;
};

// Fetches address (an http:// or https:// URL) with a GET that carries no headers of our own (no
// User-Agent) and writes the body of the answer, whatever its status, to stream: the position is set to 0
// once the transfer starts, then each piece is written at the position. A transfer that cannot start (bad
// address, name not found, connection refused) leaves the stream's content as it was, and so does one
// that gets more interim answers than MaxInterimAnswers; one that breaks off or times out (see
// FetchLimits) leaves what arrived. None of these throws. An exception from stream ends the transfer and
// is raised again once its connection is closed. Plain http to this machine's loopback, the program's own
// service, is fetched in-process (chart/download/LoopbackClient.hpp); every other address, and a redirection away
// from loopback, goes to FetchWithLibcurl. Each connection to a loopback address, whichever address led
// there (a redirection, a name that resolves to loopback), is judged once connected and before the request
// is sent; one not to be trusted ends the download with FetchOutcome's Refusal. Throws tilemint::Error only when libcurl itself refuses an
// option or the download module cannot be loaded, which means a broken installation. Safe to call from
// several threads.
FetchOutcome FetchUrl(std::string_view address, Stream& stream, const FetchLimits& limits = {});

// FetchUrl's contract for any address, always with libcurl, from a download module loaded at the first
// call. The proxy is RouteFor's choice (see chart/download/Proxy.hpp), made again for every address a redirection
// leads to: never one for loopback, the desktop's configuration otherwise, and no credentials are ever
// sent to it; certificates are verified. A connection made through a proxy is not judged: the proxy is the
// desktop's choice, and only addresses off loopback go through one.
FetchOutcome FetchWithLibcurl(std::string_view address, Stream& stream, const FetchLimits& limits = {});

}  // namespace tilemint
