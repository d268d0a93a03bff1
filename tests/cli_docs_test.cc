// The manual page and the bash completion against the command table: every
// command word and option is in both, the page formats without warnings,
// the completion completes, and `cmake --install` puts all of it in place.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/pelmar/command_line.h"
#include "cmd/pelmar/commands.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;

// Both paths point into the source tree, so the tests read the files as they are kept there, and
// the install test can compare the installed copies against them.
const std::string kManPage = std::string(PELMAR_SOURCE_DIR) + "/doc/pelmar.1";
const std::string kCompletion = std::string(PELMAR_SOURCE_DIR) + "/completion/pelmar.bash";

// How troff source writes a name: every "-" as "\-".
std::string troff(const std::string& s) {
  std::string out;
  // "--exclude-file" comes out as "\-\-exclude\-file"; other characters pass through unchanged.
  for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// Runs the command's own declare on a throwaway parser and reads back the specs, so a newly
// declared option is checked without editing this test. A command with a null declare has no
// options. Only long names are returned.
std::vector<std::string> optionsOf(const pelmar::Command& c) {
  std::vector<std::string> out;
  if (!c.declare) return out;
  pelmar::OptionParser p("");
  c.declare(p);
  for (const pelmar::OptionSpec& s : p.specs()) out.push_back("--" + s.long_name);
  return out;
}

// Splits at whitespace, so blank lines vanish, and order and duplicates are lost.
std::set<std::string> words(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

TEST(Docs, ManualPageNamesEveryCommandAndOption) {
  const std::string page = testutil::ReadFile(kManPage);
  std::vector<std::string> all = {"help", "init", "version"};
  for (const pelmar::Command& c : pelmar::kCommands) all.emplace_back(c.word);
  for (const std::string& w : all) {
    // The name must be the tag of a .TP paragraph, either alone after .B or followed by a space
    // after .BR. That closing newline or space keeps "init" from matching a longer word that
    // starts with it.
    EXPECT_TRUE(page.find("\n.TP\n.B " + w + "\n") != std::string::npos ||
                page.find("\n.TP\n.BR " + w + " ") != std::string::npos)
        << w;
  }
  for (const pelmar::Command& c : pelmar::kCommands) {
    // The whole page is searched, so an option shared by several commands needs describing only
    // once.
    for (const std::string& o : optionsOf(c)) EXPECT_NE(std::string::npos, page.find(troff(o))) << c.word << " " << o;
  }
  for (const char* env : {"KOLVAR_REPOSITORY", "KOLVAR_PASSWORD", "KOLVAR_NEWPASSWORD",
                          "PELMAR_TEST_HOSTNAME", "PELMAR_CORE_DUMPS"}) {
    EXPECT_NE(std::string::npos, page.find(env)) << env;
  }
}

TEST(Docs, ManualPageFormatsWithoutWarnings) {
  RunResult which = testutil::Run("sh", {"-c", "command -v groff"});
  if (which.status != 0) GTEST_SKIP() << "no groff";
  // -ww turns on all warnings and -z drops the formatted output. Warnings go to stderr and need
  // not change the exit status, hence both checks.
  RunResult r = testutil::Run("groff", {"-man", "-Tutf8", "-ww", "-z", kManPage});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
}

// What the completion offers for the words typed so far (the last one being
// completed).
std::set<std::string> complete(const std::vector<std::string>& typed) {
  std::string words_text;
  // Single quotes keep an empty word as a word of its own and stop bash from expanding "*.o". A
  // typed word must not itself contain a single quote.
  for (const std::string& w : typed) words_text += " '" + w + "'";
  // COMP_WORDS[0] is the program name, so the last typed word has index typed.size(): {"backup",
  // "--ex"} gives COMP_CWORD=2.
  const std::string script = "source '" + kCompletion + "'; COMP_WORDS=(pelmar" + words_text +
                             "); COMP_CWORD=" + std::to_string(typed.size()) +
                             "; _pelmar; printf '%s\\n' \"${COMPREPLY[@]}\"";
  RunResult r = testutil::Run("bash", {"-c", script});
  EXPECT_EQ(0, r.status) << r.err;
  // The script's status is that of the final printf, so an error while sourcing or in _pelmar may
  // show only here.
  EXPECT_EQ("", r.err);
  // With no candidates printf still prints one empty line, which words() turns into an empty set.
  std::set<std::string> out = words(r.out);
  return out;
}

TEST(Docs, CompletionKnowsEveryCommandAndOption) {
  std::set<std::string> all = {"help", "init", "version"};
  for (const pelmar::Command& c : pelmar::kCommands) all.emplace(c.word);
  // Comparing whole sets also catches a candidate that is no command.
  EXPECT_EQ(all, complete({""}));

  for (const pelmar::Command& c : pelmar::kCommands) {
    SCOPED_TRACE(std::string(c.word));
    std::set<std::string> want = {"-r", "--repo", "-h", "--help"};
    for (const std::string& o : optionsOf(c)) want.insert(o);
    EXPECT_EQ(want, complete({std::string(c.word), "-"}));
    // Also when the options come before the command word.
    EXPECT_EQ(want, complete({"-r", "/srv/repo", std::string(c.word), "x", "-"}));
  }
}

TEST(Docs, CompletionOfArguments) {
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp / "dir-one");
  testutil::WriteFile(tmp / "file-two", "x");
  struct Case {
    std::vector<std::string> typed;
    std::set<std::string> want;
  };
  // An empty want means nothing may be offered: the value of --exclude is a free pattern, and the
  // second argument of restore completes to directories, so "file-two" is left out.
  const Case cases[] = {
      {{"ba"}, {"backup"}},
      {{"-r", "x", "re"}, {"restore"}},
      {{"backup", "--ex"}, {"--exclude", "--exclude-file", "--exclude-caches"}},
      {{"backup", tmp / "dir-"}, {tmp / "dir-one"}},
      {{"backup", tmp / "dir-one", "l"}, {"latest"}},
      {{"backup", "--exclude", "*.o", tmp / "fi"}, {tmp / "file-two"}},
      {{"backup", "--exclude", ""}, {}},
      {{"backup", "d", "--exclude-file", tmp / "fi"}, {tmp / "file-two"}},
      {{"restore", ""}, {"latest"}},
      {{"restore", "latest", tmp / "d"}, {tmp / "dir-one"}},
      {{"restore", "latest", tmp / "f"}, {}},
      {{"dump", "l"}, {"latest"}},
      {{"fsck", ""}, {"all", "latest"}},
      {{"cat", "s"}, {"snapshot"}},
      {{"cat", "snapshot", "l"}, {"latest"}},
      {{"list", "m"}, {"maps"}},
      {{"key", ""}, {"list", "add", "rm", "change"}},
      {{"help", "sn"}, {"snapshots"}},
      {{"-r", tmp / "dir"}, {tmp / "dir-one"}},
      {{"--", "-x"}, {}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.typed) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(c.want, complete(c.typed));
  }
}

TEST(Docs, InstallPutsProgramPageAndCompletionInPlace) {
  RunResult which = testutil::Run("sh", {"-c", "command -v cmake"});
  if (which.status != 0) GTEST_SKIP() << "no cmake";
  const std::string binary = PELMAR_BINARY;
  // cmake --install takes a build directory, here the one holding the binary under test.
  const std::string build_dir = binary.substr(0, binary.rfind('/'));
  testutil::TempDir tmp;
  RunResult r = testutil::Run("cmake", {"--install", build_dir, "--prefix", tmp / "usr"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(testutil::ReadFile(kManPage), testutil::ReadFile(tmp / "usr/share/man/man1/pelmar.1"));
  EXPECT_EQ(testutil::ReadFile(kCompletion), testutil::ReadFile(tmp / "usr/share/bash-completion/completions/pelmar"));
  // The directory "none" is not created, so version has to succeed without a repository.
  RunResult v = testutil::Run(tmp / "usr/bin/pelmar", {"-r", tmp / "none", "version"});
  EXPECT_EQ(0, v.status);
}

}  // namespace
