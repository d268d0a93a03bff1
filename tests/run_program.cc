/*
 * Starts a child with posix_spawnp, serves its pipes from one poll loop, then waits for it and
 * fills in a result. The options become an environment list, file actions and spawn attributes
 * before the start. After it the parent gives up its copies of the child's pipe ends, exchanges
 * data until the output streams end, and only then reaps the child. A run keeps its state in local
 * variables; what runs share is the process's environment and its SIGPIPE setting.
 */
#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

// The pipes of one run; every end still open is closed on destruction.
struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err}) {
      for (int i = 0; i < 2; i++) closeEnd(&p[i]);
    }
  }
  static void closeEnd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
};

// Variables given in opts.env are left out of the inherited ones, so that the caller's value does
// not compete with an inherited one.
std::vector<std::string> childEnvironment(const ProgramOptions& opts) {
  std::vector<std::string> env;
  if (opts.inherit) {
    for (const std::string& name : *opts.inherit) {
      const char* v = getenv(name.c_str());
      if (v && !opts.env.contains(name)) env.push_back(name + "=" + v);
    }
  } else {
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      if (!opts.env.contains(kv.substr(0, kv.find('=')))) env.push_back(std::move(kv));
    }
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  return env;
}

double secondsOf(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Reads the captured streams and feeds the input until the child has
// closed its output (and error) and taken its input.
void exchange(Pipes& p, const std::string& input, ProgramResult* r) {
  size_t written = 0;
  if (input.empty()) {
    Pipes::closeEnd(&p.in[1]);
  } else {
    // With a blocking descriptor a large write could stall while the child itself waits for its
    // output to be read, and neither would go on.
    fcntl(p.in[1], F_SETFL, O_NONBLOCK);
  }
  while (p.out[0] >= 0 || p.err[0] >= 0) {
    // poll skips negative descriptors and reports no events for them, so closed or uncaptured
    // streams keep their slots and the indexes stay fixed.
    pollfd fds[3] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}, {p.in[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    int* ends[2] = {&p.out[0], &p.err[0]};
    std::string* into[2] = {&r->out, &r->err};
    for (int i = 0; i < 2; i++) {
      if (*ends[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(*ends[i], buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        Pipes::closeEnd(ends[i]);
      }
    }
    if (p.in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(p.in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // The child has gone or closed its input: the rest is not taken.
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) Pipes::closeEnd(&p.in[1]);
    }
  }
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& opts) {
  static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  ProgramResult r;
  if (argv.empty()) {
    r.err = "no program to run";
    return r;
  }
  const bool capture_err = opts.err == ProgramOptions::Err::kCapture;
  Pipes p;
  // Close-on-exec keeps these ends out of children that other threads start; a stray write end
  // there would hold back end of file here. The dup2 copies made for the child lose the flag.
  if (pipe2(p.in, O_CLOEXEC) != 0 || pipe2(p.out, O_CLOEXEC) != 0 || (capture_err && pipe2(p.err, O_CLOEXEC) != 0)) {
    r.err = std::string("pipe: ") + strerror(errno);
    return r;
  }
  std::vector<std::string> env_s = childEnvironment(opts);
  // The pointers refer into env_s and argv_s, which must stay unchanged until the spawn.
  std::vector<char*> envp, args;
  for (std::string& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = argv;
  for (std::string& s : argv_s) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  switch (opts.err) {
    case ProgramOptions::Err::kCapture:
      posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
      break;
    case ProgramOptions::Err::kInherit:
      break;
    case ProgramOptions::Err::kDiscard:
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case ProgramOptions::Err::kFile:
      posix_spawn_file_actions_addopen(&fa, 2, opts.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
  }
  // Actions run in the order added, so a relative err_file is opened from our directory, before
  // the child changes to its own.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec, hence the explicit reset.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | (opts.new_session ? POSIX_SPAWN_SETSID : 0)));

  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end of the output, reading would never see end of file and the
  // exchange would not finish.
  for (int* end : {&p.in[0], &p.out[1], &p.err[1]}) Pipes::closeEnd(end);
  if (rc != 0) {
    r.err = "cannot run " + argv[0] + ": " + strerror(rc);
    return r;
  }

  exchange(p, opts.input, &r);
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage for this one child, so runs in other threads do not mix into the
  // figures.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Exit 3 gives 3; SIGTERM, signal 15, gives 128 + 15 = 143.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.user = secondsOf(ru.ru_utime);
  r.sys = secondsOf(ru.ru_stime);
  r.peak_rss_kib = static_cast<uint64_t>(ru.ru_maxrss);
  return r;
}

}  // namespace testsupport
