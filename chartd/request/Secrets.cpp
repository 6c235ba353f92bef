/*
 * Classifies the data by its prefix, then scans Wi-Fi text for a password field in one pass,
 * without splitting it into fields.
 */
#include "chartd/request/Secrets.hpp"

#include <cctype>
#include <cstddef>

namespace tilemint::chartd {

bool LooksLikeSecret(std::string_view data) {
    const auto startsWithNoCase = [&](std::string_view prefix) {
        if (data.size() < prefix.size()) return false;
        // The data is lowered but the prefix is not, so prefixes must be written in lower case.
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
        return true;
    };
    if (startsWithNoCase("otpauth://")) return true;
    if (!startsWithNoCase("wifi:")) return false;
    // Fields are "K:value;" with ';', ',', ':' and '\\' escaped by a backslash; P: may stand anywhere.
    for (std::size_t i = 5; i < data.size(); ++i) {
        if (data[i] == '\\') {
            ++i;
            continue;
        }
        // The colon counts because the first field follows the prefix's own: in "WIFI:P:x;;" the P
        // at 5 matches at once.
        const bool fieldStart = data[i - 1] == ':' || data[i - 1] == ';';
        if (fieldStart && (data[i] == 'P' || data[i] == 'p') && i + 1 < data.size() && data[i + 1] == ':') return true;
    }
    return false;
}

}  // namespace tilemint::chartd
