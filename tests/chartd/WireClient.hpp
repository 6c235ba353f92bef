// The chartd tests' raw HTTP/1.1 client: bytes go out exactly as given, and what comes back is split
// into answers by its framing alone, with no leniency. HttpConnection (Support.hpp) reads its answers
// through ReadAnswer too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace chartd_test {

struct WireAnswer {
    int Status = 0;
    std::map<std::string, std::string> Headers;  // names in lower case; a repeated name keeps its last value
    std::string Body;
    // The status line is "HTTP/1.1 NNN reason", every line ends in CRLF, and the body is exactly
    // Content-Length bytes (required, and given once, unless the status is 1xx, 204 or 304).
    bool WellFramed = false;
    bool Closes = false;  // Connection: close
    std::string Header(const std::string& lowerName) const {
        const auto it = Headers.find(lowerName);
        return it == Headers.end() ? std::string() : it->second;
    }
};

// One answer from the front of bytes, read as SplitAnswers reads each; with head, a HEAD request's, which
// has no body whatever its head says. Returns the bytes it took, or 0 while the answer is not whole.
std::size_t ReadAnswer(std::string_view bytes, bool head, WireAnswer& answer);

// Splits bytes into answers. Bytes at the end that are not a whole answer become one last answer
// that is not WellFramed. With headless, an answer whose Content-Length bytes are missing but followed
// by the next status line, or by the end, is taken as the answer to a HEAD request.
std::vector<WireAnswer> SplitAnswers(std::string_view bytes, bool headless = false);

// Connects to 127.0.0.1:port and sends parts in turn, each in writes of its own (TCP_NODELAY); with
// answerBetween, before each part after the first it waits for one answer (interim or final). Then
// reads until the server closes the connection, or 10 s go by without a byte (which makes one last
// answer that is not WellFramed), and returns the answers. With shutdownAfter, the sending side is
// shut down after the last part. A connection that fails to open gives no answers.
std::vector<WireAnswer> Exchange(std::uint16_t port, const std::vector<std::string>& parts, bool shutdownAfter = false);
// The same, returning the bytes received as they are.
std::string ExchangeBytes(std::uint16_t port, const std::vector<std::string>& parts, bool shutdownAfter = false,
                          bool answerBetween = true);

}  // namespace chartd_test
