// A bounded in-memory store of finished answers, shared by every worker thread, so that a picture asked
// for again (a page that embeds the same address on every view) is not drawn again.
#pragma once

#include "chartd/service/AnswerHead.hpp"
#include "chartd/service/Exchange.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tilemint::chartd {

// Answers by key (MeaningKey of the request). Split into shards, each with its own lock and its own
// least-recently-used order, so that threads asking for different pictures rarely wait for each other.
// Safe to use from any number of threads at once.
class AnswerCache {
public:
    // Holds at most capacityBytes of keys, answers and bookkeeping, counted as the heap blocks they take
    // (each block's malloc size word and rounding included); 0 holds nothing. As it drops old entries
    // for new ones it hands the freed memory back to the kernel (base::ReturnFreedMemory) every eighth
    // of its capacity, so that the process's memory follows what the cache holds as it turns over.
    explicit AnswerCache(std::size_t capacityBytes);
    AnswerCache(const AnswerCache&) = delete;
    AnswerCache& operator=(const AnswerCache&) = delete;
    ~AnswerCache();

    // The answer stored under key, which becomes the most recently used; null when absent. The answer
    // stays valid as long as the pointer is held, even once dropped from the cache; it is never copied.
    std::shared_ptr<const KeptAnswer> Find(std::string_view key);

    // True when an answer is stored under key. Leaves the order as it is.
    bool Contains(std::string_view key) const;

    // Stores a copy of answer under key (replacing any answer there), made into its bytes once
    // (KeptAnswer), dropping the least recently used answers of its shard to make room. An answer larger than a shard's share of the capacity is not
    // stored, and then neither it nor its key is copied.
    void Store(std::string_view key, const HttpAnswer& answer);

    struct Counts {
        std::size_t Entries = 0;
        std::size_t Bytes = 0;
    };
    // Totals over the shards, each shard read under its lock.
    Counts Totals() const;

private:
    struct Shard;
    std::size_t shardCapacity_;
    std::size_t returnEvery_;  // bytes dropped between two hand-backs of freed memory
    std::atomic<std::size_t> freedSinceReturn_{0};
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace tilemint::chartd
