#include "base/ticker.h"

#include <utility>

namespace base {

namespace {

// The ticker whose callback the current thread runs, if any.
thread_local const Ticker* current_ticker = nullptr;

}  // namespace

Ticker::Ticker(std::chrono::steady_clock::duration interval, Callback tick)
    : thread_([this, interval, tick = std::move(tick)]() mutable { run(interval, std::move(tick)); }) {}

Ticker::~Ticker() { Stop(); }

void Ticker::run(std::chrono::steady_clock::duration interval, Callback tick) {
  current_ticker = this;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_for(lock, interval, [&] { return stop_; })) break;
    }
    if (!tick()) break;
  }
  // The callback's captures go before Stop() returns.
  tick = nullptr;
  current_ticker = nullptr;
}

void Ticker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  // The callback cannot join its own thread; a later Stop does.
  if (current_ticker == this) return;
  std::lock_guard<std::mutex> lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace base
