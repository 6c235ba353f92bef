/*
 * Keeps copies of answers in 16 shards, where the hash of the key picks the shard. In a shard, a
 * list holds the entries in order of use and an index of views into that list finds them, so both
 * must change together under the shard's lock. Find moves an entry to the front; Store drops
 * entries from the back.
 */
#include "chartd/service/AnswerCache.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tilemint::chartd {
namespace {

constexpr std::size_t ShardCount = 16;

// What an entry costs beyond its strings: the list node, the index's node and bucket, the shared answer.
constexpr std::size_t EntryOverhead = 192;

std::size_t Cost(std::string_view key, const HttpAnswer& answer) {
    std::size_t bytes = EntryOverhead + key.size() + answer.ContentType.size() + answer.Body.size();
    for (const auto& [name, value] : answer.Headers) bytes += 64 + name.size() + value.size();
    return bytes;
}

}  // namespace

struct AnswerCache::Shard {
    struct Entry {
        std::string Key;
        std::shared_ptr<const HttpAnswer> Answer;
        std::size_t Bytes;
    };
    mutable std::mutex Mutex;
    std::list<Entry> Order;                                                  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> Index;  // views into Order's keys
    std::size_t Bytes = 0;

    void Erase(std::list<Entry>::iterator entry) {
        // The list node goes last, because the size and the key that the index is searched with
        // live in it.
        Bytes -= entry->Bytes;
        Index.erase(entry->Key);
        Order.erase(entry);
    }
};

// The division rounds down, so a capacity below 16 bytes stores nothing.
AnswerCache::AnswerCache(std::size_t capacityBytes)
        : shardCapacity_(capacityBytes / ShardCount), shards_(std::make_unique<Shard[]>(ShardCount)) {}

AnswerCache::~AnswerCache() = default;

std::shared_ptr<const HttpAnswer> AnswerCache::Find(std::string_view key) {
    if (shardCapacity_ == 0) return nullptr;
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % ShardCount];
    std::lock_guard lock(shard.Mutex);
    const auto found = shard.Index.find(key);
    if (found == shard.Index.end()) return nullptr;
    // splice relinks the node without moving its contents, so the iterator and the key view in the
    // index stay valid.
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
    const std::size_t bytes = Cost(key, answer);
    // This also covers a capacity of 0, as a cost is at least 192. It guarantees that the dropping
    // loop below ends: an emptied shard has room for the entry.
    if (bytes > shardCapacity_) return;
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % ShardCount];
    // The entry is built before the lock is taken, so that the lock covers only list and index updates.
    std::list<Shard::Entry> node;
    node.push_back({std::string(key), std::make_shared<const HttpAnswer>(answer), bytes});
    std::lock_guard lock(shard.Mutex);
    // The old entry goes first, so its bytes do not push out others. With a capacity of 1000, 900
    // in use and 300 to add, entries are then dropped until at most 700 remain.
    if (const auto old = shard.Index.find(node.front().Key); old != shard.Index.end()) shard.Erase(old->second);
    while (shard.Bytes + bytes > shardCapacity_) shard.Erase(std::prev(shard.Order.end()));
    shard.Order.splice(shard.Order.begin(), node);
    try {
        // The index must view the key in the list node, not the caller's, which may be gone later.
        shard.Index.emplace(shard.Order.front().Key, shard.Order.begin());
    } catch (...) {
        // Takes the entry out again, so that the list holds nothing the index lacks; Bytes has not
        // been raised yet.
        shard.Order.pop_front();
        throw;
    }
    shard.Bytes += bytes;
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
