#include "chart/download/LibcurlModule.hpp"

#include "base/CHandle.hpp"
#include "chart/download/PeerTrust.hpp"
#include "chart/download/Proxy.hpp"
#include "platform/Errors.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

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

// One transfer's state, shared by libcurl's callbacks, which must not throw.
struct Transfer {
    Stream& stream;
    int maxInterim;
    std::exception_ptr failure;
    int interim = 0;
    long status = 0;
    bool redirects = false;  // the answer under way names where to go next: its body is not kept
    bool viaProxy = false;   // the transfer under way goes through a proxy, whose connection is not judged
    std::string refusal{};   // the connection's other end was not to be trusted: the message for the user
};

// The status of a status line ("HTTP/1.1 302 Found\r\n", "HTTP/2 200"), or 0 for any other line.
long StatusOf(std::string_view line) {
    if (!line.starts_with("HTTP/")) return 0;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

bool EqualsIgnoringCase(std::string_view lower, std::string_view text) {
    return lower.size() == text.size() && std::equal(lower.begin(), lower.end(), text.begin(), [](char l, char t) {
               return l == std::tolower(static_cast<unsigned char>(t));
           });
}

// The value of a head line whose field name is Name (in lower case), or none.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !EqualsIgnoringCase(name, line.substr(0, name.size())))
        return std::nullopt;
    return line.substr(name.size() + 1);
}

bool IsLocationWithValue(std::string_view line) {
    const auto value = ValueOf(line, "location");
    return value && value->find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// A Transfer-Encoding line naming a coding other than chunked. Nothing asks for one (no TE field is sent),
// and libcurl 7.88 decodes gzip where 8.14 refuses it: refused here, the same on every version.
bool NamesUnaskedTransferCoding(std::string_view line) {
    auto value = ValueOf(line, "transfer-encoding");
    if (!value) return false;
    while (!value->empty()) {
        const std::size_t comma = std::min(value->find(','), value->size());
        std::string_view coding = value->substr(0, comma);
        value->remove_prefix(std::min(comma + 1, value->size()));
        const std::size_t first = coding.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) continue;
        coding = coding.substr(first, coding.find_last_not_of(" \t\r\n") - first + 1);
        if (!EqualsIgnoringCase("chunked", coding)) return true;
    }
    return false;
}

// Sees every head line, of interim answers too, and stops the transfer after too many interim answers or
// at a transfer coding that was not asked for.
extern "C" size_t ReceiveHeadLine(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::string_view line(data, size * count);
    if (const long status = StatusOf(line); status != 0) {
        transfer->status = status;
        transfer->redirects = false;
        if (status / 100 == 1 && ++transfer->interim > transfer->maxInterim) return 0;
    } else if (NamesUnaskedTransferCoding(line)) {
        return 0;
    } else if (transfer->status / 100 == 3 && IsLocationWithValue(line)) {
        // libcurl's own rule for a redirection it would follow: a 3xx answer with a Location that is not empty.
        transfer->redirects = true;
    }
    return line.size();
}

extern "C" size_t ReceivePiece(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    if (transfer->redirects) return bytes;
    try {
        transfer->stream.Write(data, bytes);
        return bytes;
    } catch (...) {
        transfer->failure = std::current_exception();
        return bytes == 0 ? 1 : 0;  // any count other than the one given aborts the transfer
    }
}

// Runs once a connection is made or reused, before the request goes out on it: a connection whose other
// end is a loopback program not to be trusted gets no request.
extern "C" int JudgeConnection(void* context, char* peerIp, char* localIp, int peerPort, int localPort) {
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->viaProxy) return CURL_PREREQFUNC_OK;
    try {
        if (auto refusal = UntrustedPeer(localIp, localPort, peerIp, peerPort)) {
            transfer->refusal = std::move(*refusal);
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    } catch (...) {
        transfer->failure = std::current_exception();
        return CURL_PREREQFUNC_ABORT;
    }
}

void CleanUpUrl(CURLU* url) noexcept {
    curl_url_cleanup(url);
}

