#pragma once
// The environment variables that name a proxy, cleared for as long as a test needs them gone.

#include "ScopedVariable.hpp"

#include <list>

namespace tilemint::test {

// Every variable libcurl or libproxy reads a proxy from (libproxy's PAC debugging switch too).
inline constexpr const char* ProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                 "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                 "no_proxy",    "NO_PROXY",   "_PX_DEBUG_PACURL"};

// Unsets every one of ProxyVariables and puts back what was there when it goes; as ScopedVariable, only
// where no other thread reads the environment meanwhile.
class NoProxyVariables {
public:
    NoProxyVariables() {
        for (const char* name : ProxyVariables) cleared_.emplace_back(name, std::nullopt);
    }

private:
    std::list<ScopedVariable> cleared_;  // a list: a ScopedVariable does not move
};

}  // namespace tilemint::test
