#pragma once
// FetchUrl's in-process client: plain http to this machine's loopback, where the program's own service
// answers, without loading libcurl and the libraries it needs.

#include "chart/download/Fetch.hpp"
#include "platform/Stream.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tilemint {

struct LoopbackAddress {
    std::string Host;  // as written, without brackets: "127.0.0.1", "::1", "localhost"
    std::uint16_t Port = 80;
    std::string HostField;  // the Host header: the host as written (IPv6 in brackets), then ":port" unless 80
    std::string Target;     // the path and query, "/" at the least
};

// address when the in-process client takes it: "http://" (any case), a loopback host (IsLoopbackHost)
// without an IPv6 zone or user name, an optional port 1-65535, then a path and query of printable ASCII
// without a fragment or a "." or ".." segment in the path. Nothing for any other address, valid or not;
// those are libcurl's to fetch or refuse.
std::optional<LoopbackAddress> ParseLoopbackAddress(std::string_view address);

// The request the in-process client leaves to libcurl: the absolute address to fetch, and how many
// redirections may still be followed from it.
struct Handover {
    std::string Address;
    long MaxRedirects = 0;
};

// Fetches Address as FetchUrl does: the same request, stream writes, limits and outcomes (pieces are at
// most 64 KiB); TotalTimeout runs from the call, over every redirection followed here. Follows a redirection (301, 302, 303, 307, 308) with a path-absolute target, or with an
// absolute one that ParseLoopbackAddress takes, itself. Any other redirection is returned as a Handover:
// of the absolute address it names, or, for a relative target, one with a byte outside printable ASCII
// (which libcurl encodes as it follows) or another 3xx code, of the address just asked, which libcurl asks
// again and resolves by its own rules. So is an answer whose head arrives but does not parse here (a bare
// LF, no reason phrase, more than 100 KiB), or that names a transfer coding other than chunked (gzip),
// for libcurl to judge. A Handover leaves the stream unwritten.
struct LoopbackOutcome {
    std::optional<Handover> Next;  // what libcurl is to fetch next, if anything
    // Not empty: a connection's other end was not to be trusted (UntrustedPeer, chart/download/PeerTrust.hpp), and
    // this is the message for the user. Nothing was sent on it, nothing more is fetched, and the stream is
    // left as it was.
    std::string Refusal;
};
// Every connection's other end is judged once it is connected, before the request is written.
// Throws what stream throws, and std::bad_alloc.
LoopbackOutcome FetchLoopback(const LoopbackAddress& address, Stream& stream, const FetchLimits& limits);

}  // namespace tilemint
