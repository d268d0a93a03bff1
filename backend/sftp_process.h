// ChildProcess: the transport program of an SFTP connection, started with
// its standard input and output on one end of a socket pair and its
// standard error shared with this process (so that ssh's prompts and
// messages reach the user).
//
// A socket rather than two pipes: writes to it can be made without raising
// SIGPIPE (send with MSG_NOSIGNAL) when the child has gone, and shutting it
// down wakes a thread blocked reading or writing it.
//
// Thread safety: Wait and Terminate belong to one thread (the owner's);
// fd() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace backend {

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[0] is the program text), the
  // environment and working directory of this process; a program without
  // "/" is looked up in PATH. Errors: "start <program>: <reason>", such as
  // a program that does not exist.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const std::string& program,
                                                           const std::vector<std::string>& args);

  // Closes our end of the socket if it is still open, ends a child that has
  // not been waited for with SIGTERM and reaps it. Never blocks on a child
  // that ignores the end of its input.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Our end of the socket; the child reads requests from it and writes
  // replies to it. Owned by this object until ReleaseFd.
  int fd() const { return fd_; }
  // Hands our end to the caller, who closes it from then on.
  int ReleaseFd();

  // Waits for the child to exit. An exit status other than 0 gives
  // "exit status N", death by a signal "signal: <name>". Only the first call
  // waits; later ones return the same result.
  base::Error Wait();

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  const pid_t pid_;
  int fd_;
  bool waited_ = false;
  base::Error status_;
};

}  // namespace backend
