// The threads that answer requests, apart from the threads that read and write connections, so that a
// large picture never holds up the reading of other connections, and a quick answer never waits
// behind large pictures.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tilemint::chartd {

class RenderPool {
public:
    // threads (at least 1) workers take quick jobs before slow ones; one more worker takes quick jobs
    // only, so a quick job starts at once even while every other worker renders a slow one.
    explicit RenderPool(unsigned threads);
    RenderPool(const RenderPool&) = delete;
    RenderPool& operator=(const RenderPool&) = delete;
    ~RenderPool();  // Stop()

    // Queues job, which must not throw. After Stop the job is destroyed without being run.
    void Submit(bool quick, std::function<void()> job);

    // Drops the jobs not started, waits for the running ones and joins the workers. Idempotent.
    void Stop() noexcept;

private:
    void Work(bool quickOnly) noexcept;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> quick_;
    std::deque<std::function<void()>> slow_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tilemint::chartd
