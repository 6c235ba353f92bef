/*
 * Sends raw request bytes to a loopback port, collects what comes back until the connection ends
 * or falls silent, and cuts those bytes into answers. A single parser does the cutting: it works
 * on the front of a buffer and reports 0 while an answer is incomplete, so it serves both a
 * finished capture and a buffer still growing between two sends. A malformed header line does not
 * stop it but leaves WellFramed false, so a test can still look at the rest.
 */
#include "WireClient.hpp"

#include "base/FileDescriptor.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace chartd_test {
namespace {

// Limits one silence, not a whole exchange: ReadSome sets a new deadline on each call, so a slow
// server that keeps sending is not cut off.
constexpr int QuietMilliseconds = 10000;

std::string Lower(std::string_view text) {
    std::string lower(text);
    // tolower is undefined for negative values, which a plain char above 127 may be.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// One answer from the front of bytes; returns how many bytes it took, or 0 when it is not whole. With
// toHead it is a HEAD request's, which has no body whatever its head says.
std::size_t SplitOne(std::string_view bytes, bool headless, bool toHead, WireAnswer& answer) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    const std::string_view head = bytes.substr(0, end + 2);
    // A bare LF ahead of the first CRLF makes the bytes unreadable as an answer, not just badly
    // framed.
    if (head.find('\n') != head.find("\r\n") + 1) return 0;
    bool framed = head.size() > 13 && head.substr(0, 9) == "HTTP/1.1 " && head[12] == ' ';
    if (std::from_chars(head.data() + 9, head.data() + 12, answer.Status).ec != std::errc{}) framed = false;
    int lengths = 0;
    std::size_t length = 0;
    std::size_t at = head.find("\r\n") + 2;
    while (at < head.size()) {
        // head keeps its last line's CRLF, so this search succeeds for every line.
        const std::size_t eol = head.find("\r\n", at);
        const std::string_view line = head.substr(at, eol - at);
        at = eol + 2;
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) framed = false;
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos || colon == 0) {
            framed = false;
            continue;
        }
        const std::string name = Lower(line.substr(0, colon));
        const std::string_view value = line.substr(colon + 2);
        answer.Headers[name] = std::string(value);
        if (name == "content-length") {
            // A repeat brings the count to 2 and fails the check below, yet the last length parsed
            // still decides how many bytes are taken.
            ++lengths;
            if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc{}) framed = false;
        }
    }
    answer.Closes = Lower(answer.Header("connection")) == "close";
    // For "HTTP/1.1 204 No Content" and a blank line, end is 23 and 27 bytes are taken.
    std::size_t taken = end + 4;
    const bool bodiless = (answer.Status >= 100 && answer.Status < 200) || answer.Status == 204 || answer.Status == 304;
    if (bodiless) {
        framed = framed && lengths == 0;
    } else {
        framed = framed && lengths == 1;
        const std::string_view rest = bytes.substr(taken);
        // Without toHead the request is unknown, so headless infers a missing body from what
        // follows; a real body that began with "HTTP/1.1 " would be taken for the next answer.
        const bool bodyOmitted =
            toHead || (headless && length != 0 && (rest.empty() || rest.substr(0, 9) == "HTTP/1.1 "));
        if (!bodyOmitted) {
            // Status and Headers are already filled in here; SplitAnswers uses that Status for its
            // broken answer.
            if (rest.size() < length) return 0;
            answer.Body = std::string(rest.substr(0, length));
            taken += length;
        }
    }
    answer.WellFramed = framed;
    return taken;
}

// Signals come and go (libFuzzer's timer among them): an interrupted call is made again.
bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

// Reads what arrives within QuietMilliseconds into received; false at the end of the connection.
bool ReadSome(int fd, std::string& received, bool& quiet) {
    // Fixed before the loop, so interrupted polls do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QuietMilliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, hence the floor of 0.
        const int ready = ::poll(&p, 1, int(std::max<long long>(left.count(), 0)));
        if (ready > 0) break;
        if (ready < 0 && errno == EINTR) continue;
        // Tells silence apart from a closed connection, as both return false.
        quiet = true;
        return false;
    }
    char buffer[16384];
    ssize_t got;
    do got = ::recv(fd, buffer, sizeof buffer, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    received.append(buffer, std::size_t(got));
    return true;
}

}  // namespace

// Nothing clears answer first, so pass a new one for each answer or old headers remain.
std::size_t ReadAnswer(std::string_view bytes, bool head, WireAnswer& answer) {
    return SplitOne(bytes, false, head, answer);
}

std::vector<WireAnswer> SplitAnswers(std::string_view bytes, bool headless) {
    std::vector<WireAnswer> answers;
    while (!bytes.empty()) {
        WireAnswer answer;
        const std::size_t taken = SplitOne(bytes, headless, false, answer);
        if (taken == 0) {
            WireAnswer broken;
            broken.Status = answer.Status;
            broken.Body = std::string(bytes);
            answers.push_back(std::move(broken));
            break;
        }
        answers.push_back(std::move(answer));
        bytes.remove_prefix(taken);
    }
    return answers;
}

std::string ExchangeBytes(std::uint16_t port, const std::vector<std::string>& parts, bool shutdownAfter,
                          bool answerBetween) {
    tilemint::base::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An interrupted connect goes on in the background: EALREADY while it does, EISCONN once done.
    for (;;) {
        if (!fd) return {};
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EISCONN) break;
        if (errno == EALREADY) {
            pollfd p{fd.Get(), POLLOUT, 0};
            ::poll(&p, 1, QuietMilliseconds);
        } else if (errno != EINTR) {
            return {};
        }
    }
    const int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string received;
    bool quiet = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && answerBetween) {
            std::size_t whole = 0;
            // quiet is not reset: after one silence the remaining parts go out without waiting.
            while (!quiet) {
                WireAnswer answer;
                whole = SplitOne(std::string_view(received), false, false, answer);
                if (whole != 0 || !ReadSome(fd.Get(), received, quiet)) break;
            }
        }
        // A server that has closed makes sending fail; what it answered is still read below.
        SendAll(fd.Get(), parts[i]);
    }
    if (shutdownAfter) ::shutdown(fd.Get(), SHUT_WR);
    while (ReadSome(fd.Get(), received, quiet)) {}
    // The note holds no blank line, so after whole answers SplitAnswers turns it into a last one
    // with Status 0.
    if (quiet) received.append("(no end: the connection was left open)");
    return received;
}

// Splits with headless off, so a HEAD answer announcing a body would be misread; for those, pass
// ExchangeBytes' result to SplitAnswers with headless on.
std::vector<WireAnswer> Exchange(std::uint16_t port, const std::vector<std::string>& parts, bool shutdownAfter) {
    return SplitAnswers(ExchangeBytes(port, parts, shutdownAfter));
}

}  // namespace chartd_test
