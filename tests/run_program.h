// Runs a helper program (the cluster script, curl, s3cmd) for the test
// support code, with its output captured. Needs nothing of GoogleTest, so
// that the benchmarks use it too.
//
// Thread safety: RunProgram may be called from several threads at once.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not run
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with the rest as arguments, `input` on
// its standard input, and `env` set on top of our environment.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::map<std::string, std::string>& env = {});

}  // namespace testsupport
