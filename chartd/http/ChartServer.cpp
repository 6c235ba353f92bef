#include "chartd/http/ChartServer.hpp"

#include "chartd/http/RenderPool.hpp"
#include "chartd/http/RequestParser.hpp"
#include "chartd/service/AnswerHead.hpp"
#include "chartd/service/Service.hpp"

#ifdef _WIN32
#include "base/PeerOwnerWin32.hpp"
#else
#include "base/PeerOwner.hpp"
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tilemint::chartd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// A connection's stream and socket name their loop's executor type, not the type-erased
// any_io_executor, whose copies and queries every read and timer would otherwise pay for.
using LoopExecutor = asio::io_context::executor_type;
using Stream = beast::basic_stream<tcp, LoopExecutor>;
using Socket = Stream::socket_type;

constexpr std::size_t FirstReadBytes = 2048;
constexpr std::size_t BodyReadBytes = 16 * 1024;
// How long the unread rest of a request is drained after an answer that closes the connection, so
// that closing with unread bytes does not reset the connection before the client reads the answer.
constexpr auto LingerTime = std::chrono::seconds(1);
constexpr auto AcceptRetry = std::chrono::milliseconds(20);
// The most of an answer the kernel holds unsent for a connection (TCP_NOTSENT_LOWAT): past it a write
// takes no more, so that a client that does not read is seen to stall after this much, rather than
// after the megabytes the kernel's own buffer grows to, and holds no more kernel memory than this and
// what is in flight. A few writes cover the largest pictures.
constexpr int UnsentBytesHeld = 64 * 1024;
// After the grace of a stop: how long the last answers (the 503s) get to be written.
constexpr auto FinalFlush = StopFlushTime;

HttpAnswer Text(int status, std::string_view message) {
    return TextAnswer(status, message);
}

// The Date header's value, formatted once a second per thread.
const std::string& DateNow() {
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm parts{};
        ::gmtime_r(&now, &parts);
        char buffer[40];
        text.assign(buffer, std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &parts));
        formatted = now;
    }
    return text;
}

class Session;

// What the acceptor and every connection share while the server runs.
struct Server {
    Server(const ServerOptions& options, const chartd::Service& service) : Options(options), Service(service) {}

    const ServerOptions& Options;    // the ChartServer's, which outlive this
    const chartd::Service& Service;  // likewise
    std::atomic<bool> Stopping{false};

    // The connections open; Stop waits on Drained for none to be left.
    std::atomic<unsigned> Open{0};
    std::atomic<Clock::rep> LastClosed{Clock::now().time_since_epoch().count()};
    std::mutex DrainMutex;
    std::condition_variable Drained;

    // One event loop per I/O thread, each connection on one of them, so that a connection's handlers
    // never run at once; the first loop only accepts, so that accepting keeps pace with a flood of
    // connections however busy the others are.
    struct Loop {
        // The loop's connections, and those of them waiting for a request (or draining before a
        // close), the longest waiting first. The lock is the loop's own, so that the per-request path
        // shares none with the other loops; the acceptor takes every loop's only when the connection
        // limit is reached, to displace the connection that has waited longest of all. Declared before
        // Io, so that they outlive it: the connections its handlers still hold leave these lists as
        // it destroys them.
        std::mutex Mutex;
        std::list<Session*> All;
        std::list<Session*> Waiting;
        asio::io_context Io{1};
        // Keeps the thread running while every connection of the loop waits for a render.
        asio::executor_work_guard<asio::io_context::executor_type> KeepRunning{Io.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> Loops;
    std::size_t NextLoop = 0;  // the accepting loop's only
    std::optional<RenderPool> Renders;
    std::optional<tcp::acceptor> Acceptor;
    std::optional<asio::steady_timer> AcceptTimer;
    std::vector<std::thread> IoThreads;

    void Accept();
    void OnAccept(const beast::error_code& error, Socket socket);
    template <class Handler>
    void ForEachSession(Handler handler);
    // Waits until no connection is left or until deadline; true when none is left.
    bool WaitForNoConnections(Clock::time_point deadline);
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // socket's executor is loop's; client is who holds its other end, when the accept step looked it up.
    Session(Server& server, Server::Loop& loop, Socket socket, const std::optional<base::PeerOwner>& client)
            : server_(server), loop_(loop), stream_(std::move(socket)) {
        if (client) KnowClient(*client);
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);  // an answer goes out whole, at once
        stream_.socket().non_blocking(true, ignored);               // WriteMore writes what the kernel takes
#ifdef TCP_NOTSENT_LOWAT
        using NotSentLowWater = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
        stream_.socket().set_option(NotSentLowWater(UnsentBytesHeld), ignored);
#endif
        std::lock_guard lock(loop_.Mutex);
        all_ = loop_.All.insert(loop_.All.end(), this);
        ++server_.Open;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        {
            std::lock_guard lock(loop_.Mutex);
            if (waiting_) loop_.Waiting.erase(waitingAt_);
            loop_.All.erase(all_);
        }
        server_.LastClosed = Clock::now().time_since_epoch().count();
        if (--server_.Open == 0) {
            std::lock_guard lock(server_.DrainMutex);
            server_.Drained.notify_all();
        }
    }