void FreeCurlText(char* text) noexcept {
    curl_free(text);
}

// The absolute address a redirection of the last transfer names, resolved and encoded by libcurl's rules
// for following one (a blank or a byte outside ASCII as %XX); none when the answer was not one to follow.
std::optional<std::string> RedirectionOf(const CurlEasy& curl) {
    char* target = nullptr;
    if (curl_easy_getinfo(curl.Get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr)
        return std::nullopt;
    const base::CHandle<CURLU*, CleanUpUrl> url(curl_url());
    char* encoded = nullptr;
    if (!url || curl_url_set(url.Get(), CURLUPART_URL, target, CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK ||
        curl_url_get(url.Get(), CURLUPART_URL, &encoded, 0) != CURLUE_OK)
        return std::string(target);  // for the next transfer to refuse as libcurl would
    const base::CHandle<char*, FreeCurlText> owned(encoded);
    return std::string(encoded);
}

}  // namespace

FetchOutcome LibcurlFetch(std::string_view address, Stream& stream, const FetchLimits& limits) {
    if (!CurlReady()) return {};
    const auto deadline = std::chrono::steady_clock::now() + limits.TotalTimeout;
    std::exception_ptr failure;
    FetchOutcome outcome;
    {
        const CurlEasy curl(curl_easy_init());
        if (!curl) return {};
        stream.SetPosition(0);

        Transfer transfer{stream, limits.MaxInterimAnswers, nullptr};
        curl.Set(CURLOPT_NOSIGNAL, 1L);
        curl.Set(CURLOPT_PROTOCOLS_STR, "http,https");
        curl.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectTimeout.count()));
        curl.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl.Set(CURLOPT_LOW_SPEED_TIME,
                 static_cast<long>(std::max<std::chrono::seconds::rep>(limits.IdleTimeout.count(), 1)));
        curl.Set(CURLOPT_BUFFERSIZE, static_cast<long>(FetchReceiveBufferSize));
        curl.Set(CURLOPT_HEADERFUNCTION, &ReceiveHeadLine);
        curl.Set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        curl.Set(CURLOPT_WRITEFUNCTION, &ReceivePiece);
        curl.Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
        curl.Set(CURLOPT_PREREQFUNCTION, &JudgeConnection);
        curl.Set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));

        // Redirections are followed here rather than by libcurl, so that each address the download goes
        // to gets its own proxy choice: libcurl would keep the first address's proxy, or its direct
        // route, for all of them. The outcome of a transfer is deliberately not examined: one that fails
        // leaves in the stream what arrived, and the caller judges the body by decoding it.
        std::string url(address);
        for (long redirectionsLeft = limits.MaxRedirects;; --redirectionsLeft) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) break;
            if (curl_easy_setopt(curl.Get(), CURLOPT_URL, url.c_str()) != CURLE_OK) break;
            // An empty proxy also overrides the environment's variables, which libcurl would otherwise read.
            const ProxyRoute route = RouteFor(url);
            curl.Set(CURLOPT_PROXY, route.Proxy.c_str());
            curl.Set(CURLOPT_NOPROXY, route.NoProxy.c_str());
            transfer.viaProxy = !route.Proxy.empty();
            curl.Set(CURLOPT_TIMEOUT_MS, std::max<long>(static_cast<long>(left.count()), 1));
            transfer.interim = 0;
            transfer.status = 0;
            transfer.redirects = false;
            const CURLcode performed = curl_easy_perform(curl.Get());
            if (transfer.failure || !transfer.refusal.empty() || performed != CURLE_OK) break;
            std::optional<std::string> next = RedirectionOf(curl);
            // Past the limit the last redirection's body is not kept, as libcurl does.
            if (!next || redirectionsLeft == 0) break;
            url = std::move(*next);
        }
        failure = transfer.failure;
        outcome.Refusal = std::move(transfer.refusal);
    }
    if (failure) std::rethrow_exception(failure);
    return outcome;
}

}  // namespace tilemint
