// The whole command line: finding the command word, the options of that
// command anywhere on the line, and the help texts; over a small table of
// made-up commands and over the real one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "cmd/pelmar/command_line.h"
#include "cmd/pelmar/commands.h"
#include "tests/test_util.h"

namespace pelmar {
namespace {

// Where the parser puts the values of go's options. Assigning {} puts every field back to its
// default between cases.
struct GoOptions {
  bool json = false;
  std::vector<std::string> excludes;
};
// At namespace scope because declareGo gets nothing but the parser, yet has to hand it addresses
// that outlive the call.
GoOptions goOptions;

void declareGo(OptionParser& p) {
  p.Add(FlagOption("json", "Print JSON", &goOptions.json));
  // The check refuses exactly one value, "[a-", so that a case can provoke kRefusedValue; a
  // pattern such as "*.o" gets the empty error and is stored.
  p.Add(ListOption("exclude", "PATTERN", "Leave out PATTERN", &goOptions.excludes, [](const std::string& v) {
    return v == "[a-" ? base::Error::New("unfinished [") : base::Error();
  }));
}

struct StopOptions {
  std::vector<std::string> includes;
};
StopOptions stopOptions;

void declareStop(OptionParser& p) { p.Add(ListOption("include", "PATTERN", "Only PATTERN", &stopOptions.includes)); }

// Fills the function column of the table; the tests over kTable parse lines and print help, and do
// not run a command.
base::Error noop(backend::Server&, const kolvar::Key&, const std::vector<std::string>&) { return base::Error(); }

// "stay" ends after its help text, which covers a command without arguments, details or options of
// its own; "stop" has options but empty details.
constexpr Command kTable[] = {
    {"go", noop, "go somewhere", "DIR [PARENT]", "DIR is where.\n", declareGo},
    {"stay", noop, "stay here"},
    {"stop", noop, "stop it", "ID", "", declareStop},
};

TEST(CliCommandLine, CommandOptionsAnywhere) {
  struct Case {
    std::vector<std::string> argv;
    // After a failure these start at the option at fault, without the command word before it: "go
    // d --exclude [a-" leaves "--exclude" and "[a-".
    std::vector<std::string> args;
    std::string repo = "";
    bool json = false;
    std::vector<std::string> excludes = {};
    std::vector<std::string> includes = {};
    ParseFailure failure = ParseFailure::kNone;
  };
  // In the third row the first "go" is the value of --exclude and the second is the command word,
  // so the search for that word must know which options take a value. After "--", "--json" is a
  // plain argument and the flag stays false.
  const Case cases[] = {
      {{"go", "d", "--json"}, {"go", "d"}, "", true},
      {{"--json", "go", "d"}, {"go", "d"}, "", true},
      {{"--exclude", "go", "go", "d", "-r", "R"}, {"go", "d"}, "R", false, {"go"}},
      {{"-r", "R", "--exclude=*.o", "go", "--exclude", "tmp", "d", "p"}, {"go", "d", "p"}, "R", false,
       {"*.o", "tmp"}},
      {{"go", "--", "--json"}, {"go", "--json"}},
      {{"stop", "x", "--include", "a/b"}, {"stop", "x"}, "", false, {}, {"a/b"}},
      // Another command's option is unknown to this one.
      {{"stop", "--json"}, {"--json"}, "", false, {}, {}, ParseFailure::kUnknownOption},
      {{"stay", "--include", "x"}, {"--include", "x"}, "", false, {}, {}, ParseFailure::kUnknownOption},
      {{"go", "d", "--exclude"}, {"--exclude"}, "", false, {}, {}, ParseFailure::kMissingValue},
      {{"go", "d", "--exclude", "[a-"}, {"--exclude", "[a-"}, "", false, {}, {}, ParseFailure::kRefusedValue},
      // No command word: the global options alone.
      {{"--json"}, {"--json"}, "", false, {}, {}, ParseFailure::kUnknownOption},
      {{"bogus", "--json"}, {"--json"}, "", false, {}, {}, ParseFailure::kUnknownOption},
      {{"-r", "R"}, {}, "R"},
      {{"-x", "go"}, {"-x", "go"}, "", false, {}, {}, ParseFailure::kUnknownOption},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    // Parsing writes into these globals and list options append, as "*.o" and "tmp" in one row
    // show; without the reset, one row's values would turn up in the next.
    goOptions = {};
    stopOptions = {};
    std::string repo;
    // No row asks for help, so no stream is given for it.
    CommandLine cl = ParseCommandLine(c.argv, kTable, &repo, nullptr);
    EXPECT_FALSE(cl.help);
    EXPECT_EQ(c.args, cl.args);
    EXPECT_EQ(c.repo, repo);
    EXPECT_EQ(c.json, goOptions.json);
    EXPECT_EQ(c.excludes, goOptions.excludes);
    EXPECT_EQ(c.includes, stopOptions.includes);
    EXPECT_EQ(c.failure, cl.failure);
  }
}

// Returns what `f` writes to a stream held in memory, so that help text can be compared as a
// string.
std::string captured(const std::function<void(FILE*)>& f) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  f(mem);
  // Closing flushes the stream and brings `buf` and `len` up to date; they must not be read before
  // this. The buffer is then the caller's to free.
  fclose(mem);
  std::string s(buf, len);
  free(buf);
  return s;
}

// The command's own options come before the global ones, and the descriptions line up two columns
// after the longest entry, "-r, --repo=LOCATION". The table's "go somewhere" appears as a
// sentence.
const char kGoUsage[] =
    "Usage:\n"
    "  pelmar go [OPTIONS] DIR [PARENT]\n"
    "\n"
    "Go somewhere.\n"
    "DIR is where.\n"
    "\n"
    "Options:\n"
    "  --json               Print JSON\n"
    "  --exclude=PATTERN    Leave out PATTERN\n"
    "  -r, --repo=LOCATION  Repository directory to backup to/restore from\n"
    "  -h, --help           Show this help message\n";

TEST(CliCommandLine, Help) {
  std::string repo;
  // --help after the command word shows that command's usage.
  EXPECT_EQ(kGoUsage, captured([&](FILE* f) {
              CommandLine cl = ParseCommandLine({"go", "d", "--help"}, kTable, &repo, f);
              EXPECT_TRUE(cl.help);
            }));
  // commandHelp returns an error that is false on success, so EXPECT_FALSE here means that the
  // help was printed.
  EXPECT_EQ(kGoUsage, captured([&](FILE* f) { EXPECT_FALSE(commandHelp(kTable, {"go"}, f)); }));
  EXPECT_EQ(
      "Usage:\n"
      "  pelmar stay\n"
      "\n"
      "Stay here.\n"
      "\n"
      "Options:\n"
      "  -r, --repo=LOCATION  Repository directory to backup to/restore from\n"
      "  -h, --help           Show this help message\n",
      captured([&](FILE* f) { EXPECT_FALSE(commandHelp(kTable, {"stay"}, f)); }));

  // help, init and version are listed although kTable lacks them, sorted by name among the table's
  // commands.
  const std::string global =
      "Usage:\n"
      "  pelmar [OPTIONS] COMMAND [ARGS...]\n"
      "\n"
      "Options:\n"
      "  -r, --repo=LOCATION  Repository directory to backup to/restore from\n"
      "  -h, --help           Show this help message\n"
      "\n"
      "Commands:\n"
      "  go       go somewhere\n"
      "  help     print the usage and options of a command\n"
      "  init     create a new repository\n"
      "  stay     stay here\n"
      "  stop     stop it\n"
      "  version  print the program's version\n";
  EXPECT_EQ(global, GlobalUsage(kTable));
  // -h before the command word is that command's help too.
  EXPECT_EQ(kGoUsage, captured([&](FILE* f) { EXPECT_TRUE(ParseCommandLine({"-h", "go"}, kTable, &repo, f).help); }));
  EXPECT_EQ(global, captured([&](FILE* f) { EXPECT_TRUE(ParseCommandLine({"-h"}, kTable, &repo, f).help); }));
  EXPECT_EQ(global, captured([&](FILE* f) { EXPECT_FALSE(commandHelp(kTable, {}, f)); }));
  // For "version" the --help option gives the global text, not a usage of its own.
  EXPECT_EQ(global, captured([&](FILE* f) {
              EXPECT_TRUE(ParseCommandLine({"version", "--help"}, kTable, &repo, f).help);
            }));

  EXPECT_EQ("unknown command: \"bogus\"", commandHelp(kTable, {"bogus"}, stdout).text());
  // Both words are known commands; it is their number that is refused.
  EXPECT_EQ("usage: help [COMMAND]", commandHelp(kTable, {"go", "stay"}, stdout).text());
  EXPECT_TRUE(CommandUsage(kTable, "init").has_value());
  EXPECT_FALSE(CommandUsage(kTable, "bogus").has_value());
}

// Every option name of the real table means the same thing in every command
// that has it (finding the command word depends on it) and is no global
// option or -h.
TEST(CliCommandLine, RealTableIsConsistent) {
  // These two maps span all commands, while `seen` below starts empty for each one: a name may
  // recur across commands but not within one.
  std::map<std::string, bool> takes_value;
  std::map<char, bool> short_takes_value;
  for (const Command& c : kCommands) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_TRUE(c.func);
    EXPECT_FALSE(c.help.empty());
    std::string repo;
    OptionParser p("");
    if (c.declare) c.declare(p);
    std::set<std::string> seen;
    for (const OptionSpec& s : p.specs()) {
      EXPECT_TRUE(seen.insert(s.long_name).second) << s.long_name;
      EXPECT_NE("repo", s.long_name);
      EXPECT_NE("help", s.long_name);
      EXPECT_NE('r', s.short_name);
      EXPECT_NE('h', s.short_name);
      // Each comparison counts as 0 or 1, so the sum is the number of places the option writes to;
      // it must have exactly one.
      const int targets = (s.value != nullptr) + (s.flag != nullptr) + (s.set != nullptr);
      EXPECT_EQ(1, targets) << s.long_name;
      // emplace keeps an entry that is already there, so `it` holds what the first command with
      // this name declared. If one command had --exclude with a value and a later one had it as a
      // flag, the next line would fail.
      auto [it, fresh] = takes_value.emplace(s.long_name, s.takesValue());
      EXPECT_EQ(it->second, s.takesValue()) << s.long_name;
      // Options without a short name have 0 here and must not be compared with each other.
      if (s.short_name) {
        auto [sit, sfresh] = short_takes_value.emplace(s.short_name, s.takesValue());
        EXPECT_EQ(sit->second, s.takesValue()) << s.short_name;
      }
    }
  }
}

// Help through the real binary: needs no repository, goes to standard
// output for "help WORD" and to standard error for --help.
TEST(CliCommandLine, HelpThroughTheBinary) {
  for (const Command& c : kCommands) {
    SCOPED_TRACE(std::string(c.word));
    // The expected text is built in this process from the same table, so the binary's output is
    // compared byte for byte without a second copy of each usage.
    const std::optional<std::string> usage = CommandUsage(kCommands, c.word);
    ASSERT_TRUE(usage.has_value());
    testutil::RunResult r = testutil::RunPelmar({"help", std::string(c.word)});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(*usage, r.out);
    EXPECT_EQ("", r.err);
    r = testutil::RunPelmar({std::string(c.word), "--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(*usage, r.err);
  }
  testutil::RunResult r = testutil::RunPelmar({"help", "bogus"});
  EXPECT_EQ(1, r.status);
  // The binary prints the text of commandHelp's error plus a newline and exits with 1, whereas
  // "help" alone is a success.
  EXPECT_EQ("unknown command: \"bogus\"\n", r.err);
  r = testutil::RunPelmar({"help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(GlobalUsage(kCommands), r.out);
}

}  // namespace
}  // namespace pelmar
