#include "chartd/http/RenderPool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tilemint::chartd {
namespace {

constexpr int WorkerNiceness = 10;

}  // namespace

RenderPool::RenderPool(unsigned threads) {
    threads = std::max(1u, threads);
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error& error) {
        if (workers_.empty()) throw;
        refusal_ = error.what();
    } catch (...) {
        Stop();
        throw;
    }
}

RenderPool::~RenderPool() {
    Stop();
}

void RenderPool::Submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void RenderPool::Stop() noexcept {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
}

void RenderPool::Work() noexcept {
    // Below the I/O threads, so that on a busy machine a quick answer is not kept waiting for a core
    // by large pictures. Only a preference: refused (by a system call filter, say), the worker renders
    // at the priority it has.
#ifdef _WIN32
    if (::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) == 0) {
        const DWORD refusal = ::GetLastError();
        static std::atomic<bool> said{false};
        char text[256] = "";
        if (!said.exchange(true)) {
            ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, refusal, 0, text,
                             sizeof text, nullptr);
            std::fprintf(stderr, "tilemint-chartd: cannot lower the render threads' priority: %s\n", text);
        }
    }
#else
    // A service started nicer than that (nice -n 19) is already below it: raising the priority back
    // would need a privilege, and is not the point.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    const bool nicerAlready = errno == 0 && current >= WorkerNiceness;
    if (!nicerAlready && ::setpriority(PRIO_PROCESS, id_t(::gettid()), WorkerNiceness) != 0) {
        const int refusal = errno;
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            std::fprintf(stderr, "tilemint-chartd: cannot lower the render threads' priority: %s\n",
                         std::strerror(refusal));
    }
#endif
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next wait
                        // A kernel that preempts lazily, or not at all, lets a woken connection thread queued behind
                        // this worker wait for the end of its time slice, at a scheduler tick (4 ms at 250 Hz),
                        // whatever the priorities. Yielding here bounds that wait to one render.
#ifdef _WIN32
        ::SwitchToThread();
#else
        ::sched_yield();
#endif
        lock.lock();
    }
}

}  // namespace tilemint::chartd
