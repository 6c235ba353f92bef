// The rule that keeps secrets (one-time-password seeds, Wi-Fi passwords) out of every cache.
#pragma once

#include <array>
#include <string_view>

namespace tilemint::chartd {

// A kind of text that carries a secret, known by the scheme it starts with.
struct SecretScheme {
    std::string_view Name;  // lower case, without the colon that follows it in a text
    bool OnlyWithPassword;  // a secret only when the text carries a password field "P:" (Wi-Fi)
};

// Every kind of secret-looking text, one row each. The nginx front's guard
// (deploy/nginx/tilemint-chartd.conf, map $arg_chl $tilemint_secret) names the same schemes, and a
// test keeps the two lists equal.
inline constexpr std::array<SecretScheme, 3> SecretSchemes{{
    {"otpauth", false},            // one account's seed: otpauth://totp/...?secret=...
    {"otpauth-migration", false},  // an authenticator's export of all its seeds: otpauth-migration://offline?data=...
    {"wifi", true},                // a network's configuration: WIFI:T:WPA;S:name;P:password;;
}};

// True when data looks like a secret that must not be kept in any cache: it starts with a scheme of
// SecretSchemes and a colon, in any letter case, and, for a scheme OnlyWithPassword, carries a
// password field "P:" (fields are "K:value;", with ';', ',', ':' and '\' escaped by a backslash).
bool LooksLikeSecret(std::string_view data);

}  // namespace tilemint::chartd
