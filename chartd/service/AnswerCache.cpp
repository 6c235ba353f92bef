#include "chartd/service/AnswerCache.hpp"

#include "base/HeapBytes.hpp"
#include "base/MallocPolicy.hpp"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tilemint::chartd {
namespace {

constexpr std::size_t ShardCount = 16;
// Freed memory is handed back to the kernel each time entries of this share of the capacity, and at
// least MinReturnBytes, have been dropped.
constexpr std::size_t ReturnShares = 8;
constexpr std::size_t MinReturnBytes = 1 << 20;

using base::HeapBytesOf;
using base::HeapChunkBytes;

// Below what an entry for key and answer can take: refuses one too large before anything is copied.
std::size_t LeastBytes(std::string_view key, const HttpAnswer& answer) {
    std::size_t bytes = key.size() + answer.ContentType.size() + answer.Body.size();
    for (const auto& [name, value] : answer.Headers) bytes += name.size() + value.size();
    return bytes;
}

}  // namespace

struct AnswerCache::Shard {
    struct Entry {
        std::string Key;
        std::shared_ptr<const KeptAnswer> Answer;
        std::size_t Bytes;
    };
    using Position = std::list<Entry>::iterator;
    using KeyIndex = std::unordered_map<std::string_view, Position>;  // views into Order's keys

    // The blocks of one entry beside its own strings: the list node, the index's node and its share of
    // the buckets (at most two a node, as the index grows by doubling), and the answer's shared block.
    static constexpr std::size_t NodeBytes =
        HeapChunkBytes(2 * sizeof(void*) + sizeof(Entry)) +
        HeapChunkBytes(sizeof(void*) + sizeof(KeyIndex::value_type) + sizeof(std::size_t)) + 2 * sizeof(void*) +
        HeapChunkBytes(2 * sizeof(void*) + sizeof(KeptAnswer));

    mutable std::mutex Mutex;
    std::list<Entry> Order;  // most recently used first
    KeyIndex Index;
    std::size_t Bytes = 0;

    // Moves entry to dropped, to be freed once the lock is let go.
    void Drop(Position entry, std::list<Entry>& dropped) {
        Bytes -= entry->Bytes;
        Index.erase(entry->Key);
        dropped.splice(dropped.end(), Order, entry);
    }
};

AnswerCache::AnswerCache(std::size_t capacityBytes)
        : shardCapacity_(capacityBytes / ShardCount),
          returnEvery_(std::max(capacityBytes / ReturnShares, MinReturnBytes)),
          shards_(std::make_unique<Shard[]>(ShardCount)) {}

AnswerCache::~AnswerCache() = default;

std::shared_ptr<const KeptAnswer> AnswerCache::Find(std::string_view key) {
    if (shardCapacity_ == 0) return nullptr;
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % ShardCount];
    std::lock_guard lock(shard.Mutex);
    const auto found = shard.Index.find(key);
    if (found == shard.Index.end()) return nullptr;
    shard.Order.splice(shard.Order.begin(), shard.Order, found->second);
    return found->second->Answer;
}

bool AnswerCache::Contains(std::string_view key) const {
    if (shardCapacity_ == 0) return false;
    const Shard& shard = shards_[std::hash<std::string_view>{}(key) % ShardCount];
    std::lock_guard lock(shard.Mutex);
    return shard.Index.contains(key);
}

void AnswerCache::Store(std::string_view key, const HttpAnswer& answer) {
    if (LeastBytes(key, answer) > shardCapacity_) return;
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % ShardCount];
    // The entry is built before the lock is taken, so that the lock covers only list and index updates;
    // it is charged for the blocks its copies really took.
    std::list<Shard::Entry> node;
    node.push_back({std::string(key), std::make_shared<const KeptAnswer>(answer), 0});
    Shard::Entry& entry = node.front();
    entry.Bytes = Shard::NodeBytes + HeapBytesOf(entry.Key) + entry.Answer->HeapBytes();
    if (entry.Bytes > shardCapacity_) return;
    std::list<Shard::Entry> dropped;
    {
        std::lock_guard lock(shard.Mutex);
        if (const auto old = shard.Index.find(entry.Key); old != shard.Index.end()) shard.Drop(old->second, dropped);
        while (shard.Bytes + entry.Bytes > shardCapacity_) shard.Drop(std::prev(shard.Order.end()), dropped);
        shard.Order.splice(shard.Order.begin(), node);
        try {
            shard.Index.emplace(shard.Order.front().Key, shard.Order.begin());
        } catch (...) {
            shard.Order.pop_front();
            throw;
        }
        shard.Bytes += shard.Order.front().Bytes;
    }
    std::size_t freed = 0;
    for (const Shard::Entry& gone : dropped) freed += gone.Bytes;
    dropped.clear();
    if (freed == 0) return;
    std::size_t before = freedSinceReturn_.fetch_add(freed) + freed;
    if (before >= returnEvery_ && freedSinceReturn_.compare_exchange_strong(before, 0)) base::ReturnFreedMemory();
}

AnswerCache::Counts AnswerCache::Totals() const {
    Counts counts;
    for (std::size_t i = 0; i < ShardCount; ++i) {
        const Shard& shard = shards_[i];
        // One shard is locked at a time, so the sums may mix moments while other threads store.
        std::lock_guard lock(shard.Mutex);
        counts.Entries += shard.Order.size();
        counts.Bytes += shard.Bytes;
    }
    return counts;
}

}  // namespace tilemint::chartd
