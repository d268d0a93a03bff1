// Secrets and crashes, through the real binary: a running pelmar cannot
// leave a core file unless PELMAR_CORE_DUMPS=1 asks for one, and once the
// key is unlocked the password is no longer in its memory, not even in its
// environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/background.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using testutil::TempDir;

// Sanitizers set the core file limit themselves, and keep a copy of the
// environment read at their start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The soft and hard core file limits of process `pid`, as /proc shows them
// ("0 0", "unlimited unlimited").
std::string coreLimits(pid_t pid) {
  std::istringstream limits(testutil::ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream words(line.substr(18));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// Whether `needle` is anywhere in the readable memory of process `pid`;
// nullopt when that memory cannot be read (no permission to trace it).
std::optional<bool> inMemory(pid_t pid, const std::string& needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::istringstream maps(testutil::ReadFile(proc + "/maps"));
  bool read_any = false, found = false;
  std::string buf;
  for (std::string line; !found && std::getline(maps, line);) {
    uint64_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.ends_with("[vvar]") || line.ends_with("[vsyscall]")) continue;
    // Reservations far larger than anything pelmar holds (a sanitizer's
    // shadow memory) are not read.
    if (to - from > (uint64_t{1} << 30)) continue;
    // In pieces that overlap by the needle's length.
    constexpr uint64_t kPiece = 4 << 20;
    for (uint64_t at = from; !found && at < to; at += kPiece) {
      const uint64_t n = std::min<uint64_t>(to - at, kPiece + needle.size());
      buf.resize(n);
      const ssize_t got = ::pread(mem, buf.data(), n, static_cast<off_t>(at));
      if (got <= 0) break;
      read_any = true;
      found = std::string_view(buf.data(), static_cast<size_t>(got)).find(needle) != std::string_view::npos;
    }
  }
  ::close(mem);
  if (!read_any) return std::nullopt;
  return found;
}

// A backup kept busy (a sparse file of 2 GiB keeps the chunker reading),
// started with no core file limit, looked at while it is stopped.
TEST(Secrets, NoCoreFileUnlessAskedAndNoPasswordInMemory) {
  TempDir dir;
  const std::string repo = dir / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "PELMAR_CORE_DUMPS=1" : "not asked");
    const std::string src = dir / (asked ? "src-asked" : "src");
    testutil::MakeDirs(src);
    testutil::WriteFile(src + "/sparse", "");
    ASSERT_EQ(0, ::truncate((src + "/sparse").c_str(), off_t{2} << 30));
    testutil::RunOptions o = e2e::RepoEnv(repo);
    if (asked) o.env["PELMAR_CORE_DUMPS"] = "1";
    e2e::Background run("prlimit", {"--core=unlimited", PELMAR_BINARY, "backup", src}, o, src);
    const pid_t pid = run.pid();
    ASSERT_GT(pid, 0);
    // The backup holds its lock: the key is unlocked and the run under way.
    ASSERT_TRUE(e2e::waitFor([&] { return e2e::ObjectFiles(repo, "locks").size() == 1; }));
    ASSERT_TRUE(e2e::stop(pid));

    if (!asked) {
      EXPECT_EQ("0 0", coreLimits(pid));
      std::optional<bool> password = inMemory(pid, e2e::kPassword);
      std::optional<bool> source = inMemory(pid, src);
      if (password && source && !kSanitized) {
        EXPECT_TRUE(*source);  // the search finds what is there
        EXPECT_FALSE(*password);
      }
    } else if (!kSanitized) {
      EXPECT_EQ("unlimited unlimited", coreLimits(pid));
    }
    ::kill(pid, SIGKILL);
    run.Wait();
    testutil::RemoveAll(dir / "repo/locks");
    testutil::MakeDirs(dir / "repo/locks");
  }
}

}  // namespace
