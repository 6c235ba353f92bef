// FetchUrl on Windows (chart/download/Fetch.hpp): WinInet, the system's own client, in place of libcurl and the
// in-process loopback client. The request is the same GET; FetchLimits are left to WinInet's defaults.
#include "chart/download/Fetch.hpp"
#include "chart/download/LoopbackHost.hpp"
#include "platform/Text.hpp"
#include "platform/win32/WinInet.hpp"
#include "win/WideText.hpp"

#include <string>

namespace tilemint {

FetchOutcome FetchUrl(std::string_view address, Stream& stream, const FetchLimits&) {
    const std::wstring url = win::Widen(address);
    // WinInet ignores a proxy bypass list unless the proxy is named in the call, and Wine's WinInet sends
    // even 127.0.0.1 through the configured proxy: the program's own service is asked directly.
    const std::wstring host = win32::UrlHost(url);
    const bool loopback = IsLoopbackHost(ToNarrow(win::ToU16(host)));
    (void)win32::DownloadWithWinInet(url, stream,
                                     loopback ? win32::WinInetRoute::Direct : win32::WinInetRoute::Preconfigured);
    return {};
}

}  // namespace tilemint