    LoopExecutor Executor() {
        return stream_.get_executor();
    }
    void Start() {
        WaitForRequest();
    }

    // Called with its loop's mutex held: since when this connection has been waiting.
    Clock::time_point WaitingSince() const {
        return waitingSince_;
    }
    // Called with its loop's mutex held: takes this connection off the waiting list and says
    // which wait of it that was, for Evict.
    std::uint64_t TakeOffWaitingList() {
        loop_.Waiting.erase(waitingAt_);
        waiting_ = false;
        stalled_ = false;
        return waitCount_;
    }
    // Called with its loop's mutex held: whether its wait is for the client to take an answer.
    bool Stalled() const {
        return stalled_;
    }
    // Closes the connection if it is still in the wait it was displaced in (a write stalled in it
    // ends with a reset: see MarkStalled).
    void Evict(std::uint64_t wait) {
        if (wait == waitCount_ &&
            (phase_ == Phase::Idle || phase_ == Phase::Head || phase_ == Phase::Writing || phase_ == Phase::Closing))
            stream_.close();
    }
    // The server stops: idle connections close now; requests under way are answered, then closed.
    // A connection idle between requests closes at once. One that has sent nothing yet was taken in just
    // as the stop began, and its client is about to ask: it keeps the grace to do so, as OnGraceOver says.
    void OnServerStop() {
        if (phase_ == Phase::Idle && asked_) stream_.cancel();  // OnFirstBytes closes unless a request has arrived
    }
    // The stop's grace is over: a request received, whole or in part, and not answered yet is
    // answered 503; the rest closes.
    void OnGraceOver() {
        if (phase_ == Phase::Writing) return;
        beast::error_code error;
        const bool received =
            phase_ == Phase::Head || phase_ == Phase::Body || phase_ == Phase::Rendering ||
            (phase_ == Phase::Idle && (buffer_.size() != 0 || stream_.socket().available(error) != 0));
        // A read under way may have taken the request from the kernel already, its handler not run yet:
        // that handler answers it.
        if (!received && phase_ == Phase::Idle && firstReadPending_) {
            graceOver_ = true;
            return stream_.cancel();
        }
        if (!received) return stream_.close();
        // A request at a render is counted when its render ends; any other is counted here.
        const bool countedByItsRender = phase_ == Phase::Rendering;
        abandoned_ = true;
        stream_.cancel();
        if (countedByItsRender) return Send(Text(503, "the service is stopping"), false);
        Refuse(503, "the service is stopping");
    }

private:
    enum class Phase { Idle, Head, Body, Rendering, Writing, Closing };

    void MarkWaiting() {
        listed_ = true;
        std::lock_guard lock(loop_.Mutex);
        ++waitCount_;
        if (!waiting_) {
            waitingAt_ = loop_.Waiting.insert(loop_.Waiting.end(), this);
            waitingSince_ = Clock::now();
        }
        waiting_ = true;
    }
    // A request, or the rest of one, is waited for: from the first such wait until the request is
    // whole, the connection is on the waiting list. One whose next request is there when it looks is
    // never put on it.
    void AwaitClient() {
        if (!listed_) MarkWaiting();
    }
    // Ends the wait: an Evict for it, still on its way, leaves the connection alone. A connection not
    // listed since it was last marked busy has no wait an Evict could be for, and takes no lock.
    void MarkBusy() {
        if (!listed_) return;
        listed_ = false;
        std::lock_guard lock(loop_.Mutex);
        if (waiting_) TakeOffWaitingList();
        ++waitCount_;
    }
    // The kernel took less than the rest of an answer: the client is not reading as fast as it is
    // sent, and the connection waits for it, from now, as an idle one waits for a request. A close
    // from now on resets the connection: a FIN would wait behind the bytes the client does not take,
    // and the kernel would keep them.
    void MarkStalled() {
        listed_ = true;
        {
            std::lock_guard lock(loop_.Mutex);
            if (waiting_) loop_.Waiting.erase(waitingAt_);
            ++waitCount_;
            waitingAt_ = loop_.Waiting.insert(loop_.Waiting.end(), this);
            waitingSince_ = Clock::now();
            waiting_ = true;
            stalled_ = true;
        }
        if (!resetOnClose_) {
            beast::error_code ignored;
            stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
            resetOnClose_ = true;
        }
    }

