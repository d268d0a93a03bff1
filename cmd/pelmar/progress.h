// Progress display of the backup command: the two text formatters, the one
// output sink through which the command and its display tasks write, and the
// two display tasks (the scan's running count, the save's status line).
//
// Thread safety: Console is shared by all threads; every write is one locked
// call, so lines of different writers never interleave. A display task owns
// its state and runs on a thread of its own; ProgressDisplay starts and joins
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kolvar/archiver.h"

namespace pelmar {

// Byte counts: "%.3f TiB", "%.3f GiB", "%.3f MiB", "%.3f KiB" above each
// power of 1024 (strictly greater), "%dB" otherwise.
std::string format_bytes(uint64_t c);

// "h:mm:ss" when there are hours, "m:ss" otherwise.
std::string format_duration(uint64_t sec);

// An output sink over two streams (normally standard output and standard
// error) with one lock. Every call writes its whole text and flushes.
class Console {
 public:
  Console(FILE* out, FILE* err) : out_(out), err_(err) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Out(std::string_view text);
  void Err(std::string_view text);

  // The process's standard output and standard error.
  static Console& Std();

 private:
  std::mutex mu_;
  FILE* out_;  // written under mu_
  FILE* err_;  // written under mu_
};

// "\r%6d directories, %6d files, %14s" for running totals.
std::string scanLine(const kolvar::Stats& s);

// Scan display task: prints scanLine of every record (no newline) until the
// queue is closed and drained.
void scanDisplay(kolvar::StatsQueue& q, Console& out);

// The save display's state and the text it prints.
//
// The percentage is of the scan's total bytes; with a total of zero there is
// nothing left to do and it reads 100.00%. The time left is the remaining
// bytes over the current rate; once more bytes are saved than the scan
// counted (files that grew) nothing remains and it reads 0:00. Both keep
// their last value while the rate is zero.
class SaveProgress {
 public:
  explicit SaveProgress(uint64_t total) : total_(total) {}

  // A record of increments arrived; the status line for `sec` elapsed.
  std::string Record(const kolvar::Stats& increment, uint64_t sec);
  // The one-second tick; the status line for `sec` elapsed.
  std::string Tick(uint64_t sec);

  const kolvar::Stats& stats() const { return stats_; }
  uint64_t bps() const { return bps_; }
  uint64_t eta() const { return eta_; }

 private:
  std::string line(uint64_t sec) const;

  const uint64_t total_;
  kolvar::Stats stats_;
  uint64_t bps_ = 0;
  uint64_t eta_ = 0;
};

// Save display task: the status line on every record and on every tick
// (`tick` after `start`, then every `tick`), until the queue is closed and
// drained.
void saveDisplay(kolvar::StatsQueue& q, Console& out, uint64_t total, std::chrono::steady_clock::time_point start,
                 std::chrono::steady_clock::duration tick = std::chrono::seconds(1));

// A statistics queue of 20 records with its display task on its own thread.
// Stop (also run by the destructor) closes the queue and joins the thread.
class ProgressDisplay {
 public:
  static constexpr size_t kQueueSize = 20;

  template <typename Task>
  explicit ProgressDisplay(Task task) : q_(std::make_unique<kolvar::StatsQueue>(kQueueSize)) {
    thread_ = std::thread([q = q_.get(), task = std::move(task)]() mutable { task(*q); });
  }
  ~ProgressDisplay() { Stop(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  kolvar::StatsQueue* queue() { return q_.get(); }
  void Stop() {
    q_->Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<kolvar::StatsQueue> q_;
  std::thread thread_;
};

}  // namespace pelmar
