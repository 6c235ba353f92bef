#include "chartd/ChartServer.hpp"

#include "chartd/AnswerCache.hpp"
#include "chartd/Query.hpp"
#include "chartd/Service.hpp"

#include <algorithm>
#include <cstdarg>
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

constexpr std::size_t MaxBodyBytes = 64 * 1024;

// What the server keeps of one request, from the URI callback to the completion callback.
struct RequestState {
    std::string target;  // raw request target: path and query, still encoded
    bool headersSeen = false;
    std::size_t bodyBytes = 0;
};

class Daemon {
public:
    Daemon() = default;
    explicit Daemon(MHD_Daemon* daemon) noexcept : daemon_(daemon) {}
    Daemon(Daemon&& other) noexcept
            : daemon_(std::exchange(other.daemon_, nullptr)),
              quiescedSocket_(std::exchange(other.quiescedSocket_, -1)) {}
    Daemon& operator=(Daemon&& other) noexcept {
        std::swap(daemon_, other.daemon_);
        std::swap(quiescedSocket_, other.quiescedSocket_);
        return *this;
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { reset(); }

    MHD_Daemon* get() const noexcept { return daemon_; }
    explicit operator bool() const noexcept { return daemon_ != nullptr; }
    void quiesce() noexcept {
        if (daemon_ != nullptr && quiescedSocket_ < 0) quiescedSocket_ = MHD_quiesce_daemon(daemon_);
    }
    void reset() noexcept {
        if (daemon_ != nullptr) MHD_stop_daemon(std::exchange(daemon_, nullptr));
        // The listening socket handed back by quiesce is ours, but only once the threads are gone.
        if (quiescedSocket_ >= 0) ::close(std::exchange(quiescedSocket_, -1));
    }

private:
    MHD_Daemon* daemon_ = nullptr;
    MHD_socket quiescedSocket_ = -1;
};

struct AddrInfoFree {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

std::unique_ptr<addrinfo, AddrInfoFree> Resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) throw std::runtime_error("cannot resolve listen host '" + host + "': " + ::gai_strerror(rc));
    return std::unique_ptr<addrinfo, AddrInfoFree>(list);
}

MHD_Result QueueAnswer(MHD_Connection* connection, HttpAnswer answer) {
    auto owned = std::make_unique<std::string>(std::move(answer.Body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* body) noexcept { delete static_cast<std::string*>(body); }, owned.get());
    if (response == nullptr) return MHD_NO;
    owned.release();  // the response frees it now
    MHD_Result ok = MHD_YES;
    if (!answer.ContentType.empty())
        ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
    for (const auto& [name, value] : answer.Headers)
        if (ok == MHD_YES) ok = MHD_add_response_header(response, name.c_str(), value.c_str());
    if (ok == MHD_YES) ok = MHD_queue_response(connection, unsigned(answer.Status), response);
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
    std::uint64_t bytes = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        if (bytes > (std::uint64_t{1} << 40)) return bytes;
        bytes = bytes * 10 + std::uint64_t(*c - '0');
    }
    return bytes;
}

std::string_view HeaderValue(MHD_Connection* connection, const char* name) noexcept {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value == nullptr ? std::string_view{} : std::string_view(value);
}

MHD_Result Respond(MHD_Connection* connection, const char* method, const RequestState& state, AnswerCache& cache) {
    HttpRequest request;
    request.Method = method;
    request.Target = state.target;
    request.ContentType = HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.IfNoneMatch = HeaderValue(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
    return QueueAnswer(connection, Answer(request, &cache));
}

}  // namespace

struct ChartServer::Impl {
    explicit Impl(const ServerOptions& given) : options(given), cache(given.CacheBytes) {}
    ServerOptions options;
    AnswerCache cache;
    Daemon daemon;
    std::uint16_t boundPort = 0;
    std::mutex logMutex;
    std::string startLog;  // what libmicrohttpd said while starting, for the error message
    bool starting = false;

    static void Log(void* cls, const char* format, va_list args) noexcept {
        auto* self = static_cast<Impl*>(cls);
        char line[512];
        std::vsnprintf(line, sizeof line, format, args);
        std::size_t length = std::strlen(line);
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
        try {
            std::lock_guard lock(self->logMutex);
            if (self->starting) {
                if (!self->startLog.empty()) self->startLog += "; ";
                self->startLog += line;
                return;
            }
        } catch (...) {}
        if (self->options.LogErrors) std::fprintf(stderr, "tilemint-chartd: %s\n", line);
    }

