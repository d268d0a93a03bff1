#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/pelmar/options.h"

namespace pelmar {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  std::string repo;  // after parsing, starting from "preset"
  std::vector<std::string> rest;
  bool help = false;
  std::string err;
};

TEST(CliOptions, Parse) {
  const ParseCase cases[] = {
      {{}, "preset", {}},
      {{"-r", "/srv"}, "/srv", {}},
      {{"--repo", "/srv"}, "/srv", {}},
      {{"--repo=/srv"}, "/srv", {}},
      {{"-r/srv"}, "/srv", {}},
      {{"--repo=a=b"}, "a=b", {}},
      {{"--repo="}, "", {}},
      {{"-r", "a", "--repo", "b"}, "b", {}},
      // The value is the next argument whatever it looks like.
      {{"-r", "-x", "ls"}, "-x", {"ls"}},
      // Options anywhere, also after the command word and its arguments.
      {{"ls", "ID", "-r", "/srv", "dir"}, "/srv", {"ls", "ID", "dir"}},
      // "--" ends option parsing; the rest passes unchanged, "--" included.
      {{"ls", "--", "-x", "-r", "y", "--"}, "preset", {"ls", "-x", "-r", "y", "--"}},
      {{"-", "a"}, "preset", {"-", "a"}},
      {{"-h"}, "preset", {}, true},
      {{"ls", "--help", "-x"}, "preset", {}, true},
      {{"-rx", "-h"}, "x", {}, true},
      // Errors: the offending argument and what was not yet read come back;
      // arguments read before it are dropped.
      {{"ls", "-x", "a", "-r", "b"}, "preset", {"-x", "a", "-r", "b"}, false, "unknown option -x"},
      {{"-x", "-h"}, "preset", {"-x", "-h"}, false, "unknown option -x"},
      {{"-qr", "x"}, "preset", {"-qr", "x"}, false, "unknown option -q"},
      {{"--bogus=1", "z"}, "preset", {"--bogus=1", "z"}, false, "unknown option --bogus"},
      {{"--rep", "z"}, "preset", {"--rep", "z"}, false, "unknown option --rep"},
      {{"ls", "-r"}, "preset", {"-r"}, false, "option -r, --repo needs a value"},
      {{"--repo"}, "preset", {"--repo"}, false, "option -r, --repo needs a value"},
      {{"--help=yes"}, "preset", {"--help=yes"}, false, "option --help takes no value"},
  };
  for (const ParseCase& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    std::string repo = "preset";
    OptionParser p("prog [OPTIONS]");
    p.Add({.short_name = 'r',
           .long_name = "repo",
           .value_name = "LOCATION",
           .description = "Where",
           .value = &repo});
    p.SetOutput(nullptr);
    ParseOutcome o = p.Parse(c.args);
    EXPECT_EQ(c.repo, repo);
    EXPECT_EQ(c.rest, o.args);
    EXPECT_EQ(c.help, o.help);
    EXPECT_EQ(c.err, o.err.text());
  }
}

// The usage summary and the error messages go to the parser's output, one
// message per line.
TEST(CliOptions, WritesUsageAndErrors) {
  std::string repo, flag;
  OptionParser p("prog [OPTIONS] COMMAND");
  p.Add({.short_name = 'r',
         .long_name = "repo",
         .value_name = "LOCATION",
         .description = "Where it goes",
         .value = &repo});
  p.Add({.short_name = 0,
         .long_name = "very-long-option",
         .value_name = "N",
         .description = "Long one",
         .value = &flag});
  p.Add({.short_name = 'q', .long_name = "", .value_name = "X", .description = "Short only", .value = &flag});
  p.SetEpilogue("Commands:\n  go  run\n");
  const std::string usage =
      "Usage:\n"
      "  prog [OPTIONS] COMMAND\n"
      "\n"
      "Options:\n"
      "  -r, --repo=LOCATION   Where it goes\n"
      "  --very-long-option=N  Long one\n"
      "  -q X                  Short only\n"
      "  -h, --help            Show this help message\n"
      "\n"
      "Commands:\n"
      "  go  run\n";
  EXPECT_EQ(usage, p.Usage());

  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ASSERT_NE(nullptr, f);
  p.SetOutput(f);
  EXPECT_FALSE(p.Parse({"-x"}).help);
  EXPECT_FALSE(p.Parse({"--very-long-option"}).help);
  EXPECT_TRUE(p.Parse({"--help"}).help);
  fclose(f);
  std::string written(buf, len);
  free(buf);
  EXPECT_EQ("unknown option -x\noption --very-long-option needs a value\n" + usage, written);
}

}  // namespace
}  // namespace pelmar
