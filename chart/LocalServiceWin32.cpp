// The program's own service started on demand, on Windows (chart/LocalService.hpp): the same conditions and
// the same wait as on Linux, with Winsock for the probe and CreateProcessW for the start. Two differences,
// each because Windows has no counterpart: the service gets no --only-user (Windows tells no socket's user,
// so it would turn every client away; its cache then keeps loopback clients out of every user's part), and
// the service is looked for only beside the program (the build tree puts them in folders of their own).
#include "chart/LocalService.hpp"

#include "base/CHandle.hpp"
#include "chart/ServiceProbe.hpp"
#include "chart/download/LoopbackHost.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tilemint {
namespace {

// As on Linux: how long one connection attempt may take before whatever holds the port counts as
// answering, and the pause between looks at a starting service's port.
constexpr long ConnectTimeoutMs = 1000;
constexpr std::chrono::milliseconds ReadyPoll{5};

void CloseSocket(SOCKET socket) noexcept {
    ::closesocket(socket);
}
using SocketHandle = base::CHandle<SOCKET, CloseSocket, INVALID_SOCKET>;

// Winsock, started for the probes and cleaned up after them.
class Winsock {
public:
    Winsock() noexcept {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (started_) ::WSACleanup();
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;
    bool Started() const noexcept { return started_; }

private:
    bool started_ = false;
};

struct Endpoint {
    sockaddr_storage Address{};
    int Length = 0;
};

struct Loopback {
    std::string Host;  // as the address writes it, without brackets
    std::uint16_t Port = 80;
};

std::wstring Widen(std::string_view text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length > 0 ? length : 0), L'\0');
    if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

// The address's host and port when it is plain http to loopback, read by WinInet's own parser.
std::optional<Loopback> ParseLoopback(std::string_view address) {
    const std::wstring url = Widen(address);
    wchar_t host[256] = L"";
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = DWORD(std::size(host));
    if (::InternetCrackUrlW(url.c_str(), DWORD(url.size()), 0, &parts) == 0 || parts.nScheme != INTERNET_SCHEME_HTTP)
        return std::nullopt;
    const std::wstring_view name(host);
    const bool bracketed = name.size() > 2 && name.front() == L'[' && name.back() == L']';
    std::string narrow;
    for (const wchar_t c : bracketed ? name.substr(1, name.size() - 2) : name) {
        if (c > 0x7F) return std::nullopt;
        narrow += char(c);
    }
    if (!IsLoopbackHost(narrow)) return std::nullopt;
    return Loopback{narrow, parts.nPort};
}

std::vector<Endpoint> Endpoints(const Loopback& address) {
    Endpoint v4, v6;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&v4.Address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.Port);
    v4.Length = sizeof(sockaddr_in);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6.Address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.Port);
    v6.Length = sizeof(sockaddr_in6);
    if (::inet_pton(AF_INET, address.Host.c_str(), &in4->sin_addr) == 1) return {v4};
    if (::inet_pton(AF_INET6, address.Host.c_str(), &in6->sin6_addr) == 1) return {v6};
    // localhost and the names under it are this machine by definition, as the download takes them too.
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in6->sin6_addr = in6addr_loopback;
    return {v4, v6};
}

// One connection attempt, at most ConnectTimeoutMs.
Probe ConnectOnce(const Endpoint& endpoint) {
    const SocketHandle socket(::socket(endpoint.Address.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!socket) return Probe::Other;
    // Windows sends a refused SYN again twice, so that a refusal takes it two seconds, past the timeout
    // below, even on loopback: asked to send it once (as libuv does). Where the request is not taken
    // (Windows before 10 1703, or Wine, which refuses at once anyway), a refusal may count as Other, which
    // starts nothing, as when something holds the port.
    TCP_INITIAL_RTO_PARAMETERS once{TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
    DWORD returned = 0;
    (void)::WSAIoctl(socket.Get(), SIO_TCP_INITIAL_RTO, &once, sizeof once, nullptr, 0, &returned, nullptr, nullptr);
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket.Get(), FIONBIO, &nonBlocking) != 0) return Probe::Other;
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&endpoint.Address), endpoint.Length) == 0)
        return Probe::Answered;
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
        return ::WSAGetLastError() == WSAECONNREFUSED ? Probe::Refused : Probe::Other;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.Get(), &writable);
    FD_SET(socket.Get(), &failed);
    timeval timeout{ConnectTimeoutMs / 1000, (ConnectTimeoutMs % 1000) * 1000};
    if (::select(0, nullptr, &writable, &failed, &timeout) <= 0) return Probe::Other;
    if (FD_ISSET(socket.Get(), &writable)) return Probe::Answered;
    int error = 0;
    int length = sizeof error;
    ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error == WSAECONNREFUSED ? Probe::Refused : Probe::Other;
}

Probe ConnectAny(const std::vector<Endpoint>& endpoints) {
    return ProbeHost(endpoints.size(), [&](std::size_t i) { return ConnectOnce(endpoints[i]); });
}

bool IsExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && path.extension() == L".exe";
}

// executable run detached, with no console and none of this process's handles, in the system drive's root
// (so that it holds no folder the uninstaller removes), as EXECUTABLE --listen LISTEN --exit-idle-after N.
bool Spawn(const std::filesystem::path& executable, const std::string& listen) {
    std::wstring line = L"\"" + executable.wstring() + L"\" --listen " + Widen(listen) + L" --exit-idle-after " +
                        std::to_wstring(LocalServiceIdleSeconds);
    wchar_t windows[MAX_PATH] = L"";
    const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring root = length >= 3 && length < MAX_PATH ? std::wstring(windows, 3) : std::wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE,
                         DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                         root.empty() ? nullptr : root.c_str(), &startup, &process) == 0)
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

}  // namespace

std::filesystem::path ShippedServiceExecutable() {
    std::wstring program(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, program.data(), DWORD(program.size()));
        if (length == 0) return {};
        if (length < program.size()) {
            program.resize(length);
            break;
        }
        program.resize(program.size() * 2);
    }
    const std::filesystem::path beside = std::filesystem::path(program).parent_path() / L"tilemint-chartd.exe";
    return IsExecutableFile(beside) ? beside : std::filesystem::path();
}

ServiceStart StartIfRefused(std::string_view address, const LocalService& service) {
    try {
        if (address != service.Address || std::getenv(NoAutostartVariable) != nullptr) return ServiceStart::NotNeeded;
        const std::optional<Loopback> loopback = ParseLoopback(service.Address);
        if (!loopback) return ServiceStart::NotNeeded;
        const Winsock winsock;
        if (!winsock.Started()) return ServiceStart::NotNeeded;
        const std::vector<Endpoint> endpoints = Endpoints(*loopback);
        if (ConnectAny(endpoints) != Probe::Refused) return ServiceStart::NotNeeded;
        const std::filesystem::path executable =
            service.Executable.empty() ? ShippedServiceExecutable() : service.Executable;
        if (executable.empty() || !IsExecutableFile(executable)) return ServiceStart::NotNeeded;

        const bool bracketed = loopback->Host.find(':') != std::string::npos;
        std::string listen = bracketed ? "[" + loopback->Host + "]" : loopback->Host;
        listen.append(1, ':').append(std::to_string(loopback->Port));
        if (!Spawn(executable, listen)) return ServiceStart::Failed;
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
