#include "base/workerpool.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace base {

namespace {

// The pool whose job the current thread runs, if any.
thread_local const WorkerPool* current_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(int threads) : jobs_(2 * static_cast<size_t>(std::max(threads, 1))) {
  const int n = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::run() {
  current_pool = this;
  while (std::optional<Job> job = jobs_.Get()) {
    (*job)();
    // The job's captures go before the next job is waited for.
    job.reset();
  }
  current_pool = nullptr;
}

bool WorkerPool::Submit(Job job) { return jobs_.Put(std::move(job)); }

bool WorkerPool::TrySubmit(Job job) { return jobs_.PutFor(std::move(job), std::chrono::nanoseconds(0)); }

void WorkerPool::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    jobs_.Close();
    for (std::thread& t : threads_) t.join();
  });
}

bool WorkerPool::OnWorkerThread() const { return current_pool == this; }

}  // namespace base
