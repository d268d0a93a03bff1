// Label: concurrent
//
// The process runner every test and benchmark starts programs with.
#include "tests/run_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace testsupport {
namespace {

TEST(RunProgram, StatusOfExitsSignalsAndProgramsThatCannotStart) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
  } cases[] = {
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "kill -TERM $$"}, 128 + 15, ""},
      {{"/nonexistent/program"}, -1, "cannot run /nonexistent/program: No such file or directory"},
      {{"no-such-program-on-the-path"}, -1, "cannot run no-such-program-on-the-path: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 2 ? c.argv[2] : ""));
    ProgramResult r = RunProgram(c.argv);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
  }
}

// Both streams at once, each far beyond a pipe's buffer, and input that the
// child reads only after writing: none of it may deadlock or be lost.
TEST(RunProgram, LargeInputOutputAndErrorTogether) {
  const std::string input = testutil::RandomBytes(3 << 20, 5);
  ProgramResult r =
      RunProgram({"sh", "-c", "head -c 2000000 /dev/zero >&2; cat; head -c 1000000 /dev/zero >&2"}, {.input = input});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(r.out == input) << r.out.size() << " bytes";
  EXPECT_EQ(std::string(3000000, '\0'), r.err);
}

// A child that exits without reading its input: the write fails, the caller
// goes on (no SIGPIPE), and the child itself started with SIGPIPE at its
// default, as from a shell.
TEST(RunProgram, ChildThatLeavesItsInputUnread) {
  ProgramResult r = RunProgram({"sh", "-c", "grep SigIgn /proc/self/status"}, {.input = std::string(4 << 20, 'x')});
  EXPECT_EQ(0, r.status);
  // Bit 13 (SIGPIPE) of the mask of ignored signals is clear.
  ASSERT_TRUE(r.out.starts_with("SigIgn:\t")) << r.out;
  const unsigned long long ignored = std::stoull(r.out.substr(8), nullptr, 16);
  EXPECT_EQ(0u, ignored & (1ull << (13 - 1))) << r.out;
}

TEST(RunProgram, EnvironmentDirectorySessionAndErrorDestinations) {
  testutil::TempDir dir;
  setenv("PELMAR_RUN_PROGRAM_TEST", "ours", 1);
  const std::vector<std::string> show = {"sh", "-c", "echo \"${PELMAR_RUN_PROGRAM_TEST-unset} ${EXTRA-unset} $(pwd)\""};

  EXPECT_EQ("ours unset " + std::filesystem::current_path().string() + "\n", RunProgram(show).out);
  EXPECT_EQ("unset set " + dir.path() + "\n",
            RunProgram(show, {.env = {{"EXTRA", "set"}}, .inherit = std::vector<std::string>{"PATH"}, .cwd = dir.path()})
                .out);
  EXPECT_EQ("changed unset " + dir.path() + "\n",
            RunProgram(show, {.env = {{"PELMAR_RUN_PROGRAM_TEST", "changed"}}, .cwd = dir.path()}).out);
  unsetenv("PELMAR_RUN_PROGRAM_TEST");

  // In a session of its own the child leads it: its session ID (field 6 of
  // /proc/PID/stat) is its process ID.
  const std::vector<std::string> session = {
      "sh", "-c", "if [ $$ = $(cut -d' ' -f6 /proc/$$/stat) ]; then echo leader; else echo member; fi"};
  EXPECT_EQ("leader\n", RunProgram(session, {.new_session = true}).out);
  EXPECT_EQ("member\n", RunProgram(session).out);

  const std::vector<std::string> complain = {"sh", "-c", "echo out; echo err >&2"};
  ProgramResult to_file = RunProgram(complain, {.err = ProgramOptions::Err::kFile, .err_file = dir / "err"});
  EXPECT_EQ("out\n", to_file.out);
  EXPECT_EQ("", to_file.err);
  EXPECT_EQ("err\n", testutil::ReadFile(dir / "err"));
  ProgramResult discarded = RunProgram(complain, {.err = ProgramOptions::Err::kDiscard});
  EXPECT_EQ("out\n", discarded.out);
  EXPECT_EQ("", discarded.err);
}

TEST(RunProgram, ManyAtOnce) {
  std::vector<ProgramResult> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] { got[i] = RunProgram({"sh", "-c", "cat; echo " + std::to_string(i)}, {.input = "in "}); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ("in " + std::to_string(i) + "\n", got[i].out) << i;
}

}  // namespace
}  // namespace testsupport
