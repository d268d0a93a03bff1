// WorkerPool: a fixed set of threads that run submitted jobs, started in
// order of submission (with several threads they may finish in any order).
//
//   base::WorkerPool pool(4);
//   pool.Submit([&] { work(); });
//   ...
//   pool.Shutdown();  // or the destructor: queued jobs still run, then join
//
// The pool bounds nothing but its own job queue (twice as many jobs as
// threads): callers that need to limit outstanding work do so themselves,
// with a TokenLimit or an OrderedPipeline (base/pipeline.h). Submit blocks
// only while that queue is full.
//
// Jobs must not throw, and a job must never wait for another job of the same
// pool: that job may be queued behind it with every thread busy waiting. For
// the same reason a job that submits to its own pool should use TrySubmit, or
// an OrderedPipeline, which never needs a free pool thread to make progress.
//
// Thread safety: Submit, TrySubmit, Shutdown and OnWorkerThread may be called
// from any thread, concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `threads` threads (at least one) at once.
  explicit WorkerPool(int threads);
  // Shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`, blocking while the queue is full. Returns false, and
  // destroys the job without running it, once the pool is shut down.
  bool Submit(Job job);

  // Like Submit but never blocks: returns false, and destroys the job without
  // running it, when the queue is full or the pool is shut down.
  bool TrySubmit(Job job);

  // Refuses new jobs, lets every queued job run, and joins all threads.
  // Idempotent; a concurrent second caller returns once the threads are
  // joined. REQUIRES: not called from a job of this pool.
  void Shutdown();

  // True when the calling thread is one of this pool's threads, i.e. the
  // caller is a job of this pool.
  bool OnWorkerThread() const;

  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  void run();

  BoundedQueue<Job> jobs_;
  std::vector<std::thread> threads_;  // fixed after the constructor
  std::once_flag shutdown_once_;
};

}  // namespace base