    void WaitForRequest() {
        phase_ = Phase::Idle;
        parser_.reset();
        // A connection taken in just as a stop began has not asked yet: it keeps the grace to (OnServerStop).
        if (server_.Stopping && asked_) {
            stream_.close();
            return;
        }
        // A client answered a moment ago has seldom asked again yet: a read now would find nothing and
        // wait for the kernel to say the request came. Read once the loop's other ready work is done, by
        // when a busy client's next request is usually there, and taken in that one read. Requests
        // pipelined in the buffer are each taken in a handler of their own, not in one deepening call.
        asio::post(stream_.get_executor(), beast::bind_front_handler(&Session::ReadNextRequest, shared_from_this()));
    }

    void ReadNextRequest() {
        if (SkipEmptyLines()) return ReadHead();
        if (buffer_.capacity() > 4 * FirstReadBytes) buffer_.shrink_to_fit();
        const bool stopped = server_.Stopping && asked_;
        // Bytes already there are taken here, with no read to start, time and complete. Once that finds
        // none (the client is slower than this loop), the next request is waited for at once, and
        // looked for here again the time after.
        if (lookFirst_ && !stopped) {
            beast::error_code error;
            const std::size_t bytes = stream_.socket().read_some(buffer_.prepare(FirstReadBytes), error);
            if (error != asio::error::would_block) return OnFirstBytes(error, bytes);
        }
        lookFirst_ = !lookFirst_;
        stream_.expires_after(std::chrono::seconds(server_.Options.IdleTimeoutSeconds));
        // A stop that found this connection idle in the meantime cancelled no read: it is as if it had.
        if (stopped) return OnFirstBytes(asio::error::operation_aborted, 0);
        ReadFirstBytes();
    }

    // Empty lines before a request line are ignored (RFC 9112 section 2.2); they do not restart the
    // idle deadline. True when the first byte of a request is in the buffer.
    bool SkipEmptyLines() {
        const auto* bytes = static_cast<const char*>(buffer_.data().data());
        const std::size_t size = buffer_.size();
        std::size_t skipped = 0;
        while (skipped < size) {
            if (bytes[skipped] == '\n')
                skipped += 1;
            else if (bytes[skipped] == '\r' && skipped + 1 < size && bytes[skipped + 1] == '\n')
                skipped += 2;
            else
                break;
        }
        buffer_.consume(skipped);
        return buffer_.size() > 1 || (buffer_.size() == 1 && bytes[skipped] != '\r');
    }

    void ReadFirstBytes() {
        AwaitClient();
        firstReadPending_ = true;
        stream_.async_read_some(buffer_.prepare(FirstReadBytes),
                                beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
    }

    void OnFirstBytes(const beast::error_code& error, std::size_t bytes) {
        firstReadPending_ = false;
        if (abandoned_) return;
        beast::error_code ignored;
        if (graceOver_) {  // the stop's grace ended while this read was under way (OnGraceOver)
            if (!error) buffer_.commit(bytes);
            if (buffer_.size() == 0 && stream_.socket().available(ignored) == 0) return stream_.close();
            abandoned_ = true;
            return Refuse(503, "the service is stopping");
        }
        // A request that has arrived but was not read yet when the server stopped counts as received.
        if (error == asio::error::operation_aborted && server_.Stopping && stream_.socket().available(ignored) != 0)
            return ReadFirstBytes();
        if (error) return;
        buffer_.commit(bytes);
        if (SkipEmptyLines()) return ReadHead();
        ReadFirstBytes();
    }

    void ReadHead() {
        phase_ = Phase::Head;
        parser_.emplace(server_.Options.ConnectionMemory);
        // A head already whole in the buffer, as a request usually arrives, is parsed here and now.
        beast::error_code error;
        const std::size_t used = parser_->put(buffer_.data(), error);
        buffer_.consume(used);
        // From the first byte of the head, the whole request (head and body) has this long to arrive;
        // one that came whole, or is refused, reads no more.
        if (error == http::error::need_more || (!error && !parser_->is_done()))
            stream_.expires_after(server_.Options.HeadTimeout);
        if (error != http::error::need_more) return OnHead(error, used);
        AwaitClient();
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::OnHead, shared_from_this()));
    }

