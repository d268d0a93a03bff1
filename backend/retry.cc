/*
 * Calls an attempt again while its error is of the transient kind, with a growing, partly random
 * wait in between. Retry takes time, sleep and chance from the policy's clock, or from one
 * process-wide clock when the policy has none, and sizes each wait by BackoffCeiling. No state
 * passes from one call of Retry to the next.
 */
#include "backend/retry.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "base/strings.h"

namespace backend {

const base::Error ErrTransient = base::Error::New("transient failure");

base::Error TransientError(std::string message) { return base::Error::Kind(ErrTransient, std::move(message)); }

namespace {

class SystemClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  double Random() override {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
};

void reportStderr(const std::string& line) {
  // Buffered output goes out first, so that on a shared terminal the announcement follows what was
  // printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string seconds(std::chrono::milliseconds d) {
  return base::Sprintf("%.1fs", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

RetryClock& SystemRetryClock() {
  static SystemClock clock;
  return clock;
}

std::chrono::milliseconds BackoffCeiling(const RetryPolicy& p, int n) {
  std::chrono::milliseconds d = p.initial;
  // Doubling ends once d reaches the cap, so a large n cannot overflow it. With the defaults, n =
  // 3 gives 2,000 ms; n = 8 reaches 64,000 ms and is cut to 60,000.
  for (int i = 1; i < n && d < p.max_delay; i++) d *= 2;
  return std::min(d, p.max_delay);
}

base::Error Retry(const RetryPolicy& p, std::string_view what, const std::function<base::Error()>& attempt) {
  RetryClock& clock = p.clock ? *p.clock : SystemRetryClock();
  const auto start = clock.Now();
  for (int n = 1;; n++) {
    base::Error err = attempt();
    // The first call counts as an attempt: max_attempts = 1 means no retry.
    if (!err || !IsTransient(err) || n >= p.max_attempts) return err;
    const std::chrono::milliseconds ceiling = BackoffCeiling(p, n);
    const auto half = ceiling / 2;
    // A ceiling of 500 ms and a draw of 0.5 give 250 + 125 = 375 ms.
    const auto wait =
        half + std::chrono::milliseconds(static_cast<int64_t>(clock.Random() * static_cast<double>((ceiling - half).count())));
    if (clock.Now() + wait - start > p.max_total) return err;
    // The cause usually names the request already; it is said once.
    std::string cause = err.text();
    const std::string lead = std::string(what) + ": ";
    if (cause.starts_with(lead)) cause.erase(0, lead.size());
    const std::string line = base::Sprintf("retrying %s in %s (attempt %d of %d failed): %s",
                                           std::string(what).c_str(), seconds(wait).c_str(), n, p.max_attempts,
                                           cause.c_str());
    if (p.report) {
      p.report(line);
    } else {
      reportStderr(line);
    }
    clock.Sleep(wait);
  }
}

}  // namespace backend
