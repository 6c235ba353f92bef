#pragma once
// How one request reaches its server: directly, or through the proxy the desktop's configuration names.

#include "chart/download/LoopbackHost.hpp"

#include <string>
#include <string_view>

namespace tilemint {

// The hosts libcurl reaches directly, as its no-proxy list: loopback, followed by the entries of
// userNoProxy (the no_proxy or NO_PROXY variable, null when neither is set) comma-separated. A
// userNoProxy of "*" is kept as it is, meaning no host is proxied.
std::string DirectHosts(const char* userNoProxy);

// One proxy from an answer of libproxy (a null-terminated list of "scheme://[user:password@]host:port"
// and "direct://", best first), in the form libcurl takes: the first entry that is direct or has a
// scheme libcurl can use (http, https, socks4, socks4a, socks5, socks5h; socks stands for socks5h)
// decides. Returns "scheme://host:port" without user name or password, or "" for direct: also when
// answer is null or holds no usable entry.
std::string UsableProxy(const char* const* answer);

struct ProxyRoute {
    std::string Proxy;    // "" to go direct, else as UsableProxy gives it
    std::string NoProxy;  // as DirectHosts gives it, for the environment's no_proxy or NO_PROXY
};

// The route of one request to address. A loopback address, or one that does not parse as an http or https
// URL, goes direct without consulting the proxy configuration. Any other address asks libproxy once, which
// reads the configuration the desktop is set up with (environment variables, GNOME or KDE settings, a PAC
// file, WPAD); configuration that cannot be read, or no libproxy on the system, means direct. libproxy is
// opened at the first such address, never before. Throws only std::bad_alloc. Safe to call from several
// threads.
ProxyRoute RouteFor(std::string_view address);

}  // namespace tilemint
