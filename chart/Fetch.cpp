#include "chart/FetchModule.hpp"

#include "base/CHandle.hpp"
#include "chart/Proxy.hpp"
#include "platform/Errors.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <string>

namespace tilemint {
namespace {

bool CurlReady() {
    // curl_global_init is not thread-safe; a function-local static runs it exactly once.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    return init == CURLE_OK;
}

// An easy handle whose options are checked as they are set.
class CurlEasy : public base::CHandle<CURL*, curl_easy_cleanup> {
public:
    using CHandle::CHandle;

    template <typename T>
    void Set(CURLoption option, T value) const {
        const CURLcode code = curl_easy_setopt(Get(), option, value);
        if (code != CURLE_OK) throw Error(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
    }
};

struct Transfer {
    Stream& stream;
    std::exception_ptr failure;
};

extern "C" size_t ReceivePiece(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    try {
        transfer->stream.Write(data, bytes);
        return bytes;
    } catch (...) {
        transfer->failure = std::current_exception();
        return bytes == 0 ? 1 : 0;  // any count other than the one given aborts the transfer
    }
}

}  // namespace

void LibcurlFetch(std::string_view address, Stream& stream, const FetchLimits& limits) {
    if (!CurlReady()) return;
    std::exception_ptr failure;
    {
        const CurlEasy curl(curl_easy_init());
        if (!curl) return;
        stream.SetPosition(0);

        const std::string url(address);
        if (curl_easy_setopt(curl.Get(), CURLOPT_URL, url.c_str()) != CURLE_OK) return;

        // An empty proxy also overrides the environment's variables, which libcurl would otherwise read;
        // the no-proxy list still applies after a redirection away from the first host.
        const ProxyRoute route = RouteFor(url);
        curl.Set(CURLOPT_PROXY, route.Proxy.c_str());
        curl.Set(CURLOPT_NOPROXY, route.NoProxy.c_str());

        Transfer transfer{stream, nullptr};
        curl.Set(CURLOPT_NOSIGNAL, 1L);
        curl.Set(CURLOPT_PROTOCOLS_STR, "http,https");
        curl.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl.Set(CURLOPT_FOLLOWLOCATION, 1L);
        curl.Set(CURLOPT_MAXREDIRS, limits.MaxRedirects);
        curl.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectTimeout.count()));
        curl.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl.Set(CURLOPT_LOW_SPEED_TIME,
                 static_cast<long>(std::max<std::chrono::seconds::rep>(limits.IdleTimeout.count(), 1)));
        curl.Set(CURLOPT_BUFFERSIZE, static_cast<long>(FetchReceiveBufferSize));
        curl.Set(CURLOPT_WRITEFUNCTION, &ReceivePiece);
        curl.Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

        // The outcome is deliberately not examined: a transfer that fails leaves in the stream what arrived,
        // and the caller judges the body by decoding it.
        (void)curl_easy_perform(curl.Get());
        failure = transfer.failure;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tilemint
