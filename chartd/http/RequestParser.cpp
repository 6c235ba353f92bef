/*
 * Collects one HTTP request into strings of its own as Beast's parser calls back with the request
 * line, the fields, the end of the head and then pieces of the body. A head that parses but cannot
 * be answered raises no parse error: Refuse records a status and reading carries on, so the caller
 * has to check that status before using Request. Errors that do stop a read are turned into a
 * status by ReadFailureStatus or BodyFailureStatus, where 0 means send nothing.
 */
#include "chartd/http/RequestParser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace tilemint::chartd {
namespace {

namespace http = boost::beast::http;
using boost::beast::string_view;

std::string_view View(string_view text) noexcept {
    return {text.data(), text.size()};
}

// "http://host:port/chart?x" -> "/chart?x"; "http://host?x" -> "/?x"; any other target as it is.
std::string_view OriginForm(std::string_view target) noexcept {
    if (target.empty() || target.front() == '/') return target;
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    const string_view name(target.data(), scheme);
    if (!boost::beast::iequals(name, "http") && !boost::beast::iequals(name, "https")) return target;
    const auto pathStart = target.find_first_of("/?", scheme + 3);
    return pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
}

// A Host value: uri-host [ ":" port ] (RFC 3986), possibly empty. No blank, no control byte, no
// quote, slash or other delimiter can be in it, so a folded or space-split value fails.
bool IsHostValue(std::string_view value) noexcept {
    for (const unsigned char c : value) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A NUL byte fails too, since the view made from the literal stops before its terminator.
        // An empty value never enters the loop and passes.
        if (!alnum && std::string_view("-._~%!$&'()*+,;=:[]").find(char(c)) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

RequestParser::RequestParser(std::size_t headLimit) {
    header_limit(static_cast<std::uint32_t>(headLimit));
    body_limit(std::uint64_t{MaxBodyBytes});
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    boost::beast::error_code&) {
    requestLineSeen_ = true;
    method_.assign(method.data(), method.size());
    // The comparison is case-sensitive: the body of a "post" is read but not kept.
    keepBody_ = method_ == "POST";
    const std::string_view origin = OriginForm(View(target));
    target_.clear();
    if (origin.empty() || origin.front() == '?') target_.push_back('/');
    target_.append(origin);
    version_ = version;
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value, boost::beast::error_code& ec) {
    // A trailer's fields never stand in for the header section's.
    if (is_header_done()) return;
    // The 101st field stops the read. The request line has been seen by then, so ReadFailureStatus
    // answers 431 and not 414.
    if (++fields_ > MaxHeaderFields) {
        ec = http::error::header_limit;
        return;
    }
    switch (name) {
        case http::field::host:
            ++hosts_;
            if (!IsHostValue(View(value))) Refuse(400, "the Host header is not a host name and port");
            break;
        case http::field::content_type:
            contentType_.assign(value.data(), value.size());
            break;
        case http::field::if_none_match:
            if (!ifNoneMatch_.empty()) ifNoneMatch_.append(", ");
            ifNoneMatch_.append(value.data(), value.size());
            break;
        case http::field::if_match:
            // Tests the flag, not emptiness as above, because an If-Match sent with an empty value
            // must stay distinct from none: Request gives an empty view for one and nullopt for
            // the other.
            if (ifMatchSent_) ifMatch_.append(", ");
            ifMatch_.append(value.data(), value.size());
            ifMatchSent_ = true;
            break;
        case http::field::expect:
            if (boost::beast::iequals(value, "100-continue")) expectContinue_ = true;
            break;
        case http::field::transfer_encoding:
            transferEncoding_ = true;
            for (const auto& coding : http::token_list(value)) {
                // The count runs across lines, so two "chunked" lines make 2, while an empty value
                // leaves 0; on_header_impl refuses both.
                ++codings_;
                if (!boost::beast::iequals(coding, "chunked"))
                    Refuse(501, "the only transfer coding understood is chunked");
            }
            break;
        default:
            break;
    }
}

// These checks need the whole head, as a count is final only once the last field is in.
void RequestParser::on_header_impl(boost::beast::error_code&) {
    if (transferEncoding_ && codings_ != 1)
        Refuse(501, "the only transfer coding understood is chunked, given once");
    else if (hosts_ > 1)
        Refuse(400, "the request has more than one Host header");
    else if (hosts_ == 0 && version_ >= 11)
        Refuse(400, "an HTTP/1.1 request needs a Host header");
}

std::size_t RequestParser::on_body_impl(string_view body, boost::beast::error_code&) {
    if (keepBody_) body_.append(body.data(), body.size());
    // The whole piece is reported as consumed even when dropped, so the parser moves past a body
    // nobody keeps.
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, boost::beast::error_code&) {
    if (keepBody_) body_.append(body.data(), body.size());
    return body.size();
}

void RequestParser::Refuse(int status, const char* message) noexcept {
    // The first refusal stands, so a bad Host found among the fields outranks what on_header_impl
    // finds later. Only the pointer is stored: message must outlive the parser, as a literal does.
    if (headStatus_ != 0) return;
    headStatus_ = status;
    message_ = message;
}

int RequestParser::ReadFailureStatus(const boost::beast::error_code& error) const noexcept {
    // Error values are only unique within a category, so the cast below is valid only for Beast's
    // HTTP errors; socket errors and timeouts leave here with 0.
    if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
    switch (static_cast<http::error>(error.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
            return 0;
        case http::error::header_limit:
        case http::error::buffer_overflow:
            return requestLineSeen_ ? 431 : 414;
        case http::error::body_limit:
            return 413;
        default:
            return 400;
    }
}

int RequestParser::BodyFailureStatus(const boost::beast::error_code& error) noexcept {
    if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
    switch (static_cast<http::error>(error.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
            return 0;
        case http::error::body_limit:
            return 413;
        default:
            return 400;
    }
}

bool RequestParser::KeepAlive() const noexcept {
    // version_ is ten times the major number plus the minor, so below 11 means HTTP/1.0 or older.
    return keep_alive() && !(transferEncoding_ && version_ < 11);
}

HttpRequest RequestParser::Request() const noexcept {
    return {.Method = method_,
            .Target = target_,
            .ContentType = contentType_,
            .IfNoneMatch = ifNoneMatch_,
            .IfMatch = ifMatchSent_ ? std::optional<std::string_view>(ifMatch_) : std::nullopt,
            .Body = body_};
}

}  // namespace tilemint::chartd
