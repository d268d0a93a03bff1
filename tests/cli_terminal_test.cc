// Password entry at a real terminal: the binary runs on a pseudo-terminal,
// the test types the answers and reads everything the terminal shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/test_util.h"

namespace {

// A child process whose standard input, output and error are the slave side
// of a new pseudo-terminal, which is its controlling terminal. The test
// keeps the slave open too, so that the terminal's settings can still be read
// after the child has gone.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << strerror(errno);
      return;
    }
    std::vector<std::string> env_strings;
    for (const char* keep : {"PATH", "HOME", "TZ", "TMPDIR", "LANG"}) {
      if (const char* v = getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {PELMAR_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Reads what the terminal shows until it ends with `text`. Gives up (and
  // fails the test) only when nothing arrives for a long while.
  bool WaitFor(const std::string& text) {
    while (!shown_.ends_with(text)) {
      if (!readSome(30000)) {
        ADD_FAILURE() << "waiting for " << text << ", terminal shows: " << shown_;
        return false;
      }
    }
    return true;
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(master_, keys.data(), keys.size()));
  }

  // Waits for the child to end, collecting the rest of the output; returns
  // the exit status (128 + signal when killed).
  int Wait() {
    for (int idle = 0; status_ < 0 && idle < 300;) {
      int st;
      pid_t p = waitpid(pid_, &st, WNOHANG);
      if (p == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      idle = readSome(100) ? 0 : idle + 1;
    }
    while (readSome(0)) {
    }
    return status_;
  }

  const std::string& shown() const { return shown_; }

  // The terminal's local flags as they are now.
  tcflag_t LocalFlags() const {
    termios t{};
    EXPECT_EQ(0, tcgetattr(slave_, &t));
    return t.c_lflag;
  }

 private:
  bool readSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof(buf));
    if (n <= 0) return false;
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string shown_;
};

const char kFirst[] = "enter password for new backend: ";
const char kAgain[] = "enter password again: ";

TEST(CliTerminal, InitWithTypedPasswords) {
  testutil::TempDir tmp;
  struct Case {
    std::string first, second;
    int status;
    std::string tail;  // what the terminal shows after the second prompt
    bool created;
  };
  const std::string repo = tmp / "repo";
  const Case cases[] = {
      {"eins\n", "zwei\n", 1, "\r\npasswords do not match\r\n", false},
      // Carriage return is a line end too at a terminal.
      {"same\r", "same\n", 0, "\r\ncreated kolvar backend at " + repo + "\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Terminal t({"-r", repo, "init"}, {});
    ASSERT_TRUE(t.WaitFor(kFirst));
    EXPECT_EQ(0u, t.LocalFlags() & ECHO);
    t.Type(c.first);
    ASSERT_TRUE(t.WaitFor(kAgain));
    t.Type(c.second);
    EXPECT_EQ(c.status, t.Wait());
    // Nothing typed is ever shown.
    EXPECT_EQ(std::string(kFirst) + "\r\n" + kAgain + c.tail, t.shown());
    EXPECT_NE(0u, t.LocalFlags() & ECHO);
    EXPECT_EQ(c.created, testutil::Exists(repo));
  }
}

// Echo comes back also when the run ends while the password is asked for.
TEST(CliTerminal, TerminalRestoredOnInterruptAndEndOfInput) {
  testutil::TempDir tmp;
  struct Case {
    std::string keys;
    int status;
    std::string tail;  // what the terminal shows after the prompt
  };
  const Case cases[] = {
      {"\x03", 128 + SIGINT, ""},
      {"\x04", 2, "unable to read password: end of input\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Terminal t({"-r", tmp / "repo", "init"}, {});
    ASSERT_TRUE(t.WaitFor(kFirst));
    EXPECT_EQ(0u, t.LocalFlags() & ECHO);
    t.Type(c.keys);
    EXPECT_EQ(c.status, t.Wait());
    EXPECT_EQ(kFirst + c.tail, t.shown());
    EXPECT_NE(0u, t.LocalFlags() & ECHO);
    EXPECT_FALSE(testutil::Exists(tmp / "repo"));
  }
}

}  // namespace
