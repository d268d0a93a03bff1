// LruCache: a bounded map of shared, immutable values, for things that are
// costly to make again and cheap to keep a while (decoded trees, decrypted
// chunks). Each value has a cost (bytes, nodes: the caller's unit); the
// entries' costs add up to at most `budget`, and the least recently used go
// first when room is needed. A value costing more than the whole budget is
// not kept at all.
//
//   base::LruCache<backend::ID, const Tree, backend::IDHash> trees(1 << 16);
//   if (auto t = trees.Get(id)) return t;
//   std::shared_ptr<const Tree> t = load(id);
//   trees.Put(id, t, t->Nodes.size());
//
// Values are handed out as shared pointers: an entry evicted while a caller
// still holds it stays alive for that caller. Two threads that miss the same
// key both make the value; the second Put replaces the first.
//
// Thread safety: every method may be called from any number of threads at
// once; each holds the cache's lock for its duration only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace base {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(size_t budget) : budget_(budget) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value of `key`, now the most recently used; null when absent.
  std::shared_ptr<Value> Get(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Keeps `value` under `key` (replacing what was there) at `cost`, evicting
  // the least recently used entries until the costs fit the budget. A value
  // costing more than the budget is not kept (and what `key` held is
  // dropped).
  void Put(const Key& key, std::shared_ptr<Value> value, size_t cost) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) eraseLocked(it);
    if (cost > budget_) return;
    while (used_ + cost > budget_) eraseLocked(index_.find(order_.back().key));
    order_.push_front(Entry{key, std::move(value), cost});
    index_.emplace(key, order_.begin());
    used_ += cost;
  }

  // The sum of the kept entries' costs.
  size_t Used() const {
    std::lock_guard<std::mutex> lock(mu_);
    return used_;
  }

 private:
  struct Entry {
    Key key;
    std::shared_ptr<Value> value;
    size_t cost;
  };
  using Order = std::list<Entry>;

  // REQUIRES: mu_ held, `it` valid.
  void eraseLocked(typename std::unordered_map<Key, typename Order::iterator, Hash>::iterator it) {
    used_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }

  const size_t budget_;
  mutable std::mutex mu_;
  Order order_;  // most recently used first; protected by mu_
  std::unordered_map<Key, typename Order::iterator, Hash> index_;  // protected by mu_
  size_t used_ = 0;                                                // protected by mu_
};

}  // namespace base
