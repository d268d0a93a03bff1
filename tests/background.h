// A pelmar process run in the background, so that an end-to-end test can
// stop it, continue it, or act on the repository or the files it holds open
// while it runs; and the waits that go with it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace e2e {

// A program run in the background, so that the test can stop and continue
// the pelmar process it is or starts. That process is found in /proc by an
// argument of the test's own (a path in its temporary directory). Should the
// test end early, the process is killed.
class Background {
 public:
  Background(std::string program, std::vector<std::string> args, testutil::RunOptions o, std::string marker)
      : marker_(std::move(marker)) {
    thread_ = std::thread([this, program = std::move(program), args = std::move(args), o = std::move(o)] {
      result_ = testutil::Run(program, args, o);
    });
  }
  ~Background() {
    if (pid_ > 0 && thread_.joinable() && find() == pid_) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
    }
    if (thread_.joinable()) thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The PID of the pelmar process, as this test's PID namespace numbers it;
  // 0 when none shows up within a minute.
  pid_t pid() {
    for (int i = 0; pid_ == 0 && i < 30000; i++) {
      pid_ = find();
      if (pid_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pid_;
  }

  testutil::RunResult Wait() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    thread_.join();
    return result_;
  }

 private:
  // A process of the pelmar binary with the marker among its arguments.
  pid_t find() const {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (struct dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string cmdline;
      int fd = ::open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) cmdline.append(buf, static_cast<size_t>(n));
      ::close(fd);
      std::vector<std::string> argv;
      for (size_t at = 0; at < cmdline.size();) {
        size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        argv.push_back(cmdline.substr(at, end - at));
        at = end + 1;
      }
      if (argv.empty() || !argv[0].ends_with("/pelmar")) continue;
      for (size_t i = 1; i < argv.size(); i++) {
        if (argv[i] == marker_) found = pid;
      }
      if (found) break;
    }
    closedir(d);
    return found;
  }

  std::string marker_;
  std::thread thread_;
  testutil::RunResult result_;
  pid_t pid_ = 0;
};

// The paths the files that process `pid` holds open are known by.
inline std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> paths;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return paths;
  while (struct dirent* e = readdir(d)) {
    char target[4096];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0) paths.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(d);
  return paths;
}

// Waits until `ready` holds, for up to a minute.
template <typename Pred>
bool waitFor(Pred ready) {
  for (int i = 0; i < 30000; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Stops `pid` and waits until every thread of it has stopped: kill returns
// before they all have, and one may still finish a store.
inline bool stop(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return waitFor([&] {
    for (const std::string& task : e2e::ListDir(tasks)) {
      const std::string stat = testutil::ReadFile(tasks + "/" + task + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    }
    return true;
  });
}

}  // namespace e2e
