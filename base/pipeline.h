// OrderedPipeline: runs jobs ahead on a WorkerPool and hands their results
// out strictly in submission order, with at most `window` jobs submitted and
// not yet taken. For reading a list ahead of its use (the blobs of a file
// being restored, the maps of a repository) and for saving a stream of
// chunks whose results must be recorded in stream order:
//
//   base::OrderedPipeline<Blob> chunks(pool, 16);
//   while (more()) {
//     while (chunks.Full()) record(chunks.Next());
//     if (chunks.Failed()) break;  // no new work after an error
//     chunks.Submit([chunk = read()] { return save(chunk); });
//     while (auto done = chunks.TryNext()) record(std::move(*done));
//   }
//   while (chunks.Pending() > 0) record(chunks.Next());
//
// ForEachOrdered below wraps the common case of a list of known length.
//
// Results: Next() for job k returns job k's own result, whatever happened to
// the jobs before or after it. The first job to return an error (in time)
// sets Failed() and FirstError(), so that the producer stops submitting more
// work; the jobs already submitted still run and their results still come out
// in order.
//
// Progress: Next() never waits for a free pool thread. When the oldest job
// has not started yet (every pool thread is busy, or the pool has fewer
// threads than the window) Next() runs it on the calling thread, and the pool
// skips it later. So a pipeline may be driven from a job of its own pool, and
// no job is ever required to wait for a pool thread; Submit from a job of the
// pool never blocks on the pool's queue either. What a job must not do is
// wait for work that can only run on the pool (e.g. a plain WorkerPool job it
// submitted itself).
//
// Lifetime: the destructor drops jobs that have not started, waits for every
// running job, then drops untaken results. Jobs may therefore refer to the
// caller's stack and to the pipeline itself. A job's captures are destroyed
// before its result is handed over.
//
// Thread safety: Submit, Next, TryNext, Full and Pending are called by one
// thread at a time (the owner). Failed and FirstError may be called from any
// thread, jobs included. Each job runs exactly once, on a pool thread or in
// Next, unless the pipeline is destroyed before it starts.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/workerpool.h"

namespace base {

template <typename T>
class OrderedPipeline {
 public:
  using Job = std::move_only_function<Result<T>()>;

  // `pool` is not owned and must outlive the pipeline. A window of 0 is
  // taken as 1.
  OrderedPipeline(WorkerPool& pool, size_t window)
      : pool_(pool), window_(window == 0 ? 1 : window), shared_(std::make_shared<Shared>()) {}
  ~OrderedPipeline();
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // Queues `job` behind the jobs already submitted. Blocks only while the
  // pool's queue is full (never when called from a job of the pool). A job
  // the pool does not take (its queue is full and this is a job of the pool,
  // or the pool is shut down) runs in Next when its turn comes.
  // REQUIRES: !Full().
  void Submit(Job job);

  // True when `window` jobs are submitted and not yet taken.
  bool Full() const { return slots_.size() >= window_; }
  // Jobs submitted and not yet taken.
  size_t Pending() const { return slots_.size(); }
  size_t window() const { return window_; }

  // The oldest pending job's result, waiting for it (or running it here when
  // it has not started). REQUIRES: Pending() > 0.
  Result<T> Next();

  // The oldest pending job's result if it is done, else nullopt at once.
  std::optional<Result<T>> TryNext();

  // True once a job has returned an error.
  bool Failed() const;
  // The error of the first job that returned one; success while none has.
  Error FirstError() const;

 private:
  enum class Phase { kQueued, kRunning, kDone };
  struct Slot {
    Phase phase = Phase::kQueued;  // protected by Shared::mu
    Job job;                       // protected by Shared::mu, while kQueued
    std::optional<Result<T>> result;  // protected by Shared::mu, set when kDone
  };
  // Owned jointly with the pool's queued wrappers, which may outlive the
  // pipeline: a wrapper finding its slot no longer queued does nothing.
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable done;  // a slot became kDone
    Error first_error;             // protected by mu
  };

  // Hands out the oldest slot's result and drops the slot.
  // REQUIRES: that slot is kDone and `lock` holds shared_->mu (released here).
  Result<T> takeFront(std::unique_lock<std::mutex>& lock);

  // Runs a claimed job; its captures are gone when this returns.
  static Result<T> runClaimed(Job job) {
    Result<T> r = job();
    job = nullptr;
    return r;
  }
  // Stores the result of a claimed job. REQUIRES: shared.mu held.
  static void finishLocked(Shared& shared, Slot& slot, Result<T> r) {
    if (!r.ok() && !shared.first_error) shared.first_error = r.error();
    slot.result.emplace(std::move(r));
    slot.phase = Phase::kDone;
    shared.done.notify_all();
  }

  WorkerPool& pool_;
  const size_t window_;
  const std::shared_ptr<Shared> shared_;
  // Pending jobs, oldest first. The deque itself is touched by the owner
  // only; the slots' fields are protected by shared_->mu.
  std::deque<std::shared_ptr<Slot>> slots_;
};

