// The rule that keeps secrets (one-time-password seeds, Wi-Fi passwords) out of every cache.
#pragma once

#include <string_view>

namespace tilemint::chartd {

// True when Data looks like a secret that must not be kept in any cache: an otpauth:// address (any
// letter case), or a Wi-Fi configuration ("WIFI:" ...) that carries a password field "P:".
bool LooksLikeSecret(std::string_view data);

}  // namespace tilemint::chartd
