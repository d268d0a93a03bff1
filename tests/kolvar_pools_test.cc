// Label: concurrent
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "kolvar/pools.h"

namespace kolvar {
namespace {

TEST(ChunkBufPool, HandsOutDistinctFullSizeBuffers) {
  static_assert(ChunkBuf::size() == 8'388'656);
  std::vector<ChunkBufPtr> held;
  std::set<const char*> seen;
  for (const char* label : {"blob single file", "blob chunker", "ch.Save()", "key", "blob chunker"}) {
    held.push_back(GetChunkBuf(label));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(held.back()->size(), 8'388'656u);
    // Both ends are writable (ASan checks the bounds).
    held.back()->data()[0] = 1;
    held.back()->data()[ChunkBuf::size() - 1] = 1;
    EXPECT_TRUE(seen.insert(held.back()->data()).second) << "buffer handed out twice";
  }
  for (auto& b : held) FreeChunkBuf("key", std::move(b));
}

TEST(ChunkBufPool, GivenBackBufferIsReusedWithItsContents) {
  ChunkBufPtr b = GetChunkBuf("blob chunker");
  char* p = b->data();
  std::memcpy(p, "left over", 9);
  p[ChunkBuf::size() - 1] = 'z';
  FreeChunkBuf("blob chunker", std::move(b));

  ScopedChunkBuf again("ch.Save()");
  ASSERT_EQ(again.data(), p);
  EXPECT_EQ(std::string(again.data(), 9), "left over");
  EXPECT_EQ(again.data()[ChunkBuf::size() - 1], 'z');
}

// Buffers are reused rather than made afresh, but the pool does not keep
// every buffer a burst needed.
TEST(ChunkBufPool, ReusesAndBoundsIdleBuffers) {
  constexpr size_t kBurst = 30;
  auto burst = [] {
    std::vector<ChunkBufPtr> held;
    for (size_t i = 0; i < kBurst; i++) held.push_back(GetChunkBuf("blob chunker"));
    for (auto& b : held) FreeChunkBuf("blob chunker", std::move(b));
  };
  burst();
  const size_t before = ChunkBufsMade();
  burst();
  const size_t made = ChunkBufsMade() - before;
  EXPECT_GT(made, 0u) << "all " << kBurst << " buffers kept idle";
  EXPECT_LT(made, kBurst) << "no buffer reused";
}

// Many threads taking and giving back buffers: each buffer must have exactly
// one owner at a time, which the marks written into it would show otherwise.
TEST(ChunkBufPool, ConcurrentUseGivesEachBufferOneOwner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &clashes] {
      for (int i = 0; i < kRounds; i++) {
        ChunkBufPtr a = GetChunkBuf("blob chunker");
        ChunkBufPtr b = GetChunkBuf("ch.Save()");
        const char mark = static_cast<char>('A' + t);
        std::memset(a->data(), mark, 64);
        std::memset(b->data() + ChunkBuf::size() - 64, mark, 64);
        std::this_thread::yield();
        for (int j = 0; j < 64; j++) {
          if (a->data()[j] != mark || b->data()[ChunkBuf::size() - 64 + j] != mark) clashes++;
        }
        FreeChunkBuf("ch.Save()", std::move(b));
        FreeChunkBuf("blob chunker", std::move(a));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

TEST(ChunkBufPool, ScopedBufferGoesBackOnceReleasedOrNot) {
  char* p;
  {
    ScopedChunkBuf s("key");
    p = s.data();
  }
  ChunkBufPtr released;
  {
    ScopedChunkBuf s("key");
    EXPECT_EQ(s.data(), p);
    released = s.release();
  }
  // The released buffer was not given back by the scope, so the pool hands
  // out another one now.
  ChunkBufPtr other = GetChunkBuf("key");
  EXPECT_NE(other->data(), released->data());
  FreeChunkBuf("key", std::move(other));
  FreeChunkBuf("key", std::move(released));
}

}  // namespace
}  // namespace kolvar
