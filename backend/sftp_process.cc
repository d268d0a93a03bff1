#include "backend/sftp_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace backend {

namespace {

// Owns the two actions objects of posix_spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                               const std::vector<std::string>& args) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::PosixError("start", program, errno);
  }
  // Room for several packets of the largest size in each direction, so
  // that neither side stops half way through one. The kernel may give less
  // (net.core.wmem_max); that only costs speed.
  for (int fd : sv) {
    int size = 1 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // The child's end must not be 0 or 1 itself: dup2 onto the same number
  // would keep its close-on-exec flag.
  if (sv[1] <= STDERR_FILENO) {
    int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    ::close(sv[1]);
    if (moved < 0) {
      ::close(sv[0]);
      return base::PosixError("start", program, err);
    }
    sv[1] = moved;
  }

  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, sv[1], STDOUT_FILENO);
  // The child starts with no signal blocked and SIGPIPE at its default,
  // whatever this process did with them.
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &def);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  // posix_spawnp reports a failed exec (a missing program) as its result.
  int rc = ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return base::PosixError("start", program, rc);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, sv[0]));
}

ChildProcess::~ChildProcess() {
  if (fd_ >= 0) ::close(fd_);
  if (!waited_) {
    ::kill(pid_, SIGTERM);
    (void)Wait();
  }
}

int ChildProcess::ReleaseFd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Error ChildProcess::Wait() {
  if (waited_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  waited_ = true;
  if (r < 0) {
    status_ = base::PosixError("wait", "", errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    status_ = base::Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    status_ = base::Errorf("signal: %s", strsignal(WTERMSIG(status)));
  }
  return status_;
}

}  // namespace backend
