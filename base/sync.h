// Named concurrency building blocks. Business code uses these instead of raw
// condition variables: a bounded blocking queue with close and timed put, a
// token limit, a wait group, a thread-safe free list and a flight group (one
// call per key at a time, its result shared).
//
// All types are safe for concurrent use by any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

// A FIFO queue holding at most `capacity` items. Put blocks while full, Get
// blocks while empty. Close() is idempotent; after it Put drops nothing that
// is already queued, new puts fail, and Get drains the rest then returns
// nullopt.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full. Returns false when the queue is closed.
  bool Put(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits at most `timeout` for room. Returns false when it timed out or the
  // queue is closed; the item is then not queued.
  template <typename Rep, typename Period>
  bool PutFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_full_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty and open. nullopt once closed and drained.
  std::optional<T> Get() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Like Get but gives up after `timeout`; *timed_out tells the two nullopt
  // cases apart.
  template <typename Rep, typename Period>
  std::optional<T> GetFor(std::chrono::duration<Rep, Period> timeout, bool* timed_out) {
    std::unique_lock<std::mutex> lock(mu_);
    *timed_out = !not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    if (*timed_out) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // protected by mu_
  bool closed_ = false;  // protected by mu_
};

// At most `count` holders at a time. Acquire blocks while all tokens are out.
class TokenLimit {
 public:
  explicit TokenLimit(int count) : free_(count) {}
  TokenLimit(const TokenLimit&) = delete;
  TokenLimit& operator=(const TokenLimit&) = delete;

  void Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    free_--;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    free_++;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // protected by mu_
};

// Holds a token of a TokenLimit for its lifetime.
class TokenHold {
 public:
  explicit TokenHold(TokenLimit* limit) : limit_(limit) { limit_->Acquire(); }
  ~TokenHold() {
    if (limit_) limit_->Release();
  }
  TokenHold(TokenHold&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
  TokenHold(const TokenHold&) = delete;
  TokenHold& operator=(const TokenHold&) = delete;
  TokenHold& operator=(TokenHold&&) = delete;

 private:
  TokenLimit* limit_;
};

// Counts outstanding work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // protected by mu_
};

// Waits for a group when leaving a scope, whichever way.
class WaitOnExit {
 public:
  explicit WaitOnExit(WaitGroup& wg) : wg_(wg) {}
  ~WaitOnExit() { wg_.Wait(); }
  WaitOnExit(const WaitOnExit&) = delete;
  WaitOnExit& operator=(const WaitOnExit&) = delete;

 private:
  WaitGroup& wg_;
};

// A thread-safe free list of owned objects. Get hands out a pooled object or
// makes one with the factory; Put takes it back. Keeps at most `max_idle`
// objects; the rest are destroyed.
template <typename T>
class FreeList {
 public:
  FreeList(std::function<std::unique_ptr<T>()> factory, size_t max_idle)
      : factory_(std::move(factory)), max_idle_(max_idle) {}

  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> item = std::move(idle_.back());
        idle_.pop_back();
        return item;
      }
    }
    return factory_();
  }

  void Put(std::unique_ptr<T> item) {
    if (!item) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(item));
  }

 private:
  std::function<std::unique_ptr<T>()> factory_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;  // protected by mu_
};

// One call per key at a time. Do(key, fn) runs fn, unless a call for an
// equal key is under way on another thread: then it waits for that call and
// returns a copy of its result instead. Once a call has returned, the next
// Do for its key runs fn again (the caller keeps whatever makes that one
// cheap, such as a record of what the first call did, and looks there
// first). fn runs without the group's lock held; it must not call Do for the
// same key. Should fn throw, its waiters run fn themselves.
template <typename K, typename V, typename Hash = std::hash<K>>
class FlightGroup {
 public:
  FlightGroup() = default;
  FlightGroup(const FlightGroup&) = delete;
  FlightGroup& operator=(const FlightGroup&) = delete;

  template <typename F>
  V Do(const K& key, F&& fn) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      auto it = calls_.find(key);
      if (it == calls_.end()) break;
      std::shared_ptr<Call> call = it->second;
      call->finished.wait(lock, [&] { return call->done; });
      if (call->value) return *call->value;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();
    // Whichever way fn ends, the call is over for its waiters.
    struct Finish {
      FlightGroup* group;
      const K& key;
      Call* call;
      ~Finish() {
        std::lock_guard<std::mutex> l(group->mu_);
        group->calls_.erase(key);
        call->done = true;
        call->finished.notify_all();
      }
    };
    Finish finish{this, key, call.get()};
    V value = fn();
    {
      std::lock_guard<std::mutex> l(mu_);
      call->value.emplace(value);
    }
    return value;
  }

  // Calls under way (for tests).
  size_t Pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

 private:
  struct Call {
    std::condition_variable finished;
    bool done = false;       // protected by mu_
    std::optional<V> value;  // protected by mu_; unset when fn threw
  };

  mutable std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash> calls_;  // protected by mu_
};

}  // namespace base
