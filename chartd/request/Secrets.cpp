#include "chartd/request/Secrets.hpp"

#include <cctype>
#include <cstddef>

namespace tilemint::chartd {
namespace {

// True when data starts with scheme and a colon, the scheme in any letter case.
bool StartsWithScheme(std::string_view data, std::string_view scheme) {
    if (data.size() <= scheme.size() || data[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(data[i])) != scheme[i]) return false;
    return true;
}

// A password field "P:" anywhere after the scheme's colon at `from`.
bool HasPasswordField(std::string_view data, std::size_t from) {
    for (std::size_t i = from; i < data.size(); ++i) {
        if (data[i] == '\\') {
            ++i;
            continue;
        }
        const bool fieldStart = data[i - 1] == ':' || data[i - 1] == ';';
        if (fieldStart && (data[i] == 'P' || data[i] == 'p') && i + 1 < data.size() && data[i + 1] == ':') return true;
    }
    return false;
}

}  // namespace

bool LooksLikeSecret(std::string_view data) {
    for (const SecretScheme& scheme : SecretSchemes) {
        if (!StartsWithScheme(data, scheme.Name)) continue;
        return !scheme.OnlyWithPassword || HasPasswordField(data, scheme.Name.size() + 1);
    }
    return false;
}

}  // namespace tilemint::chartd