    static void* OnUri(void*, const char* uri, MHD_Connection*) noexcept {
        try {
            auto state = std::make_unique<RequestState>();
            state->target = uri;
            return state.release();
        } catch (...) {
            return nullptr;
        }
    }

    static void OnCompleted(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) noexcept {
        delete static_cast<RequestState*>(*requestContext);
        *requestContext = nullptr;
    }

    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                                const char*, size_t* uploadSize, void** requestContext) noexcept {
        auto* state = static_cast<RequestState*>(*requestContext);
        if (state == nullptr) return QueueInternalError(connection);
        // The first call only announces the headers; answering then makes MHD drop keep-alive.
        if (!state->headersSeen) {
            state->headersSeen = true;
            // A response queued while a body is still arriving makes libmicrohttpd drop the connection
            // unanswered, so a body declared too long is refused now, before it is read; the connection
            // then closes after the answer.
            if (DeclaredBodyBytes(connection) > MaxBodyBytes)
                return QueueInternalErrorOr(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the request body is over 64 KiB");
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            state->bodyBytes += *uploadSize;
            *uploadSize = 0;
            // Only a chunked body can get here past the limit: there is no length to refuse it by, so
            // the connection is closed.
            return state->bodyBytes > MaxBodyBytes ? MHD_NO : MHD_YES;
        }
        try {
            return Respond(connection, method, *state, static_cast<Impl*>(cls)->cache);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tilemint-chartd: internal error: %s\n", error.what());
            return QueueInternalError(connection);
        } catch (...) {
            return QueueInternalError(connection);
        }
    }

    static MHD_Result QueueInternalErrorOr(MHD_Connection* connection, unsigned status, const char* message) noexcept {
        try {
            return QueueText(connection, status, message);
        } catch (...) {
            return QueueInternalError(connection);
        }
    }
};

ChartServer::ChartServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

ChartServer::~ChartServer() {
    Stop(std::chrono::milliseconds(0));
}

void ChartServer::Start() {
    if (impl_->daemon) throw std::logic_error("the chart server is already running");
    const auto& options = impl_->options;
    const auto address = Resolve(options.Host, options.Port);
    const unsigned threads = options.Threads != 0 ? options.Threads : std::max(1u, std::thread::hardware_concurrency());

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (address->ai_family == AF_INET6) flags |= MHD_USE_IPv6;

    {
        std::lock_guard lock(impl_->logMutex);
        impl_->startLog.clear();
        impl_->starting = true;
    }
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, options.Port, nullptr, nullptr, &Impl::OnRequest, impl_.get(), MHD_OPTION_EXTERNAL_LOGGER, &Impl::Log,
        impl_.get(), MHD_OPTION_SOCK_ADDR, address->ai_addr, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, options.ConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, options.IdleTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.ConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnUri,
        impl_.get(), MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, impl_.get(), MHD_OPTION_END);
    std::string startLog;
    {
        std::lock_guard lock(impl_->logMutex);
        impl_->starting = false;
        startLog = std::move(impl_->startLog);
    }
    if (daemon == nullptr)
        throw std::runtime_error("cannot listen on " + options.Host + ":" + std::to_string(options.Port) + ": " +
                                 (startLog.empty() ? std::string("libmicrohttpd could not start") : startLog));
    impl_->daemon = Daemon(daemon);

    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    impl_->boundPort = info != nullptr && info->port != 0 ? info->port : options.Port;
}

void ChartServer::Stop(std::chrono::milliseconds grace) {
    if (!impl_->daemon) return;
    impl_->daemon.quiesce();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon.get(), MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (info == nullptr || info->num_connections == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->daemon.reset();
    impl_->boundPort = 0;
}

bool ChartServer::Running() const noexcept {
    return static_cast<bool>(impl_->daemon);
}

std::uint16_t ChartServer::Port() const noexcept {
    return impl_->boundPort;
}

std::string ChartServer::BaseUrl() const {
    const std::string& host = impl_->options.Host;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(Port());
}

}  // namespace tilemint::chartd