    void OnHead(const beast::error_code& error, std::size_t) {
        if (abandoned_) return;
        if (error) {
            switch (parser_->ReadFailureStatus(error)) {
                case 0:
                    return;
                case 413:
                    return Refuse(413, BodyTooLong().Message);
                case 414:
                    return Refuse(414, "the request line is longer than the request head may be");
                case 431:
                    return Refuse(431, "the request head is over " +
                                           std::to_string(server_.Options.ConnectionMemory / 1024) + " KiB or " +
                                           std::to_string(MaxHeaderFields) + " header fields");
                default:
                    return Refuse(400, "malformed request: " + error.message());
            }
        }
        if (parser_->HeadStatus() != 0) return Refuse(parser_->HeadStatus(), parser_->Message());
        if (parser_->is_done()) return Dispatch();
        phase_ = Phase::Body;
        // The client waits for this before it sends the body (RFC 9110 section 10.1.1).
        if (parser_->ExpectsContinue() && buffer_.size() == 0) {
            static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
            phase_ = Phase::Writing;  // a stop's 503 must not be written over it
            return asio::async_write(stream_, asio::buffer(Continue.data(), Continue.size()),
                                     [self = shared_from_this()](const beast::error_code& written, std::size_t) {
                                         if (written || self->abandoned_) return;
                                         self->phase_ = Phase::Body;
                                         self->ReadBody();
                                     });
        }
        ReadBody();
    }

    // Parses what has arrived of the body, then reads more. The parser sees at most MaxChunkFramingBytes
    // at a time, so a chunk-size line or a trailer section that is not whole within them is refused
    // however the bytes arrive, and what is held unparsed stays that small.
    void ReadBody() {
        parser_->eager(true);
        while (buffer_.size() != 0) {
            beast::error_code error;
            const auto* bytes = static_cast<const char*>(buffer_.data().data());
            const std::size_t window = std::min(buffer_.size(), MaxChunkFramingBytes);
            const std::size_t used = parser_->put(asio::buffer(bytes, window), error);
            buffer_.consume(used);
            if (parser_->is_done()) return Dispatch();
            if (error && error != http::error::need_more) return RefuseBody(error);
            if (used != 0) continue;
            if (window < MaxChunkFramingBytes) break;
            return Refuse(400, "a chunk-size line or the trailer section is over " +
                                   std::to_string(MaxChunkFramingBytes) + " bytes");
        }
        AwaitClient();
        stream_.async_read_some(buffer_.prepare(BodyReadBytes),
                                [self = shared_from_this()](const beast::error_code& error, std::size_t bytes) {
                                    if (self->abandoned_ || error) return;  // closed, reset or timed out
                                    self->buffer_.commit(bytes);
                                    self->ReadBody();
                                });
    }

    void RefuseBody(const beast::error_code& error) {
        switch (RequestParser::BodyFailureStatus(error)) {
            case 0:
                return;
            case 413:
                return Refuse(413, BodyTooLong().Message);
            default:
                return Refuse(400, "malformed chunked body: " + error.message());
        }
    }

    // A quick answer costs less than handing it to another thread, so it is made here, on the I/O
    // thread, as is a large picture already in the cache; any other large picture goes to the render pool.
    void Dispatch() {
        asked_ = true;
        phase_ = Phase::Rendering;
        MarkBusy();
        stream_.expires_never();
        try {
            if (!clientKnown_) LookUpClient();
            reading_ = server_.Service.Read(Request());
        } catch (const std::exception& error) {
            return Send(Failed(error), parser_->KeepAlive());
        }
        if (server_.Service.IsQuick(reading_)) {
            HttpAnswer answer = AnswerOrFail();
            reading_ = {};  // an idle connection holds no copy of its last request
            Send(std::move(answer), parser_->KeepAlive());
            return;
        }
        server_.Renders->Submit([self = shared_from_this()]() noexcept { self->RenderOnPool(); });
    }

    void KnowClient(const base::PeerOwner& client) {
        clientUser_ = client.User;
        fromLoopback_ = client.Loopback;
        clientKnown_ = true;
    }

    // Who holds the other end, asked of the kernel once, at the connection's first whole request: a
    // connection that never sends one (idle, or a flood's) costs no lookup, and none is made on the accepting
    // thread. Only a loopback client can be a local user's program.
    void LookUpClient() {
        beast::error_code error;
        asio::ip::address peer = stream_.socket().remote_endpoint(error).address();
        if (peer.is_v6() && peer.to_v6().is_v4_mapped())
            peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        if (!error && !peer.is_loopback()) return KnowClient({});
        KnowClient(base::FindPeerOwner(stream_.socket().native_handle()));
    }

