#include "chartd/service/RequestFormat.hpp"

#include "chartd/request/Query.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace tilemint::chartd {
namespace {

constexpr std::array<std::string_view, 5> KnownFormats = {"png", "gif", "svg", "json", "validate"};

std::string_view Label(std::string_view value) {
    for (std::string_view known : KnownFormats)
        if (value == known) return known;
    return "other";
}

// Encoded form-decoded as the service decodes parameters ('+' a blank, %XX its byte) into Out, so that
// "ch%6Ff=sv%67" counts as the SVG it is answered as. Nothing is allocated: a text longer than Out,
// or with a broken escape, gives nullopt, and it can be no known name.
template <std::size_t N>
std::optional<std::string_view> Decoded(std::string_view encoded, std::array<char, N>& out) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (size == N) return std::nullopt;
        char c = encoded[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            const int high = i + 2 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
            const int low = high >= 0 ? HexValue(encoded[i + 2]) : -1;
            if (low < 0) return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        out[size++] = c;
    }
    return std::string_view(out.data(), size);
}

// The label of the first chof pair in an &-separated form; nullopt when there is none.
std::optional<std::string_view> ChofLabel(std::string_view form) {
    std::array<char, 8> key;
    std::array<char, 16> value;
    while (!form.empty()) {
        const auto amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && Decoded(pair.substr(0, equals), key) == "chof") {
            const auto decoded = Decoded(pair.substr(equals + 1), value);
            return decoded ? Label(*decoded) : "other";
        }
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
        if (const auto label = ChofLabel(target.substr(question + 1))) return *label;
    if (const auto label = ChofLabel(body)) return *label;
    if (path.size() > 7) return Label(path.substr(7));
    return "png";
}

}  // namespace tilemint::chartd
