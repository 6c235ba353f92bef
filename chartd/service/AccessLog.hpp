// The access log: one line per answered request, for --access-log. A line never holds the query
// string, so neither chl nor its length, nor anything from the body.
#pragma once

#include "base/FileDescriptor.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tilemint::chartd {

struct AccessRecord {
    std::chrono::system_clock::time_point Time;  // when the request began to be answered
    std::string_view Method;
    std::string_view Target;  // path and query as sent; only the path is written
    int Status = 0;
    std::size_t Bytes = 0;  // body bytes sent (0 for HEAD)
    std::chrono::microseconds Duration{0};
    std::string_view Format;  // a label of Metrics::Formats
};

// The line for record, newline included, seven fields separated by one blank:
//   2026-12-22T04:19:45.123456Z GET /chart 200 1234 567 png
// time in UTC, method, path, status, bytes, microseconds, format. In the method and path every byte
// outside printable ASCII, and the blank, is written as %XX, so that one request is always one line of
// seven fields; a method over MaxMethodBytes or a path over MaxPathBytes is cut and ends in "...".
std::string AccessLogLine(const AccessRecord& record);
inline constexpr std::size_t MaxMethodBytes = 16;
inline constexpr std::size_t MaxPathBytes = 256;

// Owns the file descriptor the lines go to. Each line is one write(2) to a descriptor opened with
// O_APPEND, so lines from many threads never interleave and no lock is taken.
class AccessLog {
public:
    // "-" is standard output (not owned); any other path is a file, created (mode 0644) or appended
    // to. Throws std::runtime_error naming the path and strerror's reason when it cannot be opened.
    explicit AccessLog(const std::string& path);

    // Neither copied nor moved: Answer may be writing to it from any thread.
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Writes the record's line. A failed write loses that line; the first failure is reported on
    // stderr once, later ones are not (until a Reopen).
    void Write(const AccessRecord& record) noexcept;

    // Opens the file's path again, for log rotation (SIGHUP): lines written from then on go to the
    // file now at that path, while writes under way finish in the old one. Nothing for standard
    // output. Returns 0, or the errno of the failure (the old file is then kept).
    int Reopen() noexcept;
    const std::string& Path() const noexcept { return path_; }

private:
    std::string path_;
    base::FileDescriptor file_;  // the file opened; invalid for standard output
    int fd_ = -1;                // the descriptor written to
    std::atomic<bool> failed_{false};
};

}  // namespace tilemint::chartd
