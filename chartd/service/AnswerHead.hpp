// An answer's head as HTTP/1.1 sends it, and an answer made into its bytes once, head and body, to be
// sent again and again (a kept answer): the service makes the bytes, the transport only carries them
// and puts in what only it knows as it sends, the Date field's value and the Connection field.
#pragma once

#include "chartd/service/Exchange.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tilemint::chartd {

// The Date field's value as the transport writes it (RFC 9110 section 5.6.7, IMF-fixdate): always
// this many bytes, "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t DateValueBytes = 29;

// Where, in a head AppendHead made, the transport puts the Date field's value (DateValueBytes bytes)
// and, when the connection closes after the answer or keeps an HTTP/1.0 one alive, a Connection
// field ("\r\nConnection: close"): both offsets from the head's first byte, Date before Connection.
struct HeadPlaces {
    std::size_t Date = 0;
    std::size_t Connection = 0;
};

// Appends answer's head to out: the status line (with RFC 9110's reason phrase, or none for a status
// it does not name), "Date: " with its value left out, Content-Type when answer has one, the other
// headers in their order, Content-Length (the body's size, also for HEAD's answer; none for 1xx, 204
// and 304), and the blank line that ends the head. Says where the left-out parts go, counted from the
// head's start. Throws std::bad_alloc.
HeadPlaces AppendHead(std::string& out, const HttpAnswer& answer);

// A finished answer made into its bytes once: its head (as AppendHead makes it) and its body in one
// block, never changed after, so that any number of connections at once may send it as it is.
class KeptAnswer {
public:
    // Copies answer (which must not be a kept one itself). Throws std::bad_alloc.
    explicit KeptAnswer(const HttpAnswer& answer);

    int Status() const noexcept { return status_; }
    std::string_view Head() const noexcept { return std::string_view(bytes_).substr(0, bodyAt_); }
    std::string_view Body() const noexcept { return std::string_view(bytes_).substr(bodyAt_); }
    // Head and body, one after the other.
    std::string_view Bytes() const noexcept { return bytes_; }
    HeadPlaces Places() const noexcept { return places_; }
    // The ETag field's value; empty when the answer has none.
    std::string_view EntityTag() const noexcept { return std::string_view(bytes_).substr(tagAt_, tagBytes_); }
    // What the block holding the bytes takes on the heap.
    std::size_t HeapBytes() const noexcept;

private:
    std::string bytes_;
    int status_;
    HeadPlaces places_;
    std::size_t bodyAt_;
    std::size_t tagAt_ = 0;
    std::size_t tagBytes_ = 0;
};

}  // namespace tilemint::chartd
