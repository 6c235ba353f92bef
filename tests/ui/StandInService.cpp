// A stand-in for tilemint-chartd, for the tests of the window's on-demand start. Started with
// "--listen HOST:PORT ...", it first notes how it was started in the file named by
// TILEMINT_TEST_STAND_IN_RECORD (its process and parent, arguments, session, standard streams, folder,
// descriptors and environment), then answers every request on HOST:PORT (IPv4) with one small PNG picture, noting each
// request line, until SIGTERM or StandInIdleLimit without a connection.

#include "base/FileDescriptor.hpp"

#include "PngWriter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tilemint::base::FileDescriptor;

// Left by a test that failed before stopping it, it leaves by itself.
constexpr std::chrono::seconds StandInIdleLimit{20};

// Written by the SIGTERM handler and read by the loop in main, which looks at it between waits; a
// handler may safely write little beyond a volatile sig_atomic_t.
volatile std::sig_atomic_t stopping = 0;

// The file is opened, appended to and closed on every call, so a line is in the record before the
// next step runs and a test can read it while this process is still serving.
void Note(const std::string& line) {
    const char* record = std::getenv("TILEMINT_TEST_STAND_IN_RECORD");
    if (record == nullptr) return;
    std::ofstream(record, std::ios::app) << line << '\n';
}

bool IsDevNull(int fd) {
    struct stat stream {
    }, devNull{};
    // Compares device numbers, not paths, so a descriptor counts however it was opened. A closed
    // one makes fstat fail and gives false.
    return ::fstat(fd, &stream) == 0 && ::stat("/dev/null", &devNull) == 0 && S_ISCHR(stream.st_mode) &&
           stream.st_rdev == devNull.st_rdev;
}

int OpenDescriptorsAbove2() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::stoi(entry.path().filename().string()) > 2) ++count;
    return count - 1;  // the directory's own
}

std::string Picture() {
    tilemint::test::PngFixture fixture;
    fixture.Width = fixture.Height = 21;
    fixture.ColorType = PNG_COLOR_TYPE_GRAY;
    fixture.BitDepth = 1;
    for (std::uint32_t y = 0; y < 21; ++y) {
        std::vector<std::uint8_t> row(3, 0);
        // Pixels are packed eight to a byte, leftmost in the highest bit: in row 0, x = 9 sets
        // 0x80 >> 1 = 0x40 in row[1], and the whole row becomes 92 49 20 in hex. The last three
        // bits of the third byte stay zero as padding.
        for (std::uint32_t x = 0; x < 21; ++x)
            if ((x + y) % 3 == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        fixture.Rows.push_back(row);
    }
    const std::vector<std::uint8_t> png = tilemint::test::WritePng(fixture);
    return {png.begin(), png.end()};
}

void Serve(int connection, const std::string& answer) {
    std::string head;
    char buffer[4096];
    // The whole head is searched each time, as the blank line that ends it may be split between
    // two reads.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd wait{connection, POLLIN, 0};
        // Connections are served one at a time, so a silent client would hold up the others and
        // the checks in main's loop; the two seconds apply to each wait, not to the whole request.
        if (::poll(&wait, 1, 2000) <= 0) return;
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // Noted before the answer goes out, so a client that has its picture can already find its
    // request in the record.
    Note("request " + head.substr(0, head.find("\r\n")));
    // One send may take only part of the answer, so the rest is offered again. MSG_NOSIGNAL turns
    // a client that has gone into an error return instead of a SIGPIPE that would end the process.
    for (std::string_view rest = answer; !rest.empty();) {
        const ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    Note("pid " + std::to_string(::getpid()));
    Note("parent " + std::to_string(::getppid()));
    for (int i = 1; i < argc; ++i) Note(std::string("argument ") + argv[i]);
    Note("session " + std::to_string(::getsid(0)));
    for (int fd = 0; fd <= 2; ++fd) Note("stream " + std::to_string(fd) + " devnull " + std::to_string(IsDevNull(fd)));
    Note("folder " + std::filesystem::current_path().string());
    // Counted before the listening socket is made, and before Note opens the record, so neither is
    // included.
    Note("descriptors " + std::to_string(OpenDescriptorsAbove2()));
    Note("LISTEN_FDS " + std::string(std::getenv("LISTEN_FDS") != nullptr ? "set" : "unset"));

    std::string listen;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--listen") listen = argv[i + 1];
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) return 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
    if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address.sin_addr) != 1) return 2;
    const FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // The chain stops at the first call that fails, leaving its errno for the note. SO_REUSEADDR
    // lets a new run bind the port while connections of an earlier one linger in TIME_WAIT.
    if (!listener || ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 16) != 0) {
        Note(std::string("cannot listen: ") + std::strerror(errno));
        return 1;
    }
    std::signal(SIGTERM, [](int) { stopping = 1; });

    const std::string body = Picture();
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    auto lastConnection = std::chrono::steady_clock::now();
    while (stopping == 0 && std::chrono::steady_clock::now() - lastConnection < StandInIdleLimit) {
        pollfd wait{listener.Get(), POLLIN, 0};
        // The short wait bounds how late a stop or the idle limit is noticed, even if the signal
        // lands just before poll.
        if (::poll(&wait, 1, 100) <= 0) continue;
        const FileDescriptor connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        lastConnection = std::chrono::steady_clock::now();
        Serve(connection.Get(), answer);
    }
    return 0;
}
