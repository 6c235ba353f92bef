#pragma once
// One download with the Windows Internet client functions (WinInet), its body written piece by piece into
// a stream.

#include "platform/Stream.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tilemint::win32 {

// Size of the read buffer, taken from the heap for each download: no piece written to the stream is larger.
inline constexpr std::size_t WinInetReadBufferSize = 1'048'576;

// How the session reaches the server.
enum class WinInetRoute {
    Preconfigured,  // the system's proxy configuration (INTERNET_OPEN_TYPE_PRECONFIG)
    Direct,         // no proxy at all (INTERNET_OPEN_TYPE_DIRECT), whatever the system's configuration says
};

// Why a download wrote nothing or stopped: empty when the body was read to its end, otherwise the call that
// failed and the system's text for its code ("InternetOpenUrlW failed: error 12029: ..."). A failed read
// keeps in the stream what had arrived before it.
struct WinInetOutcome {
    std::wstring Failure;
};

// Opens a session (no agent, Route, synchronous), opens Address (an http:// or https:// URL, UTF-16) with
// the cache bypassed (INTERNET_FLAG_RELOAD) and no headers of our own, and writes the body of the answer,
// whatever its status, to Stream: the position is set to 0 once the session is open, then each read's bytes
// are written at the position, until a read delivers none. A session or address that cannot be opened
// leaves the stream's content as it was. Failures of WinInet come back as the outcome's text, never raised;
// an exception from Stream is raised again once the handles are closed. Redirections, time limits and the
// like are WinInet's defaults.
WinInetOutcome DownloadWithWinInet(std::wstring_view address, Stream& stream, WinInetRoute route);

// The host part of Address, without brackets for an IPv6 address, as InternetCrackUrlW reads it; empty when
// the address cannot be read.
std::wstring UrlHost(std::wstring_view address);

// The system's text for a WinInet or Windows error code: FormatMessageW from wininet.dll's messages for
// the WinInet range (12000..12175), from the system's otherwise; "error N" and the text, trailing line
// breaks removed, or "error N" alone when there is no text.
std::wstring WinInetErrorText(unsigned long code);

}  // namespace tilemint::win32
