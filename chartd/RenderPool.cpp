#include "chartd/RenderPool.hpp"

#include <algorithm>
#include <utility>

namespace tilemint::chartd {

RenderPool::RenderPool(unsigned threads) {
    threads = std::max(1u, threads);
    workers_.reserve(threads + 1);
    try {
        workers_.emplace_back([this] { Work(true); });
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(false); });
    } catch (...) {
        Stop();
        throw;
    }
}

RenderPool::~RenderPool() {
    Stop();
}

void RenderPool::Submit(bool quick, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        (quick ? quick_ : slow_).push_back(std::move(job));
    }
    // Wakes every worker when only some may take the job: the quick-only one must not swallow a
    // wake-up meant for a slow job.
    if (quick)
        wake_.notify_one();
    else
        wake_.notify_all();
}

void RenderPool::Stop() noexcept {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(quick_);
        for (auto& job : slow_) dropped.push_back(std::move(job));
        slow_.clear();
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
}

void RenderPool::Work(bool quickOnly) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !quick_.empty() || (!quickOnly && !slow_.empty()); });
        if (stopping_) return;
        auto& queue = !quick_.empty() ? quick_ : slow_;
        std::function<void()> job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next wait
        lock.lock();
    }
}

}  // namespace tilemint::chartd
