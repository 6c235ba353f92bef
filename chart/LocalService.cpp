#include "chart/LocalService.hpp"

#include "base/FileDescriptor.hpp"
#include "chart/LocalServicePath.hpp"
#include "chart/ServiceProbe.hpp"
#include "chart/download/LoopbackClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tilemint {
namespace {

// How long one connection attempt may take before whatever holds the port counts as answering: a listener
// whose backlog is full drops the attempt rather than refusing it.
constexpr int ConnectTimeoutMs = 1000;
// Pause between looks at a starting service's port.
constexpr std::chrono::milliseconds ReadyPoll{5};

struct Endpoint {
    sockaddr_storage Address{};
    socklen_t Length = 0;
};

std::vector<Endpoint> Endpoints(const LoopbackAddress& address) {
    Endpoint v4, v6;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&v4.Address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.Port);
    v4.Length = sizeof(sockaddr_in);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6.Address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.Port);
    v6.Length = sizeof(sockaddr_in6);
    if (inet_pton(AF_INET, address.Host.c_str(), &in4->sin_addr) == 1) return {v4};
    if (inet_pton(AF_INET6, address.Host.c_str(), &in6->sin6_addr) == 1) return {v6};
    // localhost and the names under it are this machine by definition, as the download takes them too.
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in6->sin6_addr = in6addr_loopback;
    return {v4, v6};
}

Probe Connect(const Endpoint& endpoint) {
    const base::FileDescriptor socket(
        ::socket(endpoint.Address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket) return Probe::Other;
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&endpoint.Address), endpoint.Length) == 0)
        return Probe::Answered;
    if (errno == ECONNREFUSED) return Probe::Refused;
    if (errno != EINPROGRESS) return Probe::Other;
    pollfd wait{socket.Get(), POLLOUT, 0};
    int ready;
    do ready = ::poll(&wait, 1, ConnectTimeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) return Probe::Answered;  // held, not refused: something is there
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Probe::Other;
    if (error == 0) return Probe::Answered;
    return error == ECONNREFUSED ? Probe::Refused : Probe::Other;
}

Probe ConnectAny(const std::vector<Endpoint>& endpoints) {
    return ProbeHost(endpoints.size(), [&](std::size_t i) { return Connect(endpoints[i]); });
}

bool IsExecutableFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsUnder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folderEnd == folder.end() && pathAt != path.end();
}

bool IsListenVariable(const char* entry) {
    return std::strncmp(entry, "LISTEN_FDS=", 11) == 0 || std::strncmp(entry, "LISTEN_PID=", 11) == 0 ||
           std::strncmp(entry, "LISTEN_FDNAMES=", 15) == 0;
}

// Runs in the forked child, so only async-signal-safe calls: it makes a session of its own, forks the
// service off (so that it is no child of the program, which then never has to reap it) and leaves; the
// service's side reports a failed exec as its errno on Report, which the exec closes when it succeeds.
[[noreturn]] void RunDetached(const char* executable, char* const* argv, char* const* envp, int report, int maxFd) {
    if (::setsid() < 0) ::_exit(127);
    const pid_t service = ::fork();
    if (service != 0) ::_exit(service < 0 ? 127 : 0);
    int error = 0;
    // The calling thread's blocked signals would stay blocked in the service.
    sigset_t none;
    if (sigemptyset(&none) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) error = errno;
    // Ignored signals stay ignored across an exec; the service gets the defaults. SIGKILL, SIGSTOP and the
    // C library's own signals refuse the change, which leaves them as they must be.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &byDefault, nullptr);
    const int devNull = error == 0 ? ::open("/dev/null", O_RDWR) : -1;
    if (error == 0 && devNull < 0) error = errno;
    if (error == 0 && (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0 || ::chdir("/") != 0))
        error = errno;
    // Everything else this process holds (the window system's connection, files) closes at the exec; the
    // report's end is already marked so.
    if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC.
        for (int fd = 3; fd <= maxFd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (error == 0) {
        ::execve(executable, argv, envp);
        error = errno;
    }
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {}
    ::_exit(127);
}

// True when the service's exec succeeded.
bool Spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!IsListenVariable(*entry)) envp.push_back(*entry);
    envp.push_back(nullptr);

    rlimit files{};
    const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1
                          : (1 << 20) - 1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const base::FileDescriptor reportRead(ends[0]);
    base::FileDescriptor reportWrite(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) RunDetached(argv[0], argv.data(), envp.data(), reportWrite.Get(), maxFd);
    reportWrite.Reset();
    if (child < 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    int error = 0;
    ssize_t got;
    do got = ::read(reportRead.Get(), &error, sizeof error);
    while (got < 0 && errno == EINTR);
    return got == 0;
}

}  // namespace

std::filesystem::path ShippedServiceExecutable() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    if (std::filesystem::path beside = program.parent_path() / InstalledServiceName; IsExecutableFile(beside))
        return beside;
    // The build tree's absolute path is baked in, so it is looked at only by a program that runs from there:
    // an installed program must never run a file from a folder that may since have gone, where any local
    // user could put one.
    const std::filesystem::path tree = std::filesystem::weakly_canonical(ServiceBuildTree, error);
    if (error || !IsUnder(program, tree)) return {};
    const std::filesystem::path built = BuiltServiceExecutable;
    return IsExecutableFile(built) ? built : std::filesystem::path();
}

ServiceStart StartIfRefused(std::string_view address, const LocalService& service) {
    try {
        if (address != service.Address || std::getenv(NoAutostartVariable) != nullptr) return ServiceStart::NotNeeded;
        const std::optional<LoopbackAddress> loopback = ParseLoopbackAddress(service.Address);
        if (!loopback) return ServiceStart::NotNeeded;
        const std::vector<Endpoint> endpoints = Endpoints(*loopback);
        if (ConnectAny(endpoints) != Probe::Refused) return ServiceStart::NotNeeded;
        const std::filesystem::path executable =
            service.Executable.empty() ? ShippedServiceExecutable() : service.Executable;
        if (executable.empty() || !IsExecutableFile(executable)) return ServiceStart::NotNeeded;

        const bool bracketed = loopback->Host.find(':') != std::string::npos;
        std::string listen = bracketed ? "[" + loopback->Host + "]" : loopback->Host;
        listen += ":" + std::to_string(loopback->Port);
        if (!Spawn(executable,
                   {"--listen", listen, "--exit-idle-after", std::to_string(LocalServiceIdleSeconds), "--only-user"}))
            return ServiceStart::Failed;
        const auto deadline = std::chrono::steady_clock::now() + LocalServiceReadyTimeout;
        while (ConnectAny(endpoints) != Probe::Answered) {
            if (std::chrono::steady_clock::now() >= deadline) return ServiceStart::Failed;
            std::this_thread::sleep_for(ReadyPoll);
        }
        return ServiceStart::Started;
    } catch (const std::exception&) {
        // Memory ran out building the command line: as a start that failed, the run goes on without one.
        return ServiceStart::Failed;
    }
}

}  // namespace tilemint