    HttpRequest Request() const noexcept {
        HttpRequest request = parser_->Request();
        request.ClientUser = clientUser_;
        request.FromLoopback = fromLoopback_;
        return request;
    }

    HttpAnswer Failed(const std::exception& error) {
        if (server_.Options.LogErrors) std::fprintf(stderr, "tilemint-chartd: internal error: %s\n", error.what());
        return Text(500, "internal error");
    }

    HttpAnswer AnswerOrFail() {
        try {
            return server_.Service.Answer(Request(), reading_);
        } catch (const std::exception& error) {
            return Failed(error);
        }
    }

    // On a render thread; the connection's own handlers leave the parser and the reading alone meanwhile.
    void RenderOnPool() noexcept {
        try {
            asio::post(Executor(), [self = shared_from_this(), answer = AnswerOrFail()]() mutable {
                self->reading_ = {};
                if (!self->abandoned_) self->Send(std::move(answer), self->parser_->KeepAlive());
            });
        } catch (...) {
            // Out of memory even for the 500: the connection closes when the last owner lets go.
        }
    }

    // An answer of the transport's own to a request it does not pass on, counted and logged as the
    // service's are; the connection closes after it.
    void Refuse(int status, std::string_view message) {
        HttpAnswer answer = Text(status, message);
        const HttpRequest request = parser_ ? parser_->Request() : HttpRequest{};
        server_.Service.Refused(request, status, answer.Body.size());
        Send(std::move(answer), false);
    }

    // The answer goes out in one write when the kernel takes it whole: its head, with the Date and
    // Connection the transport puts in, and its body, a kept answer's straight from the cache.
    void Send(HttpAnswer answer, bool keepAlive) {
        phase_ = Phase::Writing;
        MarkBusy();
        keepAlive_ = keepAlive && !server_.Stopping && !server_.Service.Draining();
        const bool headOnly = parser_ && parser_->Request().Method == "HEAD";
        const bool http10 = parser_ && parser_->MinorVersion() == 0;
        kept_ = std::move(answer.Kept);
        const std::string& date = DateNow();
        const std::string_view connection = !keepAlive_ ? "\r\nConnection: close"
                                            : http10    ? "\r\nConnection: keep-alive"
                                                        : "";
        if (kept_) {
            // The kept bytes are shared: what only this answer has goes out from pieces of its own.
            const std::string_view bytes = headOnly ? kept_->Head() : kept_->Bytes();
            const HeadPlaces places = kept_->Places();
            date.copy(date_.data(), date_.size());
            pieces_ = {bytes.substr(0, places.Date), std::string_view(date_.data(), date_.size()),
                       bytes.substr(places.Date, places.Connection - places.Date), connection,
                       bytes.substr(places.Connection)};
        } else {
            head_.clear();
            const HeadPlaces places = AppendHead(head_, answer);
            head_.insert(places.Connection, connection);
            head_.insert(places.Date, date);
            body_ = headOnly ? std::string() : std::move(answer.Body);
            pieces_ = {head_, body_};
        }
        answerBytes_ = 0;
        for (const std::string_view piece : pieces_) answerBytes_ += piece.size();
        sent_ = 0;
        WriteMore();
    }

