#include "chart/download/LoopbackClient.hpp"

#include "base/Decimal.hpp"
#include "chart/download/LoopbackHost.hpp"
#include "chart/download/PeerTrust.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <limits>
#include <vector>

namespace tilemint {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Largest answer head read here; a larger one is left to libcurl, which allows more.
constexpr std::uint32_t MaxAnswerHeadBytes = 100 * 1024;
constexpr std::size_t PieceBytes = 64 * 1024;

// Prefix is in lower case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return std::tolower(static_cast<unsigned char>(t)) == p;
           });
}

// The bytes an address may hold as it is; libcurl encodes the others when it follows a redirection.
bool IsPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool HasDotSegment(std::string_view path) {
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at + 1), path.size());
        const std::string_view segment = path.substr(at + 1, end - at - 1);
        if (segment == "." || segment == "..") return true;
        at = end;
    }
    return false;
}

// A Location that names a scheme: RFC 3986's ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool IsAbsolute(std::string_view location) {
    const std::size_t colon = location.find(':');
    if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(location[0])))
        return false;
    return std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

std::vector<tcp::endpoint> Endpoints(const LoopbackAddress& address) {
    boost::system::error_code error;
    const asio::ip::address literal = asio::ip::make_address(address.Host, error);
    if (!error) return {tcp::endpoint(literal, address.Port)};
    // localhost and its subdomains are this machine by definition, as libcurl also takes them, unasked of
    // the resolver.
    return {tcp::endpoint(asio::ip::address_v4::loopback(), address.Port),
            tcp::endpoint(asio::ip::address_v6::loopback(), address.Port)};
}

// Runs one asynchronous operation to completion on Context; its deadline is the stream's.
template <typename Start>
beast::error_code Await(asio::io_context& context, Start&& start) {
    beast::error_code result;
    start([&result](beast::error_code error, auto&&...) { result = error; });
    context.restart();
    context.run();
    return result;
}

struct Exchange {
    enum class Next { Done, Follow, Handover, Refused };
    Next next = Next::Done;
    std::string location;  // Refused: the message for the user
};

