// Ticker: calls a callback on a thread of its own every `interval` until it
// is stopped, e.g. to flush written data to disk in the background while a
// backup runs:
//
//   base::Ticker flusher(100ms, [&] { return !fail_on(be.Sync()); });
//   ... work ...
//   flusher.Stop();
//
// The first call comes one interval after the start; each next one an
// interval after the previous call returned (calls never overlap or bunch up
// after a slow one). The callback returns false to stop ticking by itself.
//
// Stop() returns promptly: it never waits out the rest of an interval, only
// for a call that is running at that moment.
//
// Thread safety: Stop may be called from any thread, concurrently, and from
// the callback itself (it then only asks the ticker to stop; the thread is
// joined by a later Stop or the destructor from another thread). The ticker
// must not be destroyed from its own callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

class Ticker {
 public:
  // Returns true to go on ticking.
  using Callback = std::move_only_function<bool()>;

  // Starts ticking at once. An interval of zero or less calls back to back.
  Ticker(std::chrono::steady_clock::duration interval, Callback tick);
  // Stop().
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No call starts after this; waits for a running call and joins the
  // thread. Idempotent.
  void Stop();

 private:
  void run(std::chrono::steady_clock::duration interval, Callback tick);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // protected by mu_
  std::mutex join_mu_;  // serialises joining thread_
  std::thread thread_;
};

}  // namespace base
