// The threads that render large pictures, apart from the threads that read and write connections, so
// that a large picture never holds up other connections.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tilemint::chartd {

class RenderPool {
public:
    // Starts `threads` workers (at least 1), at a lower CPU priority (niceness 10) than the threads
    // that start them, which run the jobs in the order submitted, each yielding the CPU after a job so
    // that a thread waiting for its core runs before the next job. When the system refuses a thread
    // (the unit's task limit, say) the pool goes on with the workers it has (see Threads); it raises
    // std::system_error only when not even one can be started. A worker that cannot lower its priority
    // renders at the one it has; the first such refusal in the process is said on stderr.
    explicit RenderPool(unsigned threads);

    // The workers started, and why no more could be (empty when all were).
    std::size_t Threads() const noexcept { return workers_.size(); }
    const std::string& Refusal() const noexcept { return refusal_; }

    RenderPool(const RenderPool&) = delete;
    RenderPool& operator=(const RenderPool&) = delete;
    ~RenderPool();  // Stop()

    // Queues job, which must not throw. After Stop the job is destroyed without being run.
    void Submit(std::function<void()> job);

    // Drops the jobs not started, waits for the running ones and joins the workers. Idempotent.
    void Stop() noexcept;

private:
    void Work() noexcept;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::string refusal_;
};

}  // namespace tilemint::chartd