    std::array<asio::const_buffer, 5> Unsent() const {
        std::array<asio::const_buffer, 5> buffers;
        std::size_t skip = sent_;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            const std::size_t skipped = std::min(skip, pieces_[i].size());
            buffers[i] = asio::buffer(pieces_[i].data() + skipped, pieces_[i].size() - skipped);
            skip -= skipped;
        }
        return buffers;
    }

    // Writes what the kernel takes of the rest of the answer now; while it takes less, waits for the
    // client to take some, at most SendStallTimeout each time.
    void WriteMore() {
        beast::error_code error;
        sent_ += stream_.socket().write_some(Unsent(), error);
        if (error && error != asio::error::would_block) return;  // reset or closed
        if (sent_ == answerBytes_) return OnWritten();
        MarkStalled();
        stream_.expires_after(server_.Options.SendStallTimeout);
        stream_.async_write_some(Unsent(),
                                 [self = shared_from_this()](const beast::error_code& failed, std::size_t bytes) {
                                     if (failed) return;  // reset, closed, displaced or stalled too long
                                     self->sent_ += bytes;
                                     self->WriteMore();
                                 });
    }

    void OnWritten() {
        body_.clear();
        kept_.reset();
        pieces_ = {};
        beast::error_code ignored;
        if (resetOnClose_) {  // the stall is over: the wait that follows starts now
            stream_.socket().set_option(asio::socket_base::linger(false, 0), ignored);
            resetOnClose_ = false;
            MarkBusy();
        }
        if (keepAlive_) return WaitForRequest();
        phase_ = Phase::Closing;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // A stop does not wait for clients to hang up when nothing is left to drain.
        if (server_.Stopping && stream_.socket().available(ignored) == 0) return stream_.close();
        MarkWaiting();
        stream_.expires_after(LingerTime);
        buffer_.clear();
        Drain();
    }

    void Drain() {
        stream_.async_read_some(buffer_.prepare(FirstReadBytes),
                                [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                                    if (!error) self->Drain();
                                });
    }

    Server& server_;
    Server::Loop& loop_;
    Stream stream_;
    bool clientKnown_ = false;
    std::optional<std::uint32_t> clientUser_;
    bool fromLoopback_ = false;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    RequestReading reading_;  // the request parser_ holds, read once at Dispatch
    Phase phase_ = Phase::Idle;
    bool keepAlive_ = false;
    bool abandoned_ = false;         // the stop's grace ran out, and 503 went out instead of the answer
    bool firstReadPending_ = false;  // ReadFirstBytes' read has not completed yet
    bool graceOver_ = false;         // the stop's grace ran out while that read was under way
    bool asked_ = false;             // a request has come whole on this connection
    // The answer being written: its head (kept_'s, or head_ made for it) and body (kept_'s, or body_),
    // and the parts the transport puts in, in the order they go out.
    std::shared_ptr<const KeptAnswer> kept_;
    std::string head_;
    std::string body_;
    std::array<char, DateValueBytes> date_{};
    std::array<std::string_view, 5> pieces_{};
    std::size_t answerBytes_ = 0;  // the bytes of pieces_
    std::size_t sent_ = 0;         // of pieces_, in turn
    bool resetOnClose_ = false;    // SO_LINGER is set to reset the connection on close
    bool lookFirst_ = true;        // ReadNextRequest reads what is there before it waits
    // The connection's own thread's: put on the waiting list by MarkWaiting or MarkStalled since the
    // last MarkBusy (the acceptor may have taken it off since).
    bool listed_ = false;
    // Guarded by the loop's mutex.
    std::list<Session*>::iterator all_;
    std::list<Session*>::iterator waitingAt_;
    Clock::time_point waitingSince_;
    bool waiting_ = false;
    bool stalled_ = false;  // the wait is MarkStalled's
    std::uint64_t waitCount_ = 0;
};

void Server::Accept() {
    NextLoop = NextLoop % (Loops.size() - 1) + 1;
    Acceptor->async_accept(Loops[NextLoop]->Io, beast::bind_front_handler(&Server::OnAccept, this));
}

void Server::OnAccept(const beast::error_code& error, Socket socket) {
    if (error == asio::error::operation_aborted || !Acceptor->is_open()) return;
    const bool outOfResources = error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
                                error == asio::error::no_memory;
    if (error && !outOfResources) return Accept();  // that client gave up; the next one
    // Serving only its own user, the owner is looked up before anything is read, so that a client turned
    // away has had nothing read or answered; otherwise at the connection's first request.
    std::optional<base::PeerOwner> client;
    if (!error && Options.OnlyOwnUser) {
        try {
            client = base::FindPeerOwner(socket.native_handle());
        } catch (const std::bad_alloc&) {
            return Accept();  // not found out, so not its own user's: closed as socket goes
        }
#ifdef _WIN32
        if (!client->User) return Accept();  // Windows tells no owner: none is known to be its own user
#else
        if (client->User != ::geteuid()) return Accept();  // closed as socket goes
#endif
    }
    std::shared_ptr<Session> displaced;
    std::uint64_t displacedWait = 0;
    bool room = true;
    if (error || Open >= Options.ConnectionLimit) {
        // Only the acceptor takes more than one loop's lock, always in this order. A candidate passed
        // over may be its connection's last owner: it goes after the locks, as its destructor takes one.
        std::vector<std::shared_ptr<Session>> passedOver;
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(Loops.size());
        for (auto& loop : Loops) locks.emplace_back(loop->Mutex);
        room = false;
        for (auto& loop : Loops) {
            // Each loop's longest waiting connection that is not already going.
            for (Session* waiting : loop->Waiting) {
                if (displaced && displaced->WaitingSince() <= waiting->WaitingSince()) break;
                if (auto owner = waiting->weak_from_this().lock()) {
                    if (displaced) passedOver.push_back(std::move(displaced));
                    displaced = std::move(owner);
                    break;
                }
            }
        }
        if (displaced) {
            displacedWait = displaced->TakeOffWaitingList();
            room = true;
        }
    }
    if (displaced) asio::post(displaced->Executor(), [displaced, displacedWait] { displaced->Evict(displacedWait); });
    if (error) {
        // Out of descriptors: an old connection is being closed; try again shortly rather than spin.
        AcceptTimer->expires_after(AcceptRetry);
        AcceptTimer->async_wait([this](const beast::error_code& waited) {
            if (!waited) Accept();
        });
        return;
    }
    if (room) {
        try {
            auto session = std::make_shared<Session>(*this, *Loops[NextLoop], std::move(socket), client);
            asio::post(session->Executor(), [session] { session->Start(); });
        } catch (const std::exception&) {
            // No memory for the connection: it is refused like one over the limit.
        }
    }
    Accept();  // a connection with no room is closed here, at once, by its socket going away
}