template <typename T>
void OrderedPipeline<T>::Submit(Job job) {
  assert(!Full());
  auto slot = std::make_shared<Slot>();
  slot->job = std::move(job);
  slots_.push_back(slot);
  WorkerPool::Job wrapper = [shared = shared_, slot = std::move(slot)] {
    Job claimed;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (slot->phase != Phase::kQueued) return;  // run by Next, or dropped
      slot->phase = Phase::kRunning;
      claimed = std::move(slot->job);
    }
    Result<T> r = runClaimed(std::move(claimed));
    std::lock_guard<std::mutex> lock(shared->mu);
    finishLocked(*shared, *slot, std::move(r));
  };
  // A job of the pool must not block on the pool's queue: every thread might
  // be doing the same. A job the pool did not take stays queued for Next.
  if (pool_.OnWorkerThread()) {
    (void)pool_.TrySubmit(std::move(wrapper));
  } else {
    (void)pool_.Submit(std::move(wrapper));
  }
}

template <typename T>
Result<T> OrderedPipeline<T>::Next() {
  assert(!slots_.empty());
  Slot& slot = *slots_.front();
  std::unique_lock<std::mutex> lock(shared_->mu);
  if (slot.phase == Phase::kQueued) {
    slot.phase = Phase::kRunning;
    Job claimed = std::move(slot.job);
    lock.unlock();
    Result<T> r = runClaimed(std::move(claimed));
    lock.lock();
    finishLocked(*shared_, slot, std::move(r));
  } else {
    shared_->done.wait(lock, [&] { return slot.phase == Phase::kDone; });
  }
  return takeFront(lock);
}

template <typename T>
std::optional<Result<T>> OrderedPipeline<T>::TryNext() {
  if (slots_.empty()) return std::nullopt;
  Slot& slot = *slots_.front();
  std::unique_lock<std::mutex> lock(shared_->mu);
  if (slot.phase != Phase::kDone) return std::nullopt;
  return takeFront(lock);
}

template <typename T>
Result<T> OrderedPipeline<T>::takeFront(std::unique_lock<std::mutex>& lock) {
  Slot& slot = *slots_.front();
  Result<T> r = std::move(*slot.result);
  slot.result.reset();
  lock.unlock();
  slots_.pop_front();
  return r;
}

template <typename T>
bool OrderedPipeline<T>::Failed() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return static_cast<bool>(shared_->first_error);
}

template <typename T>
Error OrderedPipeline<T>::FirstError() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->first_error;
}

template <typename T>
OrderedPipeline<T>::~OrderedPipeline() {
  // Jobs not started and untaken results are destroyed here, on the owner's
  // thread and outside the lock (their destructors may call Failed()): a
  // pool wrapper may still hold its slot for a while, but only empty.
  std::vector<Job> dropped;
  std::vector<Result<T>> untaken;
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    for (const std::shared_ptr<Slot>& slot : slots_) {
      if (slot->phase != Phase::kQueued) continue;
      slot->phase = Phase::kDone;
      dropped.push_back(std::move(slot->job));
    }
    shared_->done.wait(lock, [&] {
      for (const std::shared_ptr<Slot>& slot : slots_) {
        if (slot->phase == Phase::kRunning) return false;
      }
      return true;
    });
    for (const std::shared_ptr<Slot>& slot : slots_) {
      if (!slot->result) continue;
      untaken.push_back(std::move(*slot->result));
      slot->result.reset();
    }
  }
  slots_.clear();
}

namespace internal {
template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};
}  // namespace internal

// Processes items 0 .. count-1 with look-ahead: load(i) runs on `pool`, at
// most `window` items ahead of the one in use, and use(i, load(i)'s result)
// runs on the calling thread in index order. A load error is handed to `use`
// like any result: `use` returns an error to stop, or success to go on (a
// load that may fail harmlessly should rather return a value meaning
// "skip"). While a failed load waits for its turn no further loads start.
//
// Returns the first error `use` returns, after waiting for the loads that
// had started (loads not started by then never run), or success once every
// item is used.
//
//   load: Result<T>(size_t i), called concurrently from several threads.
//   use:  Error(size_t i, Result<T>&& loaded).
//
// The pipeline's progress rules hold: this may run in a job of `pool`.
template <typename Load, typename Use>
Error ForEachOrdered(WorkerPool& pool, size_t count, size_t window, Load&& load, Use&& use) {
  using R = std::invoke_result_t<Load&, size_t>;
  using T = typename internal::ResultValue<std::remove_cvref_t<R>>::type;
  static_assert(std::is_invocable_r_v<Error, Use&, size_t, Result<T>&&>,
                "use must be callable as Error(size_t, Result<T>&&)");

  // Failed loads whose result is not taken yet. Declared before the
  // pipeline: its destructor waits for the loads that update it.
  std::atomic<size_t> failed_untaken{0};
  OrderedPipeline<T> pipe(pool, window);

  size_t next_load = 0;
  for (size_t next_use = 0; next_use < count; next_use++) {
    while (next_load < count && !pipe.Full() && failed_untaken.load() == 0) {
      pipe.Submit([&load, &failed_untaken, i = next_load]() -> Result<T> {
        Result<T> r = load(i);
        if (!r.ok()) failed_untaken.fetch_add(1);
        return r;
      });
      next_load++;
    }
    Result<T> r = pipe.Next();
    if (!r.ok()) failed_untaken.fetch_sub(1);
    if (Error err = use(next_use, std::move(r))) return err;
  }
  return Error();
}

}  // namespace base
