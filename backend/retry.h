// Retries of remote requests that failed for a passing reason: a server
// that is overloaded or restarting (HTTP 500, 502, 503, 504, 429), a
// connection reset, refused or timed out. Anything else (a refusal such as
// 400, 403 or 404, a malformed reply) is returned at once.
//
// The wait before retry n (n = 1, 2, ...) is drawn at random from
// [d/2, d] with d = min(initial * 2^(n-1), max_delay): exponential backoff
// with jitter, so that many clients that failed together do not come back
// together. The attempts stop after max_attempts, or when the next wait
// would end later than max_total after the first attempt began; the last
// error is then returned as it is. Each retry is announced once, as one
// line naming the request and the cause, through the policy's reporter
// (standard error by default).
//
// A failure is transient when it is of the kind ErrTransient (made with
// base::Error::Kind): the layer that knows the protocol decides.
//
// Thread safety: RetryPolicy is a value; Retry may run on many threads at
// once with one policy, as long as its clock and reporter are safe for that
// (the defaults are).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace backend {

// The kind of every failure worth another attempt.
extern const base::Error ErrTransient;

// A transient failure with the given text.
base::Error TransientError(std::string message);
inline bool IsTransient(const base::Error& err) { return err.Is(ErrTransient); }

// Time and waiting, replaceable so that tests run without sleeping.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  // A number drawn uniformly from [0, 1).
  virtual double Random() = 0;
};

// The real clock, a real sleep and a per-thread random generator.
RetryClock& SystemRetryClock();

struct RetryPolicy {
  int max_attempts = 10;
  std::chrono::milliseconds initial{500};
  std::chrono::milliseconds max_delay{60'000};
  std::chrono::milliseconds max_total{15 * 60'000};
  RetryClock* clock = nullptr;  // null: SystemRetryClock()
  // Receives each announcement, without a line end; null: one line on
  // standard error.
  std::function<void(const std::string&)> report;
};

// The upper bound d of the wait before retry n (1-based).
std::chrono::milliseconds BackoffCeiling(const RetryPolicy& p, int n);

// Runs attempt until it succeeds, fails for good, or the policy's bounds
// are reached. `what` names the request in the announcements ("PUT
// bucket/data/ab/..."); it must hold no secret.
base::Error Retry(const RetryPolicy& p, std::string_view what, const std::function<base::Error()>& attempt);

}  // namespace backend