template <class Handler>
void Server::ForEachSession(Handler handler) {
    std::vector<std::shared_ptr<Session>> sessions;
    for (auto& loop : Loops) {
        std::lock_guard lock(loop->Mutex);
        for (Session* session : loop->All)
            if (auto owner = session->weak_from_this().lock()) sessions.push_back(std::move(owner));
    }
    for (auto& session : sessions) asio::post(session->Executor(), [session, handler] { handler(*session); });
}

bool Server::WaitForNoConnections(Clock::time_point deadline) {
    std::unique_lock lock(DrainMutex);
    return Drained.wait_until(lock, deadline, [&] { return Open == 0; });
}

}  // namespace

struct ChartServer::Impl {
    ServerOptions Options;
    std::unique_ptr<chartd::Service> OwnService;  // when none is given
    const chartd::Service* Service = nullptr;
    bool SocketPassed = false;  // the options held a ListenSocket, taken over by the first Start
    std::unique_ptr<Server> Running;
    std::uint16_t BoundPort = 0;
    std::string BoundHost;  // for a ListenSocket: the address it is bound to
};

ChartServer::ChartServer(const chartd::Service& service, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->Options = std::move(options);
    impl_->SocketPassed = bool(impl_->Options.ListenSocket);
    impl_->Service = &service;
}

ChartServer::ChartServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->Options = std::move(options);
    impl_->SocketPassed = bool(impl_->Options.ListenSocket);
    impl_->OwnService = std::make_unique<chartd::Service>();
    impl_->Service = impl_->OwnService.get();
}

const Service& ChartServer::Answers() const noexcept {
    return *impl_->Service;
}

ChartServer::~ChartServer() {
    Stop(std::chrono::milliseconds(0));
}

