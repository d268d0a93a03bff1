// delay_relay: runs a transport program and forwards both directions of its
// standard input and output, holding every piece of data back for a fixed
// time, as a slow link would. Bandwidth is not limited: data keeps flowing
// while earlier pieces wait out their delay.
//
//   delay_relay MILLISECONDS PROGRAM [ARGS...]
//
// Put in front of ssh, a delay of 10 ms each way adds a round trip of
// 20 ms. Exits with the program's exit status once both directions are
// done.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Piece {
  Clock::time_point due;
  std::string data;  // empty: the end of the stream
};

constexpr size_t kPieceSize = 256 * 1024;
// At most this many pieces wait at a time (64 MiB), so a slow reader on
// the far end still holds the sender back.
constexpr size_t kMaxPieces = 256;

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Ends the writing direction of `fd`: a shutdown for a socket, which the
// other end sees as the end of its input even though our reading end of
// the same socket stays open.
void endOutput(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) ::close(fd);
}

// Forwards `from` to `to` with the delay, on two threads.
void relay(int from, int to, std::chrono::milliseconds delay) {
  base::BoundedQueue<Piece> queue(kMaxPieces);
  std::thread reader([&] {
    for (;;) {
      std::string buf(kPieceSize, '\0');
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.resize(static_cast<size_t>(n));
      if (!queue.Put(Piece{Clock::now() + delay, std::move(buf)})) return;
    }
    queue.Put(Piece{Clock::now() + delay, std::string()});
  });
  while (std::optional<Piece> p = queue.Get()) {
    std::this_thread::sleep_until(p->due);
    if (p->data.empty() || !writeAll(to, p->data)) break;
  }
  endOutput(to);
  queue.Close();
  reader.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: delay_relay MILLISECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::chrono::milliseconds delay(atoi(argv[1]));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    perror("delay_relay: socketpair");
    return 1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[2], &fa, nullptr, argv + 2, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "delay_relay: start %s: %s\n", argv[2], strerror(rc));
    return 1;
  }
  ::close(sv[1]);
  std::thread up([&] { relay(STDIN_FILENO, sv[0], delay); });
  std::thread down([&] { relay(sv[0], STDOUT_FILENO, delay); });
  up.join();
  down.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