bool IsFollowed(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A head that arrived but that Beast's strict parser refuses (a bare LF, a status line without a reason,
// both Content-Length and chunked, more than MaxAnswerHeadBytes), which libcurl may well take.
bool IsRefusedHead(const beast::error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

// A transfer coding other than chunked (gzip, say), which nothing asked for: the answer is refused, as the
// libcurl client refuses it.
bool HasOtherTransferCoding(const http::fields& head) {
    for (const auto& field : boost::make_iterator_range(head.equal_range(http::field::transfer_encoding)))
        for (const auto& coding : http::token_list(field.value()))
            if (!beast::iequals(coding, "chunked")) return true;
    return false;
}

using Clock = std::chrono::steady_clock;

// One request on its own connection: the answer's body goes to Stream unless the answer redirects. No
// wait runs past Deadline, the end of the whole download.
Exchange Ask(const LoopbackAddress& address, Stream& stream, const FetchLimits& limits, Clock::time_point deadline) {
    asio::io_context context;
    beast::tcp_stream connection(context);
    const std::chrono::seconds idle{std::max<std::chrono::seconds::rep>(limits.IdleTimeout.count(), 1)};
    const auto waitAtMost = [&](Clock::duration wait) {
        connection.expires_at(std::min(Clock::now() + wait, deadline));
    };

    waitAtMost(limits.ConnectTimeout);
    const std::vector<tcp::endpoint> endpoints = Endpoints(address);
    if (Await(context, [&](auto handler) { connection.async_connect(endpoints, std::move(handler)); })) return {};
    if (auto refusal = UntrustedPeer(connection.socket().native_handle()))
        return {Exchange::Next::Refused, std::move(*refusal)};

    http::request<http::empty_body> request(http::verb::get, address.Target, 11);
    request.set(http::field::host, address.HostField);
    request.set(http::field::accept, "*/*");
    waitAtMost(idle);
    if (Await(context, [&](auto handler) { http::async_write(connection, request, std::move(handler)); })) return {};

    beast::flat_buffer received;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::array<char, PieceBytes> piece;
    const auto readSome = [&] {
        waitAtMost(idle);
        return Await(context,
                     [&](auto handler) { http::async_read_some(connection, received, *parser, std::move(handler)); });
    };
    // Interim (1xx) answers are passed over, as libcurl does, up to a few: an endless stream of them is no answer.
    int interim = -1;
    do {
        if (++interim > limits.MaxInterimAnswers) return {};
        parser.emplace();
        parser->header_limit(MaxAnswerHeadBytes);
        // No bound on the body, as with libcurl; boost::none would be taken as a bound of 0 by Beast 1.74.
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->get().body().data = nullptr;  // the head only, for now
        while (!parser->is_header_done())
            if (const beast::error_code error = readSome(); error && error != http::error::need_buffer)
                return {IsRefusedHead(error) ? Exchange::Next::Handover : Exchange::Next::Done, {}};
    } while (parser->get().result_int() / 100 == 1);

    if (HasOtherTransferCoding(parser->get())) return {};
    const unsigned status = parser->get().result_int();
    if (status / 100 == 3) {
        const auto location = parser->get().find(http::field::location);
        if (location != parser->get().end())
            return {IsFollowed(status) ? Exchange::Next::Follow : Exchange::Next::Handover,
                    std::string(location->value())};
    }
    while (!parser->is_done()) {
        parser->get().body().data = piece.data();
        parser->get().body().size = piece.size();
        const beast::error_code error = readSome();
        if (const std::size_t got = piece.size() - parser->get().body().size; got > 0) stream.Write(piece.data(), got);
        if (error && error != http::error::need_buffer) break;  // cut off or silent: what arrived is kept
    }
    return {};
}

}  // namespace

std::optional<LoopbackAddress> ParseLoopbackAddress(std::string_view address) {
    constexpr std::string_view Scheme = "http://";
    if (!StartsWithIgnoringCase(address, Scheme)) return std::nullopt;
    if (!IsPrintableAscii(address) || address.find('#') != std::string_view::npos) return std::nullopt;
    const std::string_view rest = address.substr(Scheme.size());
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    std::string target(rest.substr(authorityEnd));
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    if (HasDotSegment(std::string_view(target).substr(0, target.find('?')))) return std::nullopt;
    if (authority.find('@') != std::string_view::npos || authority.find('%') != std::string_view::npos)
        return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) return std::nullopt;
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (!IsLoopbackHost(host)) return std::nullopt;

    LoopbackAddress parsed;
    parsed.Host = std::string(host.starts_with('[') ? host.substr(1, host.size() - 2) : host);
    if (!port.empty()) {
        const auto number = base::ParseDecimal<std::uint32_t>(port, 1, 65535, 5);
        if (!number) return std::nullopt;
        parsed.Port = static_cast<std::uint16_t>(*number);
    }
    parsed.HostField = std::string(host);
    if (parsed.Port != 80) parsed.HostField += ":" + std::to_string(parsed.Port);
    parsed.Target = std::move(target);
    return parsed;
}

LoopbackOutcome FetchLoopback(const LoopbackAddress& address, Stream& stream, const FetchLimits& limits) {
    stream.SetPosition(0);
    LoopbackAddress current = address;
    long redirectionsLeft = limits.MaxRedirects;
    const Clock::time_point deadline = Clock::now() + limits.TotalTimeout;
    for (;;) {
        Exchange exchange = Ask(current, stream, limits, deadline);
        const std::string asked = "http://" + current.HostField + current.Target;
        if (exchange.next == Exchange::Next::Done) return {};
        if (exchange.next == Exchange::Next::Refused) return {std::nullopt, std::move(exchange.location)};
        if (exchange.next == Exchange::Next::Handover) return {Handover{asked, redirectionsLeft}, {}};

        if (!IsPrintableAscii(exchange.location)) return {Handover{asked, redirectionsLeft}, {}};
        std::string next;
        if (exchange.location.starts_with('/') && !exchange.location.starts_with("//"))
            next = "http://" + current.HostField + exchange.location;
        else if (IsAbsolute(exchange.location))
            next = exchange.location;
        else
            return {Handover{asked, redirectionsLeft}, {}};
        if (redirectionsLeft == 0) return {};  // libcurl's limit too: the body is not kept
        if (redirectionsLeft > 0) --redirectionsLeft;

        auto parsed = ParseLoopbackAddress(next);
        if (!parsed) return {Handover{std::move(next), redirectionsLeft}, {}};
        current = std::move(*parsed);
    }
}

}  // namespace tilemint