void ChartServer::Start() {
    if (impl_->Running) throw std::logic_error("the chart server is already running");
    ServerOptions& options = impl_->Options;
    if (impl_->SocketPassed && !options.ListenSocket)
        throw std::logic_error("the socket passed in was closed when the chart server stopped");
    const unsigned threads =
        options.Threads != 0 ? options.Threads : std::clamp(std::thread::hardware_concurrency(), 1u, MaxDefaultThreads);
    auto server = std::make_unique<Server>(options, *impl_->Service);
    for (unsigned i = 0; i < threads + 1; ++i) server->Loops.push_back(std::make_unique<Server::Loop>());
    asio::io_context& accepting = server->Loops.front()->Io;

    beast::error_code error;
    auto& acceptor = server->Acceptor.emplace(accepting);
    if (options.ListenSocket) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(options.ListenSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            error.assign(errno, beast::system_category());
        else
            acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), options.ListenSocket.Get(), error);
        if (error) throw std::runtime_error("cannot listen on the socket passed in: " + error.message());
        options.ListenSocket.Detach();  // the acceptor's now
        impl_->BoundHost = acceptor.local_endpoint().address().to_string();
    } else {
        tcp::resolver resolver(accepting);
        const auto endpoints = resolver.resolve(options.Host, std::to_string(options.Port),
                                                tcp::resolver::passive | tcp::resolver::numeric_service, error);
        if (error || endpoints.empty())
            throw std::runtime_error("cannot resolve listen host '" + options.Host + "': " + error.message());
        const tcp::endpoint endpoint = endpoints.begin()->endpoint();
        const std::string where = options.Host + ":" + std::to_string(options.Port);
        if (acceptor.open(endpoint.protocol(), error))
            throw std::runtime_error("cannot listen on " + where + ": " + error.message());
#ifdef _WIN32
        // Windows' SO_REUSEADDR would let another program bind the same port beside this one and take its
        // clients; SO_EXCLUSIVEADDRUSE keeps the port this one's alone.
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), error);
#else
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
#endif
        if (acceptor.bind(endpoint, error) || acceptor.listen(asio::socket_base::max_listen_connections, error))
            throw std::runtime_error("cannot listen on " + where + ": " + error.message());
    }
    server->AcceptTimer.emplace(acceptor.get_executor());
    const std::uint16_t port = acceptor.local_endpoint().port();

    // The accepting thread, one for the connections and one render thread are needed. The rest are
    // started as far as the system allows (a unit's task limit, say), and the loops that got no thread
    // are dropped before the first accept can hand them a connection.
    const auto startLoop = [&server](Server::Loop& loop) {
        server->IoThreads.emplace_back([&io = loop.Io] { io.run(); });
    };
    std::string refusal;
    try {
        startLoop(*server->Loops[0]);
        startLoop(*server->Loops[1]);
        server->Renders.emplace(threads);
        refusal = server->Renders->Refusal();
        for (std::size_t i = 2; i < server->Loops.size() && refusal.empty(); ++i) {
            try {
                startLoop(*server->Loops[i]);
            } catch (const std::system_error& failure) {
                refusal = failure.what();
            }
        }
    } catch (...) {
        for (auto& loop : server->Loops) loop->Io.stop();
        for (auto& thread : server->IoThreads) thread.join();
        throw;
    }
    if (!refusal.empty()) {
        std::fprintf(stderr,
                     "tilemint-chartd: started %zu of %u connection threads and %zu of %u render threads (%s); "
                     "going on with them\n",
                     server->IoThreads.size() - 1, threads, server->Renders->Threads(), threads, refusal.c_str());
        server->Loops.resize(server->IoThreads.size());
    }
    asio::post(acceptor.get_executor(), [raw = server.get()] { raw->Accept(); });
    impl_->Running = std::move(server);
    impl_->BoundPort = port;
}

void ChartServer::Stop(std::chrono::milliseconds grace) {
    if (!impl_->Running) return;
    Server& server = *impl_->Running;
    server.Stopping = true;
    std::promise<void> closed;
    asio::post(server.Acceptor->get_executor(), [&] {
        beast::error_code ignored;
        server.Acceptor->close(ignored);
        server.AcceptTimer->cancel();
        closed.set_value();
    });
    closed.get_future().wait();

    server.ForEachSession([](Session& session) { session.OnServerStop(); });
    const bool drained = server.WaitForNoConnections(Clock::now() + grace);
    if (!drained) {
        server.ForEachSession([](Session& session) { session.OnGraceOver(); });
        server.WaitForNoConnections(Clock::now() + FinalFlush);
    }
    for (auto& loop : server.Loops) loop->Io.stop();
    for (auto& thread : server.IoThreads) thread.join();
    server.Renders->Stop();
    server.AcceptTimer.reset();
    server.Acceptor.reset();
    impl_->Running.reset();  // what is left of the connections goes with the io_context
    impl_->BoundPort = 0;
    impl_->BoundHost.clear();
}

bool ChartServer::Running() const noexcept {
    return impl_->Running != nullptr;
}

std::uint16_t ChartServer::Port() const noexcept {
    return impl_->BoundPort;
}

std::string ChartServer::BaseUrl() const {
    const std::string& host = impl_->BoundHost.empty() ? impl_->Options.Host : impl_->BoundHost;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(Port());
}

std::size_t ChartServer::WaitingConnections() const {
    if (!impl_->Running) return 0;
    std::size_t waiting = 0;
    for (auto& loop : impl_->Running->Loops) {
        std::lock_guard lock(loop->Mutex);
        waiting += loop->Waiting.size();
    }
    return waiting;
}

std::size_t ChartServer::StalledConnections() const {
    if (!impl_->Running) return 0;
    std::size_t stalled = 0;
    for (auto& loop : impl_->Running->Loops) {
        std::lock_guard lock(loop->Mutex);
        for (const Session* session : loop->Waiting) stalled += session->Stalled() ? 1 : 0;
    }
    return stalled;
}

std::chrono::steady_clock::duration ChartServer::IdleFor() const noexcept {
    if (!impl_->Running || impl_->Running->Open > 0) return {};
    return Clock::now() - Clock::time_point(Clock::duration(impl_->Running->LastClosed.load()));
}

}  // namespace tilemint::chartd
