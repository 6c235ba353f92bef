#include "chart/download/Proxy.hpp"

#include "base/CHandle.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <proxy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace tilemint {
namespace {

// Reached directly whatever the configuration says; libcurl reads CIDR entries since 7.86.
constexpr const char* LoopbackHosts = "localhost,127.0.0.0/8,::1";

void CleanUpUrl(CURLU* url) noexcept {
    curl_url_cleanup(url);
}

void FreeCurlText(char* text) noexcept {
    curl_free(text);
}

void CloseLibrary(void* library) noexcept {
    dlclose(library);
}

class CurlUrl {
public:
    CurlUrl() : handle_(curl_url()) {}

    // False when the URL does not parse (or no handle could be had).
    bool Parse(const std::string& url, unsigned int flags) {
        return handle_ && curl_url_set(handle_.Get(), CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
    }
    // The part, or nothing when the URL has none.
    std::optional<std::string> Get(CURLUPart part) const {
        char* text = nullptr;
        if (curl_url_get(handle_.Get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
        const base::CHandle<char*, FreeCurlText> owned(text);
        return std::string(text);
    }

private:
    base::CHandle<CURLU*, CleanUpUrl> handle_;
};

class SharedLibrary {
public:
    explicit SharedLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

    // The function named Name, of the type Function has in the library's header; null when missing.
    template <typename Function>
    Function* Find(const char* name) const {
        return handle_ ? reinterpret_cast<Function*>(dlsym(handle_.Get(), name)) : nullptr;
    }

private:
    base::CHandle<void*, CloseLibrary> handle_;
};

// libproxy's functions, of the types its header gives them, taken from the library at run time.
struct ProxyFunctions {
    explicit ProxyFunctions(const SharedLibrary& library)
            : New(library.Find<decltype(px_proxy_factory_new)>("px_proxy_factory_new")),
              GetProxies(library.Find<decltype(px_proxy_factory_get_proxies)>("px_proxy_factory_get_proxies")),
              FreeProxies(library.Find<decltype(px_proxy_factory_free_proxies)>("px_proxy_factory_free_proxies")),
              Free(library.Find<decltype(px_proxy_factory_free)>("px_proxy_factory_free")) {}
    bool Complete() const {
        return New != nullptr && GetProxies != nullptr && FreeProxies != nullptr && Free != nullptr;
    }

    decltype(&px_proxy_factory_new) New;
    decltype(&px_proxy_factory_get_proxies) GetProxies;
    decltype(&px_proxy_factory_free_proxies) FreeProxies;
    decltype(&px_proxy_factory_free) Free;
};

class ProxyFactory {
public:
    explicit ProxyFactory(const ProxyFunctions& px) : px_(px), handle_(px.Complete() ? px.New() : nullptr) {}
    ~ProxyFactory() {
        if (handle_ != nullptr) px_.Free(handle_);
    }
    ProxyFactory(ProxyFactory&& other) noexcept : px_(other.px_), handle_(std::exchange(other.handle_, nullptr)) {}
    ProxyFactory& operator=(ProxyFactory&& other) noexcept {
        std::swap(px_, other.px_);
        std::swap(handle_, other.handle_);
        return *this;
    }
    ProxyFactory(const ProxyFactory&) = delete;
    ProxyFactory& operator=(const ProxyFactory&) = delete;

    // libproxy's answer for Url, as UsableProxy takes it.
    std::string ProxyFor(const std::string& url) const {
        if (handle_ == nullptr) return {};
        const std::unique_ptr<char*[], decltype(px_.FreeProxies)> answer(px_.GetProxies(handle_, url.c_str()),
                                                                         px_.FreeProxies);
        return UsableProxy(answer.get());
    }

private:
    ProxyFunctions px_;
    pxProxyFactory* handle_;
};

// libproxy is opened on the first address that is not loopback, so that the default service never maps
// it or loads its modules; without it every request goes direct. All of it is kept for the process's
// life, as libproxy caches the configuration and PAC script in its factory; it is never freed, because
// freeing the factory at exit unloads the PAC runner (JavaScriptCore) while its threads still run, which
// crashes the exit.
struct Proxies {
    SharedLibrary Library{"libproxy.so.1"};
    ProxyFunctions Functions{Library};
    ProxyFactory Factory{Functions};
};

const ProxyFactory& SharedFactory() {
    static const Proxies* const proxies = new Proxies();
    return proxies->Factory;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

const char* UserNoProxy() {
    const char* value = std::getenv("no_proxy");
    return value != nullptr ? value : std::getenv("NO_PROXY");
}

}  // namespace

std::string DirectHosts(const char* userNoProxy) {
    std::string hosts = LoopbackHosts;
    if (userNoProxy == nullptr) return hosts;
    const std::string_view user(userNoProxy);
    const auto first = user.find_first_not_of(" \t");
    // libcurl honours "*" only as the whole list.
    if (first != std::string_view::npos && user.substr(first, user.find_last_not_of(" \t") - first + 1) == "*")
        return "*";
    if (!user.empty()) hosts.append(",").append(user);
    return hosts;
}

std::string UsableProxy(const char* const* answer) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> Schemes{{
        {"http", "http"},
        {"https", "https"},
        {"socks4", "socks4"},
        {"socks4a", "socks4a"},
        {"socks5", "socks5"},
        {"socks5h", "socks5h"},
        // libproxy asks for SOCKS 5 first when no version is named; libcurl would read it as SOCKS 4.
        {"socks", "socks5h"},
    }};
    for (; answer != nullptr && *answer != nullptr; ++answer) {
        const std::string entry = *answer;
        if (Lower(entry).starts_with("direct://")) return {};
        CurlUrl url;
        if (!url.Parse(entry, CURLU_NON_SUPPORT_SCHEME)) continue;
        const auto scheme = url.Get(CURLUPART_SCHEME);
        const auto host = url.Get(CURLUPART_HOST);
        if (!scheme || !host || host->empty()) continue;
        const auto known =
            std::find_if(Schemes.begin(), Schemes.end(), [&](const auto& s) { return s.first == Lower(*scheme); });
        if (known == Schemes.end()) continue;
        std::string proxy = std::string(known->second) + "://" + *host;
        if (const auto port = url.Get(CURLUPART_PORT)) proxy += ":" + *port;
        return proxy;
    }
    return {};
}

ProxyRoute RouteFor(std::string_view address) {
    ProxyRoute route{{}, DirectHosts(UserNoProxy())};
    CurlUrl url;
    if (!url.Parse(std::string(address), 0)) return route;
    const auto scheme = url.Get(CURLUPART_SCHEME);
    const auto host = url.Get(CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || IsLoopbackHost(*host)) return route;
    route.Proxy = SharedFactory().ProxyFor(std::string(address));
    return route;
}

}  // namespace tilemint
