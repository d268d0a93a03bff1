// The one way the tests, their support code and the benchmarks run another
// program (pelmar, the cluster script, curl, cp): started without a shell,
// its standard output (and unless told otherwise its standard error)
// captured, its input fed from memory, and its exit, time and resource use
// reported. Needs nothing of GoogleTest, so that the benchmarks use it too.
//
// The child starts with SIGPIPE at its default, as from a shell; the calling
// process ignores SIGPIPE from the first call on, so that a child that exits
// before reading all of its input makes the write fail instead of killing
// the caller.
//
// Thread safety: RunProgram may be called from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramOptions {
  // Variables set for the child on top of those it inherits.
  std::map<std::string, std::string> env;
  // The names of our variables the child inherits (those we have set); all
  // of them when not given.
  std::optional<std::vector<std::string>> inherit;
  std::string input;  // fed to the child's standard input, which then closes
  std::string cwd;    // the child's working directory; empty: ours
  // The child runs in a session of its own, without a controlling terminal,
  // so that a password prompt fails as it does under a script.
  bool new_session = false;

  // Where the child's standard error goes: captured, this process's own,
  // /dev/null, or the file `err_file` (made or truncated, mode 0600).
  enum class Err { kCapture, kInherit, kDiscard, kFile };
  Err err = Err::kCapture;
  std::string err_file;
};

struct ProgramResult {
  // Exit status, 128 + the signal that ended it, or -1 when it could not
  // be started (`err` then says why).
  int status = -1;
  std::string out;
  std::string err;  // empty unless captured (or the start failed)
  double wall = 0;  // seconds from the start to the exit
  double user = 0, sys = 0;  // CPU seconds of the child and the descendants it waited for
  uint64_t peak_rss_kib = 0;  // peak resident memory of the same
};

// Runs argv[0] (searched in PATH when it holds no "/") with the rest as its
// arguments and waits for it to end.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& opts = {});

}  // namespace testsupport
