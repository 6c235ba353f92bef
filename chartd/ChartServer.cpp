/*
 * Runs a libmicrohttpd daemon and turns its callbacks into calls of Answer. OnUri creates a
 * RequestState, which the library carries as the request context through repeated OnRequest calls;
 * these gather the body and finally queue the answer, and OnCompleted deletes the state. Start
 * serves either a socket passed in or the first address the host resolves to, and Stop quiesces,
 * waits and joins. The callbacks run on the daemon's threads and share one Impl, so it has to
 * outlive the daemon. They are called from C, so no exception may leave them.
 */
#include "chartd/ChartServer.hpp"

#include "chartd/AnswerCache.hpp"
#include "chartd/Query.hpp"
#include "chartd/Service.hpp"

#include "base/CHandle.hpp"
#include "base/Decimal.hpp"
#include "base/FileDescriptor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tilemint::chartd {
namespace {

// What the server keeps of one request, from the URI callback to the completion callback.
struct RequestState {
    std::string Target;  // raw request target: path and query, still encoded
    bool HeadersSeen = false;
    bool KeepBody = false;  // POST: the body holds form parameters
    std::size_t BodyBytes = 0;
    std::string Body;
};

// The running daemon and, once quiesced, the listening socket it handed back.
class Daemon {
public:
    Daemon() = default;
    explicit Daemon(MHD_Daemon* daemon) noexcept : daemon_(daemon) {}

    MHD_Daemon* Get() const noexcept { return daemon_.Get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(daemon_); }
    // The second condition keeps a repeated call from replacing the descriptor already held. From
    // here until Reset the daemon still serves its open connections but accepts no new ones.
    void Quiesce() noexcept {
        if (daemon_ && !quiescedSocket_) quiescedSocket_.Reset(MHD_quiesce_daemon(daemon_.Get()));
    }
    void Reset() noexcept {
        daemon_.Reset();
        // The listening socket handed back by quiesce is ours, but only once the threads are gone.
        quiescedSocket_.Reset();
    }

private:
    // Declared in this order so that the daemon's threads stop before its socket closes.
    base::FileDescriptor quiescedSocket_;
    base::CHandle<MHD_Daemon*, MHD_stop_daemon> daemon_;
};

using AddrInfoList = base::CHandle<addrinfo*, ::freeaddrinfo>;

// The numeric host and the port a listening socket is bound to.
std::pair<std::string, std::uint16_t> BoundAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot read the listening socket's address: ") + std::strerror(errno));
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // The numeric flags avoid a name server lookup and give the port as digits, which the parsing
    // below depends on; a service name such as "http" would be refused there.
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                                 NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot read the listening socket's address: ") + ::gai_strerror(rc));
    const auto number = base::ParseDecimal<std::uint16_t>(port, 0, 65535, 5);
    if (!number) throw std::runtime_error(std::string("the listening socket's port is not a number: ") + port);
    return {host, *number};
}

// Either address family may come back, and Start uses the first entry alone. The port is resolved
// along with the host, so ai_addr is ready to bind as it stands.
AddrInfoList Resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) throw std::runtime_error("cannot resolve listen host '" + host + "': " + ::gai_strerror(rc));
    return AddrInfoList(list);
}

// Hands the body to libmicrohttpd without copying it: the string moves to the heap, the response
// points into it, and the callback deletes it when the response goes. Throws std::bad_alloc if
// that heap string cannot be made, so callers need a catch.
MHD_Result QueueAnswer(MHD_Connection* connection, HttpAnswer answer) {
    auto owned = std::make_unique<std::string>(std::move(answer.Body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* body) noexcept { delete static_cast<std::string*>(body); }, owned.get());
    // No response means the callback will never run, so the unique_ptr still owns the string and
    // frees it on this return.
    if (response == nullptr) return MHD_NO;
    owned.release();  // the response frees it now
    MHD_Result ok = MHD_YES;
    if (!answer.ContentType.empty())
        ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
    for (const auto& [name, value] : answer.Headers)
        if (ok == MHD_YES) ok = MHD_add_response_header(response, name.c_str(), value.c_str());
    // Reached with MHD_YES only if every header was accepted; after one failure the rest are
    // skipped and nothing is queued. MHD_NO makes the library close the connection.
    if (ok == MHD_YES) ok = MHD_queue_response(connection, unsigned(answer.Status), response);
    // Drops our own reference. A queued response holds another until it is sent, so this is right
    // on success and on failure alike.
    MHD_destroy_response(response);
    return ok;
}

