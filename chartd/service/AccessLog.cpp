/*
 * Formats each answered request as one line and appends it to a file or standard output with a
 * single write. The descriptor number is fixed at construction, and a reopen swaps the file behind
 * it, so writers need neither a lock nor a fresh look at it. A flag shared by the writers and the
 * reopen limits failure reports to one until a reopen succeeds.
 */
#include "chartd/service/AccessLog.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tilemint::chartd {
namespace {

#ifdef _WIN32
// Windows: the file is written as bytes (no CR added before each LF), kept from the processes this one
// starts (O_NOINHERIT, Windows' O_CLOEXEC), and swapped behind its descriptor by _dup2, which has no
// flags to take.
constexpr int OpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_NOINHERIT;
int SwapFile(int from, int to) noexcept {
    return ::_dup2(from, to);
}
#else
constexpr int OpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
// The flag is given again because a duplicated descriptor does not inherit close-on-exec.
int SwapFile(int from, int to) noexcept {
    return ::dup3(from, to, O_CLOEXEC);
}
#endif

// The limit counts bytes before escaping, so a cut text can take three times the limit plus the
// dots. A blank (0x20) becomes "%20", a "%" stays as it is, and an empty text becomes "-" so that
// its field is not lost.
void AppendEscaped(std::string& line, std::string_view text, std::size_t limit) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    const bool cut = text.size() > limit;
    for (unsigned char c : text.substr(0, limit)) {
        if (c > ' ' && c < 0x7F) {
            line += char(c);
        } else {
            line += '%';
            line += Hex[c >> 4];
            line += Hex[c & 15];
        }
    }
    if (cut) line += "...";
    if (text.empty()) line += '-';
}

}  // namespace

std::string AccessLogLine(const AccessRecord& record) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(record.Time.time_since_epoch());
    const std::time_t seconds = std::time_t(duration_cast<std::chrono::seconds>(sinceEpoch).count());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char time[80];
    std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (long long)(sinceEpoch.count() % 1000000));

    std::string line = time;
    AppendEscaped(line, record.Method, MaxMethodBytes);
    line += ' ';
    // The query is dropped before escaping and cutting; without a "?" the whole target is kept.
    AppendEscaped(line, record.Target.substr(0, record.Target.find('?')), MaxPathBytes);
    char rest[96];
    // The precision bounds the read of Format, a view that need not end in a null byte.
    std::snprintf(rest, sizeof rest, " %d %zu %lld %.*s\n", record.Status, record.Bytes,
                  (long long)record.Duration.count(), int(record.Format.size()), record.Format.data());
    line += rest;
    return line;
}

AccessLog::AccessLog(const std::string& path) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    // Kept because Reopen opens the same path again.
    path_ = path;
    file_.Reset(::open(path.c_str(), OpenFlags, 0644));
    if (!file_) throw std::runtime_error("cannot open access log '" + path + "': " + std::strerror(errno));
    fd_ = file_.Get();
}

int AccessLog::Reopen() noexcept {
    if (!file_) return 0;
    const base::FileDescriptor reopened(::open(path_.c_str(), OpenFlags, 0644));
    // dup3 swaps the file behind fd_ in one step, so a concurrent write goes wholly to one file or the other.
    if (!reopened || SwapFile(reopened.Get(), fd_) < 0) return errno;
    // Lets the next failure be reported, as it concerns the new file.
    failed_ = false;
    return 0;
}

void AccessLog::Write(const AccessRecord& record) noexcept {
    int error = 0;
    try {
        const std::string line = AccessLogLine(record);
        ssize_t written;
        do written = ::write(fd_, line.data(), line.size());
        while (written < 0 && errno == EINTR);
        // A short write sets no errno, so it is reported as a full disk.
        if (written < 0)
            error = errno;
        else if (std::size_t(written) != line.size())
            error = ENOSPC;
    } catch (...) {
        error = ENOMEM;
    }
    // Of several threads failing at once, only the one whose exchange finds false prints.
    if (error != 0 && !failed_.exchange(true))
        std::fprintf(stderr, "tilemint-chartd: cannot write the access log: %s\n", std::strerror(error));
}

}  // namespace tilemint::chartd
