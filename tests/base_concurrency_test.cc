// Label: concurrent
//
// Tests of the worker pool, the ordered pipeline, the flight group and the
// ticker. Waits for
// asynchronous effects are polled with generous deadlines; a wait for
// something that must not happen is a short sleep (a wrong implementation
// fails it, a right one never does).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/pipeline.h"
#include "base/sync.h"
#include "base/ticker.h"
#include "base/workerpool.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, Clock::duration timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits for work that would hang forever on a deadlock. A deadlocked test
// cannot be unwound (its threads would block the destructors), so it ends
// the whole binary with a message instead of hanging until the runner's
// timeout.
void FinishesOrDie(std::future<void>& done, const char* what) {
  if (done.wait_for(60s) == std::future_status::ready) return;
  std::fprintf(stderr, "deadlock: %s did not finish within 60 s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() const { opened_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Records a maximum seen from several threads.
void RaiseTo(std::atomic<int>& max, int v) {
  int cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

// Per-job sleeps of 0 .. 300 us, the same for every run.
std::vector<std::chrono::microseconds> RandomDurations(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> us(0, 300);
  std::vector<std::chrono::microseconds> d;
  for (size_t i = 0; i < n; i++) d.emplace_back(us(rng));
  return d;
}

// --- WorkerPool ---

TEST(WorkerPool, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
  WorkerPool pool(2);
  Gate gate;
  std::atomic<int> ran{0};
  // Both threads held, the queue (2 x threads) filled behind them.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Wait();
      ran++;
    }));
  }
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(pool.Submit([&] { ran++; }));
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.Open();
  });
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 6) << "Shutdown returned before the queued jobs ran";
  opener.join();

  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> alive = probe;
  EXPECT_FALSE(pool.Submit([&ran, probe] { ran++; }));
  probe.reset();
  EXPECT_FALSE(pool.TrySubmit([&] { ran++; }));
  EXPECT_TRUE(alive.expired()) << "a refused job was kept";
  pool.Shutdown();  // idempotent
  EXPECT_EQ(ran.load(), 6);
}

TEST(WorkerPool, DestructorJoinsWithQueuedWork) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 200; i++) {
      pool.Submit([&] {
        std::this_thread::sleep_for(50us);
        ran++;
      });
    }
  }
  EXPECT_EQ(ran.load(), 200);
}

TEST(WorkerPool, ConcurrentShutdownCallersBothWaitForTheJobs) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<bool> done{false};
  pool.Submit([&] {
    gate.Wait();
    std::this_thread::sleep_for(10ms);
    done = true;
  });
  std::atomic<int> returned_early{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; i++) {
    callers.emplace_back([&] {
      pool.Shutdown();
      if (!done) returned_early++;
    });
  }
  std::this_thread::sleep_for(10ms);
  gate.Open();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(returned_early.load(), 0);
}