MHD_Result QueueText(MHD_Connection* connection, unsigned status, const std::string& message) {
    HttpAnswer answer;
    answer.Status = int(status);
    answer.ContentType = "text/plain; charset=utf-8";
    answer.Body = message + "\n";
    return QueueAnswer(connection, std::move(answer));
}

// Used when even building a message failed; allocates nothing of ours.
MHD_Result QueueInternalError(MHD_Connection* connection) noexcept {
    // Static because MHD_RESPMEM_PERSISTENT makes the response point at this buffer instead of
    // copying it. The size leaves out the terminating zero: 15 bytes are sent.
    static char body[] = "internal error\n";
    MHD_Response* response = MHD_create_response_from_buffer(sizeof body - 1, body, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_Result ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (ok == MHD_YES) ok = MHD_queue_response(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, response);
    MHD_destroy_response(response);
    return ok;
}

// The Content-Length the client declared; 0 when there is none or it is not a plain number.
std::uint64_t DeclaredBodyBytes(MHD_Connection* connection) noexcept {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (value == nullptr) return 0;
    const std::string_view text(value);
    // from_chars would stop at the first odd character and accept "12abc" as 12, so anything but
    // digits is turned away first. The 0 returned then lets the request through to the running
    // count in OnRequest, which still applies the limit.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint64_t bytes = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // A number too large for 64 bits is still a body far over the limit.
    return result.ec == std::errc::result_out_of_range ? UINT64_MAX : bytes;
}

// A missing header and an empty one look the same to the caller. The view points into the
// connection's own memory, so it must not be kept beyond the request.
std::string_view HeaderValue(MHD_Connection* connection, const char* name) noexcept {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value == nullptr ? std::string_view{} : std::string_view(value);
}

// Called once the body is complete. It may throw, from Answer or from building the response, and
// relies on OnRequest to turn that into a 500.
MHD_Result Respond(MHD_Connection* connection, const char* method, const RequestState& state, AnswerCache& cache) {
    HttpRequest request;
    request.Method = method;
    request.Target = state.Target;
    request.ContentType = HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.IfNoneMatch = HeaderValue(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
    request.Body = state.Body;
    return QueueAnswer(connection, Answer(request, &cache));
}

}  // namespace

struct ChartServer::Impl {
    explicit Impl(const ServerOptions& options) : Options(options), Cache(options.CacheBytes) {}
    ServerOptions Options;
    AnswerCache Cache;
    Daemon Listener;
    std::uint16_t BoundPort = 0;
    std::mutex LogMutex;
    std::string StartLog;  // what libmicrohttpd said while starting, for the error message
    // Guarded by LogMutex together with StartLog, since the daemon's threads may log while Start
    // is still running.
    bool Starting = false;
    std::string BoundHost;  // for a ListenSocket: the address it is bound to
    // Changed by the daemon's threads and read by IdleFor from the caller's thread, hence atomic,
    // as is LastClosed, which holds raw steady_clock ticks.
    std::atomic<unsigned> OpenConnections = 0;
    std::atomic<std::chrono::steady_clock::rep> LastClosed = 0;

    static void OnConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) noexcept {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            ++self->OpenConnections;
        } else {
            // The time is stored before the count drops. In the other order IdleFor could see zero
            // connections with an old closing time and report far too long an idle spell.
            self->LastClosed = std::chrono::steady_clock::now().time_since_epoch().count();
            --self->OpenConnections;
        }
    }

    // While Start is under way messages are collected for its exception, joined by "; "; later
    // ones go to stderr if LogErrors is set. A message that cannot be stored falls through to
    // stderr under the same condition.
    static void Log(void* cls, const char* format, va_list args) noexcept {
        auto* self = static_cast<Impl*>(cls);
        char line[512];
        // Cuts a message longer than 511 characters and always ends it with a zero, so strlen
        // below is bounded.
        std::vsnprintf(line, sizeof line, format, args);
        std::size_t length = std::strlen(line);
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
        try {
            std::lock_guard lock(self->LogMutex);
            if (self->Starting) {
                if (!self->StartLog.empty()) self->StartLog += "; ";
                self->StartLog += line;
                return;
            }
        } catch (...) {}
        if (self->Options.LogErrors) std::fprintf(stderr, "tilemint-chartd: %s\n", line);
    }

    // The library calls this as soon as the request line is read, before the headers, and passes
    // the returned pointer to the later callbacks. A null return does not end the request;
    // OnRequest sees it and answers 500.
    static void* OnUri(void*, const char* uri, MHD_Connection*) noexcept {
        try {
            auto state = std::make_unique<RequestState>();
            state->Target = uri;
            return state.release();
        } catch (...) {
            return nullptr;
        }
    }

    static void OnCompleted(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) noexcept {
        // The context is null when OnUri failed, and deleting null does nothing.
        delete static_cast<RequestState*>(*requestContext);
        *requestContext = nullptr;
    }

    // Called several times for one request: once for the headers, once for each piece of body, and
    // a last time with *uploadSize at 0, when the answer is made. Setting *uploadSize to 0 tells
    // the library the piece was consumed; otherwise it would offer the same bytes again.
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                                const char* uploadData, size_t* uploadSize, void** requestContext) noexcept {
        auto* state = static_cast<RequestState*>(*requestContext);
        if (state == nullptr) return QueueInternalError(connection);
        // The first call only announces the headers; answering then makes MHD drop keep-alive.
        if (!state->HeadersSeen) {
            state->HeadersSeen = true;
            // A response queued while a body is still arriving makes libmicrohttpd drop the connection
            // unanswered, so a body declared too long is refused now, before it is read; the connection
            // then closes after the answer.
            if (DeclaredBodyBytes(connection) > MaxBodyBytes) return QueueBodyTooLong(connection);
            state->KeepBody = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            // Counted for every method, so a body that is not kept is bounded as well. A total of
            // exactly MaxBodyBytes still passes.
            state->BodyBytes += *uploadSize;
            // Only a chunked body can get here past the limit: there is no length to refuse it by, so
            // the connection is closed.
            if (state->BodyBytes > MaxBodyBytes) return MHD_NO;
            if (state->KeepBody) {
                try {
                    state->Body.append(uploadData, *uploadSize);
                } catch (...) {
                    return MHD_NO;
                }
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        try {
            return Respond(connection, method, *state, static_cast<Impl*>(cls)->Cache);
        } catch (const std::exception& error) {
            // Written whatever LogErrors says, as that option covers the library's messages only.
            // The client just gets the fixed text, without the reason.
            std::fprintf(stderr, "tilemint-chartd: internal error: %s\n", error.what());
            return QueueInternalError(connection);
        } catch (...) {
            return QueueInternalError(connection);
        }
    }

    static MHD_Result QueueBodyTooLong(MHD_Connection* connection) noexcept {
        try {
            const RequestError error = BodyTooLong();
            return QueueText(connection, unsigned(error.Status()), error.what());
        } catch (...) {
            return QueueInternalError(connection);
        }
    }
};

ChartServer::ChartServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

// Stops with no grace before Impl is destroyed. Left to member order, the mutex, log and counters
// declared after Listener would go first, while the daemon's threads could still use them.
ChartServer::~ChartServer() {
    Stop(std::chrono::milliseconds(0));
}

void ChartServer::Start() {
    if (impl_->Listener) throw std::logic_error("the chart server is already running");
    const auto& options = impl_->Options;
    const bool passed = options.ListenSocket >= 0;
    // Has to live until MHD_start_daemon returns, because the option array below points into this
    // list. It stays empty for a passed socket, so address is then null and is read only where
    // passed is false.
    AddrInfoList resolved;
    std::pair<std::string, std::uint16_t> bound;
    if (passed)
        bound = BoundAddress(options.ListenSocket);
    else
        resolved = Resolve(options.Host, options.Port);
    const addrinfo* address = resolved.Get();
    // hardware_concurrency may return 0 when the count is unknown; max turns that into one thread.
    const unsigned threads = options.Threads != 0 ? options.Threads : std::max(1u, std::thread::hardware_concurrency());

    // MHD_USE_ITC gives the threads a channel to be woken through, which MHD_quiesce_daemon
    // requires in this mode, so Stop depends on it. MHD_USE_ERROR_LOG is what makes the library
    // call Log at all.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (passed ? bound.first.find(':') != std::string::npos : address->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
    // The socket given or the address to bind, as an option array so that each keeps its own type.
    const MHD_OptionItem listen[] = {passed ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, options.ListenSocket, nullptr}
                                            : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, address->ai_addr},
                                     MHD_OptionItem{MHD_OPTION_END, 0, nullptr}};

    {
        std::lock_guard lock(impl_->LogMutex);
        impl_->StartLog.clear();
        impl_->Starting = true;
    }
    // Set before the daemon runs, so that IdleFor counts from here until a first connection
    // closes, and a close that comes at once is not overwritten.
    impl_->LastClosed = std::chrono::steady_clock::now().time_since_epoch().count();
    // The logger is the first option so that complaints about later ones reach StartLog. The
    // arguments are variadic and unchecked: each must have exactly the type its option reads, such
    // as size_t for the memory limit and unsigned for the thread count.
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, options.Port, nullptr, nullptr, &Impl::OnRequest, impl_.get(), MHD_OPTION_EXTERNAL_LOGGER, &Impl::Log,
        impl_.get(), MHD_OPTION_ARRAY, listen, MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT,
        options.ConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, options.IdleTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.ConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnUri,
        impl_.get(), MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, impl_.get(), MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::OnConnection, impl_.get(), MHD_OPTION_END);
    std::string startLog;
    {
        std::lock_guard lock(impl_->LogMutex);
        impl_->Starting = false;
        startLog = std::move(impl_->StartLog);
    }
    const std::string where = passed ? "the socket passed in" : options.Host + ":" + std::to_string(options.Port);
    if (daemon == nullptr)
        throw std::runtime_error("cannot listen on " + where + ": " +
                                 (startLog.empty() ? std::string("libmicrohttpd could not start") : startLog));
    impl_->Listener = Daemon(daemon);
    // Empty when Host and Port were used, which is how BaseUrl knows to fall back to the host in
    // the options.
    impl_->BoundHost = bound.first;
    if (passed) {
        impl_->BoundPort = bound.second;
    } else {
        // With Port 0 the system picks the port and only the daemon knows it. The option's value
        // stands in when the library cannot tell.
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        impl_->BoundPort = info != nullptr && info->port != 0 ? info->port : options.Port;
    }
}

