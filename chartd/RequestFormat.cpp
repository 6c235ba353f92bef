/*
 * Reduces a request to one label from a small fixed set, according to the picture format it asks
 * for. The first chof in the query wins, then the first in the body, then the path's extension.
 * Values are compared raw, without decoding.
 */
#include "chartd/RequestFormat.hpp"

#include <array>
#include <optional>

namespace tilemint::chartd {
namespace {

constexpr std::array<std::string_view, 5> KnownFormats = {"png", "gif", "svg", "json", "validate"};

// Returns the constant, not the argument, so the label stays valid after the request is gone.
std::string_view Label(std::string_view value) {
    for (std::string_view known : KnownFormats)
        if (value == known) return known;
    return "other";
}

// The raw value of the first chof pair in an &-separated form; nullopt when there is none.
std::optional<std::string_view> ChofValue(std::string_view form) {
    while (!form.empty()) {
        const auto amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        if (pair.starts_with("chof=")) return pair.substr(5);
        if (amp == std::string_view::npos) break;
        form.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

std::string_view RequestFormat(std::string_view target, std::string_view body) {
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (path != "/chart" && !path.starts_with("/chart.")) return "none";
    if (question != std::string_view::npos)
        if (const auto chof = ChofValue(target.substr(question + 1))) return Label(*chof);
    if (const auto chof = ChofValue(body)) return Label(*chof);
    // 7 is the length of "/chart.", so /chart.svg gives svg, while a bare "/chart." falls through
    // to png.
    if (path.size() > 7) return Label(path.substr(7));
    return "png";
}

}  // namespace tilemint::chartd