TEST(WorkerPool, StartsJobsInSubmissionOrder) {
  std::vector<int> order;  // written by the pool's one thread only
  {
    WorkerPool pool(1);
    for (int i = 0; i < 100; i++) pool.Submit([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(WorkerPool, RunsItsThreadsConcurrently) {
  constexpr int kThreads = 4;
  WorkerPool pool(kThreads);
  EXPECT_EQ(pool.threads(), kThreads);
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  for (int i = 0; i < kThreads; i++) {
    pool.Submit([&] {
      arrived++;
      if (WaitUntil([&] { return arrived.load() == kThreads; })) met++;
    });
  }
  pool.Shutdown();
  EXPECT_EQ(met.load(), kThreads) << "fewer than " << kThreads << " jobs ran at once";
}

TEST(WorkerPool, ZeroThreadsMeansOne) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.threads(), 1);
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  pool.Shutdown();
  EXPECT_TRUE(ran);
}

TEST(WorkerPool, SubmitBlocksOnlyWhileTheQueueIsFull) {
  WorkerPool pool(1);  // queue of 2
  Gate gate;
  std::atomic<bool> holding{false};
  std::atomic<int> ran{0};
  pool.Submit([&] {
    holding = true;
    gate.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  EXPECT_TRUE(pool.TrySubmit([&] { ran++; }));
  EXPECT_TRUE(pool.TrySubmit([&] { ran++; }));
  EXPECT_FALSE(pool.TrySubmit([&] { ran++; })) << "queue of 2 took a third job";

  std::atomic<bool> submitted{false};
  std::thread blocked([&] {
    pool.Submit([&] { ran++; });
    submitted = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(submitted) << "Submit into a full queue returned at once";
  gate.Open();
  blocked.join();
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerPool, OnWorkerThreadTellsItsOwnJobs) {
  WorkerPool pool(2);
  WorkerPool other(1);
  EXPECT_FALSE(pool.OnWorkerThread());
  std::atomic<int> own{0};
  std::atomic<int> foreign{0};
  for (int i = 0; i < 4; i++) {
    pool.Submit([&] { own += pool.OnWorkerThread() ? 1 : 0; });
    other.Submit([&] { foreign += pool.OnWorkerThread() ? 1 : 0; });
  }
  pool.Shutdown();
  other.Shutdown();
  EXPECT_EQ(own.load(), 4);
  EXPECT_EQ(foreign.load(), 0);
}

// --- OrderedPipeline ---

struct PipelineCase {
  int threads;
  size_t window;
};

class OrderedPipelineOrder : public ::testing::TestWithParam<PipelineCase> {};

// Results come out in submission order whatever the jobs' durations, and no
// more than `window` jobs are ever started and not yet taken.
TEST_P(OrderedPipelineOrder, InOrderWithinTheWindow) {
  const PipelineCase c = GetParam();
  constexpr size_t kJobs = 300;
  const auto durations = RandomDurations(kJobs, 7);
  WorkerPool pool(c.threads);
  OrderedPipeline<size_t> pipe(pool, c.window);
  std::atomic<int> live{0};  // started and not yet taken
  std::atomic<int> max_live{0};

  std::vector<size_t> got;
  auto take = [&](Result<size_t> r) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    got.push_back(*r);
    live--;
  };
  for (size_t i = 0; i < kJobs; i++) {
    if (pipe.Full()) take(pipe.Next());
    ASSERT_FALSE(pipe.Full());
    pipe.Submit([&, i]() -> Result<size_t> {
      RaiseTo(max_live, ++live);
      std::this_thread::sleep_for(durations[i]);
      return i;
    });
    EXPECT_LE(pipe.Pending(), c.window);
    // Whatever is done already is taken without waiting.
    while (std::optional<Result<size_t>> r = pipe.TryNext()) take(std::move(*r));
  }
  while (pipe.Pending() > 0) take(pipe.Next());

  ASSERT_EQ(got.size(), kJobs);
  for (size_t i = 0; i < kJobs; i++) ASSERT_EQ(got[i], i) << "out of order at " << i;
  EXPECT_LE(max_live.load(), static_cast<int>(c.window));
  if (c.threads > 1 && c.window > 1) {
    EXPECT_GT(max_live.load(), 1) << "never loaded ahead";
  }
  EXPECT_FALSE(pipe.Failed());
  EXPECT_FALSE(pipe.FirstError());
}

INSTANTIATE_TEST_SUITE_P(Shapes, OrderedPipelineOrder,
                         ::testing::Values(PipelineCase{1, 1}, PipelineCase{1, 8}, PipelineCase{2, 5},
                                           PipelineCase{4, 4}, PipelineCase{8, 3}, PipelineCase{4, 16}),
                         [](const ::testing::TestParamInfo<PipelineCase>& p) {
                           return std::to_string(p.param.threads) + "threads_window" +
                                  std::to_string(p.param.window);
                         });

TEST(OrderedPipeline, ProducerStopsAtTheFirstErrorAndEachResultIsItsOwn) {
  constexpr size_t kWindow = 4;
  constexpr size_t kFailing = 10;
  const Error failure = Error::New("job 10 failed");
  WorkerPool pool(4);
  OrderedPipeline<size_t> pipe(pool, kWindow);
  const auto durations = RandomDurations(100, 3);

  std::vector<Result<size_t>> got;
  size_t submitted = 0;
  while (!pipe.Failed() && submitted < 100) {
    if (pipe.Full()) {
      got.push_back(pipe.Next());
      continue;  // the result taken may have been the failure
    }
    size_t i = submitted++;
    pipe.Submit([&, i]() -> Result<size_t> {
      std::this_thread::sleep_for(durations[i]);
      if (i == kFailing) return failure;
      return i;
    });
  }
  while (pipe.Pending() > 0) got.push_back(pipe.Next());

  // Stopped no later than when the failed result was taken.
  EXPECT_LE(submitted, kFailing + kWindow);
  ASSERT_EQ(got.size(), submitted);
  for (size_t i = 0; i < got.size(); i++) {
    if (i == kFailing) {
      EXPECT_EQ(got[i].error(), failure);
    } else {
      ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().text();
      EXPECT_EQ(*got[i], i);
    }
  }
  EXPECT_TRUE(pipe.Failed());
  EXPECT_EQ(pipe.FirstError(), failure);
}

// The first error in time wins, not the first in order; an earlier job's own
// later error still comes out as its result.
TEST(OrderedPipeline, FirstErrorInTimeWins) {
  const Error early_in_order = Error::New("job 1");
  const Error early_in_time = Error::New("job 4");
  WorkerPool pool(3);
  OrderedPipeline<int> pipe(pool, 6);
  for (int i = 0; i < 6; i++) {
    pipe.Submit([&, i]() -> Result<int> {
      if (i == 4) return early_in_time;
      if (i == 1) {
        // Jobs may ask the pipeline too.
        EXPECT_TRUE(WaitUntil([&] { return pipe.Failed(); }));
        return early_in_order;
      }
      return i;
    });
  }
  std::vector<Result<int>> got;
  while (pipe.Pending() > 0) got.push_back(pipe.Next());
  EXPECT_EQ(pipe.FirstError(), early_in_time);
  EXPECT_EQ(got[1].error(), early_in_order);
  EXPECT_EQ(got[4].error(), early_in_time);
  for (int i : {0, 2, 3, 5}) EXPECT_EQ(*got[static_cast<size_t>(i)], i);
}

// Jobs write to the caller's stack: the destructor must not return while one
// runs (ASan reports the write after the scope; the counters catch it too),
// and the results left untaken go with the pipeline.
TEST(OrderedPipeline, DestructorWaitsForRunningJobsAndDropsUntakenResults) {
  constexpr size_t kJobs = 8;
  WorkerPool pool(4);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::vector<std::weak_ptr<int>> results(kJobs);  // each written by its job
  {
    std::vector<int> stack_state(kJobs, 0);
    OrderedPipeline<std::shared_ptr<int>> pipe(pool, kJobs);
    for (size_t i = 0; i < kJobs; i++) {
      pipe.Submit([&, i]() -> Result<std::shared_ptr<int>> {
        started++;
        std::this_thread::sleep_for(20ms);
        stack_state[i] = 1;
        auto r = std::make_shared<int>(static_cast<int>(i));
        results[i] = r;
        finished++;
        return r;
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return finished.load() >= 2; }));
  }
  EXPECT_EQ(started.load(), finished.load()) << "a job still ran after the destructor";
  for (size_t i = 0; i < kJobs; i++) EXPECT_TRUE(results[i].expired()) << "result " << i << " was kept";
  const int after = started.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(started.load(), after) << "a job started after the destructor";
}

TEST(OrderedPipeline, DestructorDropsJobsNotStartedWithTheirCaptures) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<int> started{0};
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> capture_alive = capture;
  std::weak_ptr<int> untaken_result;
  std::thread opener;
  {
    OrderedPipeline<std::shared_ptr<int>> pipe(pool, 3);
    pipe.Submit([&]() -> Result<std::shared_ptr<int>> {
      started++;
      gate.Wait();
      auto r = std::make_shared<int>(1);
      untaken_result = r;
      return r;
    });
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
    for (int i = 0; i < 2; i++) {
      pipe.Submit([&started, c = capture]() -> Result<std::shared_ptr<int>> {
        started++;
        return c;
      });
    }
    capture.reset();
    opener = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      gate.Open();
    });
  }
  opener.join();
  pool.Shutdown();
  EXPECT_EQ(started.load(), 1) << "a job queued at destruction ran";
  EXPECT_TRUE(capture_alive.expired()) << "a dropped job's captures were kept";
  EXPECT_TRUE(untaken_result.expired()) << "an untaken result was kept";
}

// With every pool thread held elsewhere, Next runs the oldest job itself
// instead of waiting for a thread.
TEST(OrderedPipeline, NextRunsTheOldestJobWhenNoThreadIsFree) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<bool> holding{false};
  pool.Submit([&] {
    holding = true;
    gate.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

  std::future<void> consumed = std::async(std::launch::async, [&] {
    OrderedPipeline<std::thread::id> pipe(pool, 2);
    for (int i = 0; i < 2; i++) pipe.Submit([]() -> Result<std::thread::id> { return std::this_thread::get_id(); });
    EXPECT_FALSE(pipe.TryNext().has_value()) << "a job ran with no thread free";
    for (int i = 0; i < 2; i++) {
      Result<std::thread::id> r = pipe.Next();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, std::this_thread::get_id());
    }
  });
  FinishesOrDie(consumed, "Next with every pool thread held");
  gate.Open();
  pool.Shutdown();

  // A pool that is shut down takes no jobs; Next still runs them.
  OrderedPipeline<int> late(pool, 2);
  late.Submit([]() -> Result<int> { return 5; });
  Result<int> r = late.Next();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
}

TEST(OrderedPipeline, TryNextNeverWaits) {
  WorkerPool pool(2);
  OrderedPipeline<int> pipe(pool, 2);
  EXPECT_FALSE(pipe.TryNext().has_value());
  Gate gate;
  std::atomic<bool> running{false};
  pipe.Submit([&]() -> Result<int> {
    running = true;
    gate.Wait();
    return 1;
  });
  pipe.Submit([]() -> Result<int> { return 2; });
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  // The second job is done but the first is not: nothing comes out.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pipe.TryNext().has_value());
  EXPECT_EQ(pipe.Pending(), 2u);
  gate.Open();
  std::vector<int> got;
  ASSERT_TRUE(WaitUntil([&] {
    while (std::optional<Result<int>> r = pipe.TryNext()) got.push_back(**r);
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A pipeline driven from jobs of its own pool, with every thread doing so:
// no job can wait for a free thread, so this finishes only if Next and
// Submit never need one.
TEST(OrderedPipeline, DrivenFromJobsOfItsOwnPool) {
  constexpr int kThreads = 2;
  WorkerPool pool(kThreads);
  std::atomic<int> in_order{0};
  std::vector<std::future<void>> done;
  for (int d = 0; d < kThreads; d++) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    pool.Submit([&, finished] {
      std::vector<size_t> used;
      Error err = ForEachOrdered(
          pool, 40, 8, [](size_t i) -> Result<size_t> { return i; },
          [&](size_t, Result<size_t>&& r) -> Error {
            used.push_back(*r);
            return Error();
          });
      EXPECT_FALSE(err);
      bool ok = used.size() == 40;
      for (size_t i = 0; ok && i < used.size(); i++) ok = used[i] == i;
      if (ok) in_order++;
      finished->set_value();
    });
  }
  for (std::future<void>& f : done) FinishesOrDie(f, "pipelines on their own pool");
  pool.Shutdown();
  EXPECT_EQ(in_order.load(), kThreads);
}

// --- ForEachOrdered ---

struct ForEachCase {
  int threads;
  size_t window;
  size_t count;
};

class ForEachOrderedShapes : public ::testing::TestWithParam<ForEachCase> {};

TEST_P(ForEachOrderedShapes, UsesEveryItemOnceInOrderOnTheCallingThread) {
  const ForEachCase c = GetParam();
  const auto durations = RandomDurations(c.count, 11);
  WorkerPool pool(c.threads);
  std::vector<std::atomic<int>> loads(c.count);
  std::atomic<int> live{0};
  std::atomic<int> max_live{0};
  std::vector<size_t> used;
  const auto caller = std::this_thread::get_id();
  bool all_on_caller = true;

  Error err = ForEachOrdered(
      pool, c.count, c.window,
      [&](size_t i) -> Result<std::string> {
        RaiseTo(max_live, ++live);
        loads[i]++;
        std::this_thread::sleep_for(durations[i]);
        return std::to_string(i);
      },
      [&](size_t i, Result<std::string>&& r) -> Error {
        live--;
        if (std::this_thread::get_id() != caller) all_on_caller = false;
        EXPECT_EQ(*r, std::to_string(i));
        used.push_back(i);
        return Error();
      });

  EXPECT_FALSE(err) << err.text();
  ASSERT_EQ(used.size(), c.count);
  for (size_t i = 0; i < c.count; i++) {
    EXPECT_EQ(used[i], i);
    EXPECT_EQ(loads[i].load(), 1) << "item " << i;
  }
  EXPECT_TRUE(all_on_caller);
  EXPECT_LE(max_live.load(), static_cast<int>(std::max<size_t>(c.window, 1)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForEachOrderedShapes,
                         ::testing::Values(ForEachCase{4, 4, 0}, ForEachCase{4, 4, 1}, ForEachCase{1, 1, 50},
                                           ForEachCase{2, 8, 100}, ForEachCase{8, 3, 100},
                                           ForEachCase{3, 0, 20}),
                         [](const ::testing::TestParamInfo<ForEachCase>& p) {
                           return std::to_string(p.param.threads) + "threads_window" +
                                  std::to_string(p.param.window) + "_count" +
                                  std::to_string(p.param.count);
                         });

TEST(ForEachOrdered, StopsAtTheFirstUseErrorAfterWaitingForStartedLoads) {
  constexpr size_t kWindow = 4;
  const Error stop = Error::New("cannot write item 7");
  WorkerPool pool(4);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<size_t> highest{0};
  std::vector<size_t> used;

  Error err = ForEachOrdered(
      pool, 1000, kWindow,
      [&](size_t i) -> Result<size_t> {
        started++;
        size_t h = highest.load();
        while (i > h && !highest.compare_exchange_weak(h, i)) {
        }
        std::this_thread::sleep_for(200us);
        finished++;
        return i;
      },
      [&](size_t i, Result<size_t>&&) -> Error {
        used.push_back(i);
        return i == 7 ? stop : Error();
      });

  EXPECT_EQ(err, stop);
  EXPECT_EQ(used, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(started.load(), finished.load()) << "returned while a load ran";
  EXPECT_LT(highest.load(), 7 + kWindow) << "loaded beyond the window";
  const int after = started.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), after) << "a load started after the return";
}

// Runs every job queued on `pool` before this call: with one thread, FIFO
// means they are done when this returns. REQUIRES: not a job of `pool`.
void Drain(WorkerPool& pool) {
  std::promise<void> ran;
  std::future<void> f = ran.get_future();
  pool.Submit([&ran] { ran.set_value(); });
  f.wait();
}

// A load error reaches `use` at its own index. While it waits for its turn
// no more loads start; once `use` has taken it and chose to go on, loading
// goes on as before. The single pool thread is held until load 0, run by
// the caller, has made sure that load 1 failed, so that the order of events
// is fixed.
TEST(ForEachOrdered, LoadErrorsWaitForTheirTurnAndUseDecides) {
  constexpr size_t kCount = 20;
  const Error unreadable = Error::New("item 1 unreadable");
  WorkerPool pool(1);
  Gate hold;
  std::atomic<bool> holding{false};
  pool.Submit([&] {
    holding = true;
    hold.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

  std::atomic<int> started{0};
  int started_at_use1 = -1;
  std::vector<std::string> seen;
  Error err = ForEachOrdered(
      pool, kCount, 2,
      [&](size_t i) -> Result<int> {
        started++;
        if (i == 0) {
          hold.Open();
          Drain(pool);  // load 1 ran and failed
        }
        if (i == 1) return unreadable;
        return static_cast<int>(i);
      },
      [&](size_t i, Result<int>&& r) -> Error {
        if (i == 1) {
          Drain(pool);  // a load submitted by now has run
          started_at_use1 = started.load();
        }
        if (!r.ok()) {
          EXPECT_EQ(r.error(), unreadable);
          seen.push_back("error");
        } else {
          EXPECT_EQ(*r, static_cast<int>(i));
          seen.push_back(std::to_string(*r));
        }
        return Error();
      });

  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(started_at_use1, 2) << "a load started while a failed one waited";
  ASSERT_EQ(seen.size(), kCount);
  EXPECT_EQ(seen[0], "0");
  EXPECT_EQ(seen[1], "error");
  for (size_t i = 2; i < kCount; i++) EXPECT_EQ(seen[i], std::to_string(i));

  // Returned by `use`, the load error stops the walk.
  const Error bad = Error::New("bad blob");
  std::vector<size_t> used;
  err = ForEachOrdered(
      pool, kCount, 4,
      [&](size_t i) -> Result<int> {
        if (i == 5) return bad;
        return static_cast<int>(i);
      },
      [&](size_t i, Result<int>&& r) -> Error {
        used.push_back(i);
        return r.ok() ? Error() : Annotate(r.error(), "Load");
      });
  EXPECT_TRUE(err.Is(bad));
  EXPECT_EQ(err.text(), "Load: bad blob");
  EXPECT_EQ(used, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
}

// --- FlightGroup ---

// While a call for a key is under way, further callers of that key wait for
// it and share its value, and other keys run meanwhile; once it has
// returned, the next call of the key runs again. A call that throws leaves
// its waiters to run their own.
TEST(FlightGroup, OneCallPerKeyAtATimeAndItsValueShared) {
  FlightGroup<int, std::string> group;
  std::atomic<int> runs{0};
  Gate gate;
  constexpr int kCallers = 8;
  std::atomic<int> entering{0};
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] {
      entering++;
      got[i] = group.Do(1, [&] {
        runs++;
        gate.Wait();
        return std::string("first");
      });
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1 && entering.load() == kCallers; }));
  std::this_thread::sleep_for(50ms);  // the others reach the wait
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ(1u, group.Pending());
  // Another key is not held up by the first.
  EXPECT_EQ("other", group.Do(2, [] { return std::string("other"); }));
  gate.Open();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ(std::vector<std::string>(kCallers, "first"), got);
  EXPECT_EQ(0u, group.Pending());
  EXPECT_EQ("again", group.Do(1, [] { return std::string("again"); }));

  Gate fail;
  std::atomic<bool> started{false};
  std::thread thrower([&] {
    EXPECT_THROW(group.Do(3,
                          [&]() -> std::string {
                            started = true;
                            fail.Wait();
                            throw std::runtime_error("gone");
                          }),
                 std::runtime_error);
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  std::string waited;
  std::thread waiter([&] { waited = group.Do(3, [] { return std::string("own"); }); });
  std::this_thread::sleep_for(20ms);
  fail.Open();
  thrower.join();
  waiter.join();
  EXPECT_EQ("own", waited);
  EXPECT_EQ(0u, group.Pending());
}

// --- Ticker ---

TEST(Ticker, TicksUntilStopped) {
  std::atomic<int> ticks{0};
  Ticker ticker(1ms, [&] {
    ticks++;
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 5; }));
  ticker.Stop();
  const int at_stop = ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), at_stop) << "ticked after Stop";
  ticker.Stop();  // idempotent
}

TEST(Ticker, StopsPromptlyInsteadOfWaitingOutTheInterval) {
  // A behaviour check, not a benchmark: the bound is far above what a
  // prompt stop takes and far below the interval.
  std::atomic<int> ticks{0};
  {
    Ticker ticker(10s, [&] {
      ticks++;
      return true;
    });
    std::this_thread::sleep_for(10ms);
    const auto start = Clock::now();
    ticker.Stop();
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {
    const auto start = Clock::now();
    {
      Ticker by_destructor(10s, [&] {
        ticks++;
        return true;
      });
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(Clock::now() - start, 2s);
  }
  EXPECT_EQ(ticks.load(), 0) << "ticked before the first interval was over";
}

TEST(Ticker, CallbackReturningFalseStopsTicking) {
  std::atomic<int> ticks{0};
  Ticker ticker(1ms, [&] { return ++ticks < 3; });
  ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), 3);
  ticker.Stop();
}

TEST(Ticker, StopWaitsForARunningCallback) {
  std::atomic<bool> in_call{false};
  std::atomic<bool> entered{false};
  Ticker ticker(1ms, [&] {
    in_call = true;
    entered = true;
    std::this_thread::sleep_for(30ms);
    in_call = false;
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  ticker.Stop();
  EXPECT_FALSE(in_call) << "Stop returned during a call";
}

TEST(Ticker, StopFromTheCallbackAndFromSeveralThreads) {
  std::atomic<int> ticks{0};
  Ticker* self = nullptr;
  std::atomic<bool> ready{false};
  Ticker ticker(1ms, [&] {
    if (!ready) return true;
    ticks++;
    self->Stop();  // asks only; the thread cannot join itself
    return true;
  });
  self = &ticker;
  ready = true;
  ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), 1);

  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; i++) stoppers.emplace_back([&] { ticker.Stop(); });
  for (std::thread& t : stoppers) t.join();
}

}  // namespace
}  // namespace base