void ChartServer::Stop(std::chrono::milliseconds grace) {
    if (!impl_->Listener) return;
    impl_->Listener.Quiesce();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // A grace of 0 skips the loop. Otherwise the count is polled every 10 ms, so the wait ends
    // soon after the last connection closes and can overrun the deadline by about one sleep.
    while (std::chrono::steady_clock::now() < deadline) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->Listener.Get(), MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (info == nullptr || info->num_connections == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closes the remaining connections and joins the threads, so no callback runs after this line.
    impl_->Listener.Reset();
    impl_->BoundPort = 0;
    impl_->BoundHost.clear();
}

bool ChartServer::Running() const noexcept {
    return static_cast<bool>(impl_->Listener);
}

std::uint16_t ChartServer::Port() const noexcept {
    return impl_->BoundPort;
}

// A colon marks an IPv6 address: ::1 is written [::1], so its colons cannot be confused with the
// one before the port. The port is 0 while the server is not running.
std::string ChartServer::BaseUrl() const {
    const std::string& host = impl_->BoundHost.empty() ? impl_->Options.Host : impl_->BoundHost;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(Port());
}

std::chrono::steady_clock::duration ChartServer::IdleFor() const noexcept {
    // The count is read before LastClosed, the reverse of the order OnConnection writes them in,
    // so a zero seen here comes with the time of that last close.
    if (!impl_->Listener || impl_->OpenConnections > 0) return {};
    const std::chrono::steady_clock::time_point closed{std::chrono::steady_clock::duration(impl_->LastClosed.load())};
    return std::chrono::steady_clock::now() - closed;
}

}  // namespace tilemint::chartd
