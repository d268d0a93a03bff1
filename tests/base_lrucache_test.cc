// Label: concurrent
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/lrucache.h"

namespace base {
namespace {

using Cache = LruCache<std::string, const std::string>;

std::shared_ptr<const std::string> value(const std::string& s) {
  return std::make_shared<const std::string>(s);
}

std::string held(Cache& c, const std::string& key) {
  std::shared_ptr<const std::string> v = c.Get(key);
  return v ? *v : "-";
}

TEST(LruCache, KeepsTheRecentlyUsedWithinItsBudget) {
  Cache c(10);
  c.Put("a", value("A"), 4);
  c.Put("b", value("B"), 4);
  EXPECT_EQ("A", held(c, "a"));  // a is now more recent than b
  c.Put("c", value("C"), 4);     // b goes
  EXPECT_EQ("-", held(c, "b"));
  EXPECT_EQ("A", held(c, "a"));
  EXPECT_EQ("C", held(c, "c"));
  EXPECT_EQ(8u, c.Used());

  // Replacing a key counts its new cost only.
  c.Put("a", value("A2"), 6);
  EXPECT_EQ("A2", held(c, "a"));
  EXPECT_EQ(10u, c.Used());

  // A value larger than the budget is not kept, and drops what its key held.
  c.Put("c", value("huge"), 11);
  EXPECT_EQ("-", held(c, "c"));
  EXPECT_EQ("A2", held(c, "a"));
  EXPECT_EQ(6u, c.Used());

  // What a caller holds outlives its eviction.
  std::shared_ptr<const std::string> kept = c.Get("a");
  c.Put("d", value("D"), 10);
  EXPECT_EQ("-", held(c, "a"));
  EXPECT_EQ("A2", *kept);
}

TEST(LruCache, ManyThreadsAtOnce) {
  Cache c(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; i++) {
        const std::string key = std::to_string((i * 7 + t) % 100);
        if (std::shared_ptr<const std::string> v = c.Get(key)) {
          EXPECT_EQ(key, *v);
        } else {
          c.Put(key, value(key), 1 + static_cast<size_t>(i % 5));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_LE(c.Used(), 64u);
}

}  // namespace
}  // namespace base
