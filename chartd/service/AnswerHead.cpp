/*
 * Turns an HttpAnswer into the bytes of an HTTP/1.1 head and, for KeptAnswer, into one string
 * holding head and body. AppendHead writes the fields in order and notes the two offsets where the
 * sender adds what is left out. KeptAnswer's constructor runs it on its own empty string, appends
 * the body, then looks for the ETag in the finished head. It keeps offsets, not views, and its
 * accessors cut their views from bytes_ on each call.
 */
#include "chartd/service/AnswerHead.hpp"

#include "base/HeapBytes.hpp"

#include <charconv>

namespace tilemint::chartd {
namespace {

// RFC 9110 section 15's reason phrases.
std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return {};
    }
}

void AppendNumber(std::string& out, std::size_t value) {
    // The largest 64-bit value has 20 digits, so to_chars has room enough. It writes no
    // terminating zero, hence the append by end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

HeadPlaces AppendHead(std::string& out, const HttpAnswer& answer) {
    // out may already hold other bytes, so both places are counted from here and not from the
    // start of out.
    const std::size_t start = out.size();
    HeadPlaces places;
    out.append("HTTP/1.1 ");
    AppendNumber(out, std::size_t(answer.Status));
    // The blank after the status stays even when the phrase is empty, as the status line's syntax
    // wants it.
    out.append(" ").append(ReasonPhrase(answer.Status)).append("\r\nDate: ");
    // For a 200 this is 23: 9 bytes of "HTTP/1.1 ", 3 of status, 1 blank, 2 of "OK" and 8 of
    // "\r\nDate: ". What follows begins with a line break, so a value put in here ends its own
    // line.
    places.Date = out.size() - start;
    if (!answer.ContentType.empty()) out.append("\r\nContent-Type: ").append(answer.ContentType);
    for (const auto& [name, value] : answer.Headers) out.append("\r\n").append(name).append(": ").append(value);
    if (answer.Status >= 200 && answer.Status != 204 && answer.Status != 304) {
        out.append("\r\nContent-Length: ");
        AppendNumber(out, answer.Body.size());
    }
    // Taken before the blank line, so a field that starts with its own line break fits in here as
    // the last one.
    places.Connection = out.size() - start;
    out.append("\r\n\r\n");
    return places;
}

KeptAnswer::KeptAnswer(const HttpAnswer& answer) : status_(answer.Status) {
    std::size_t headBytes = 64 + answer.ContentType.size();
    // The 4 bytes are the line break and the ": " that AppendHead puts around each name and value.
    for (const auto& [name, value] : answer.Headers) headBytes += name.size() + value.size() + 4;
    bytes_.reserve(headBytes + answer.Body.size());
    places_ = AppendHead(bytes_, answer);
    // Head() cuts at bodyAt_, so this must be set before the search for the tag below.
    bodyAt_ = bytes_.size();
    bytes_.append(answer.Body);
    constexpr std::string_view TagField = "\r\nETag: ";
    // The leading line break makes only a whole field name match, and searching Head() keeps text
    // in the body from matching. The blank line that ends the head guarantees a line break after
    // the value. Without the field both tag members stay 0 and EntityTag() is empty.
    if (const std::size_t at = Head().find(TagField); at != std::string_view::npos) {
        tagAt_ = at + TagField.size();
        tagBytes_ = Head().find("\r\n", tagAt_) - tagAt_;
    }
}

std::size_t KeptAnswer::HeapBytes() const noexcept {
    return base::HeapBytesOf(bytes_);
}

}  // namespace tilemint::chartd
