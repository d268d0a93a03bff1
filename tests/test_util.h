// Test support: a fresh temporary directory per test (kept when the test
// fails, removed otherwise), file helpers, and running the real pelmar binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/run_program.h"

namespace testutil {

// A max_size for Server::Get in tests that read back what they stored.
inline constexpr uint64_t kAnySize = ~uint64_t{0};

// Makes a directory under $TMPDIR (or /tmp) named after the running test.
// The destructor removes it unless the test failed.
class TempDir {
 public:
  TempDir();
  // The same below `base` (another file system, say) instead of $TMPDIR.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Whole-file helpers; they fail the current test on error.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);
bool Exists(const std::string& path);
// Removes a tree; ignores errors.
void RemoveAll(const std::string& path);

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint64_t seed);

// Exit status (or 128 + signal, or -1 when the program could not be
// started), standard output and error, time and peak resident memory.
using RunResult = testsupport::ProgramResult;

struct RunOptions {
  // Variables set for the child on top of a clean environment that keeps only
  // PATH, HOME, TZ, TMPDIR, LANG, USER and LOGNAME of ours.
  std::map<std::string, std::string> env;
  std::string stdin_data;  // fed to the child's standard input (not a terminal)
  std::string cwd;         // empty: inherit
};

// Runs the pelmar binary with the arguments and waits for it.
RunResult RunPelmar(const std::vector<std::string>& args, const RunOptions& opts = {});

// The device of the file system holding `path` (following links), or 0.
uint64_t DeviceOf(const std::string& path);

// Runs any program (searched in PATH) the same way, through
// testsupport::RunProgram, in a session of its own (no controlling
// terminal, so that password prompts fail the way they do under a script).
RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace testutil
