// Reading one HTTP/1.1 request: Boost.Beast's parser, keeping only what the service answers from.
//
//     RequestParser parser(48 * 1024);
//     http::async_read_header(stream, buffer, parser, ...);   // then parser.HeadStatus(), the body
//     HttpRequest request = parser.Request();
#pragma once

#include "chartd/request/Query.hpp"
#include "chartd/service/Service.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

namespace tilemint::chartd {

// The most header fields in one request head; more make it over the limit (431).
inline constexpr std::size_t MaxHeaderFields = 100;
// The longest piece of a chunked body's framing held at once: a chunk-size line with its extensions,
// or the trailer section. Longer gets 400 and a close.
inline constexpr std::size_t MaxChunkFramingBytes = 4096;

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // headLimit: the longest request head (request line and fields) read, in bytes, at least 1 KiB.
    explicit RequestParser(std::size_t headLimit);

    // After the head is read: 0 when the request can be answered, else the status to answer with and
    // close: 400 for a missing (HTTP/1.1), repeated or malformed Host (one that is not a host name and
    // port, such as "a b"), 413 for a body declared over MaxBodyBytes, 501 for any Transfer-Encoding
    // other than exactly one "chunked" (so "chunked, chunked" too: nothing else tells where the body
    // ends). Message() says why in one line.
    int HeadStatus() const noexcept { return headStatus_; }
    const char* Message() const noexcept { return message_; }

    // The status a failed read of the head deserves: 414 when the request line alone is over the head
    // limit, 431 when the head is (too long or too many fields), 400 for any other malformed head;
    // 0 when the failure is the connection's (closed, reset, timed out) and nothing should be sent.
    int ReadFailureStatus(const boost::beast::error_code& error) const noexcept;
    // The same for a failed read of the body: 413 for a chunked body that runs past MaxBodyBytes, 400
    // for broken chunked framing; 0 for the connection's own failures.
    static int BodyFailureStatus(const boost::beast::error_code& error) noexcept;

    // After the head: whether the connection may carry another request after this one's answer. Not
    // after an HTTP/1.0 request with a Transfer-Encoding (its framing cannot be trusted), else as
    // Connection and the version say.
    bool KeepAlive() const noexcept;
    // After the head: the client sent "Expect: 100-continue" on HTTP/1.1 and waits for a 100 Continue
    // before it sends the body.
    bool ExpectsContinue() const noexcept { return expectContinue_ && version_ >= 11; }

    // The request read, valid while the parser lives. The target is in origin form: an absolute-form
    // target ("http://host/chart?...") is given as its path and query. The body, at most MaxBodyBytes
    // (one declared longer fails the read with body_limit), is kept for POST only. Only the header
    // section's fields count: a chunked body's trailer fields are read and dropped. If-None-Match, and
    // If-Match, on several lines is given as one list, the lines joined by ", ".
    HttpRequest Request() const noexcept;
    // The request's HTTP minor version: 1 for HTTP/1.1, 0 for HTTP/1.0.
    int MinorVersion() const noexcept { return version_ % 10; }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    void Refuse(int status, const char* message) noexcept;

    std::string method_;
    std::string target_;
    std::string contentType_;
    std::string ifNoneMatch_;
    std::string ifMatch_;
    bool ifMatchSent_ = false;
    std::string body_;
    bool requestLineSeen_ = false;
    bool keepBody_ = false;
    bool expectContinue_ = false;
    bool transferEncoding_ = false;
    std::size_t codings_ = 0;
    int version_ = 11;
    std::size_t fields_ = 0;
    int hosts_ = 0;
    int headStatus_ = 0;
    const char* message_ = "";
};

}  // namespace tilemint::chartd
