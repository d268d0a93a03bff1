/*
 * Checks the option parser in process, with tables of argument lists and the outcome expected for
 * each. Options are declared with Add and store through pointers to variables of the test; Parse
 * then returns the leftover arguments, the help flag and the error. Tests with a table of Parse
 * rows build a new parser and new targets for each row, so nothing carries over, while others
 * reuse one parser on purpose to see what a later call leaves alone. The number and duration
 * readers are checked directly first, then through options built on them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/pelmar/options.h"

namespace pelmar {
namespace {

// Rows are filled by position, so the order of the fields matters. A row that stops after rest
// expects no help request and an empty error text.
struct ParseCase {
  std::vector<std::string> args;
  std::string repo;  // after parsing, starting from "preset"
  std::vector<std::string> rest;
  bool help = false;
  std::string err;
};

TEST(CliOptions, Parse) {
  // The value starts after the first "=", so "--repo=a=b" gives "a=b" and "--repo=" stores an
  // empty string instead of failing. When an option is repeated, the last value wins. A long name
  // must be complete: "--rep" is unknown, not short for "--repo".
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
    // The starting text tells an untouched target from one set to empty: "--repo=" must leave "",
    // a failed parse must leave "preset".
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
  // Nothing is stored in either string here: the three parses below end in an error or in help.
  // That is why two options can share flag as their target.
  std::string repo, flag;
  OptionParser p("prog [OPTIONS] COMMAND");
  p.Add({.short_name = 'r',
         .long_name = "repo",
         .value_name = "LOCATION",
         .description = "Where it goes",
         .value = &repo});
  // A short name of 0 declares an option with only a long form, which the usage prints without a
  // leading "-c, " part.
  p.Add({.short_name = 0,
         .long_name = "very-long-option",
         .value_name = "N",
         .description = "Long one",
         .value = &flag});
  // An empty long name is the reverse case. The usage then shows the value after a space, "-q X",
  // and not after "=".
  p.Add({.short_name = 'q', .long_name = "", .value_name = "X", .description = "Short only", .value = &flag});
  p.SetEpilogue("Commands:\n  go  run\n");
  // Descriptions line up two spaces after the widest option. Here that is "--very-long-option=N"
  // with 20 characters, so "-r, --repo=LOCATION" with 19 gets three spaces. The help line is there
  // without being added and follows the declared options; the epilogue comes last after a blank
  // line.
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
  // All three calls write to the same stream, so the expected text is their messages joined in
  // call order.
  EXPECT_FALSE(p.Parse({"-x"}).help);
  EXPECT_FALSE(p.Parse({"--very-long-option"}).help);
  EXPECT_TRUE(p.Parse({"--help"}).help);
  // The buffer and length of open_memstream are only valid after a flush or close, so the stream
  // is closed before they are read. The buffer then belongs to the caller, who frees it after
  // copying. The parser still holds the closed stream, so no parse that writes may follow.
  fclose(f);
  std::string written(buf, len);
  free(buf);
  EXPECT_EQ("unknown option -x\noption --very-long-option needs a value\n" + usage, written);
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// Flags, repeatable values and values a declaration refuses, mixed with a
// plain value option, as a command's parser has them.
TEST(CliOptions, KindsOfOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool json = false;
    std::vector<std::string> excludes;
    std::string repo = "";
    std::string err = "";
    ParseFailure failure = ParseFailure::kNone;
  };
  // In "-jrX" the flag j is set and r takes the rest, "X"; in "-jr" nothing is left, so r takes
  // the next argument. "--exclude=" adds one empty string, which differs from adding nothing. On
  // an error the leftover arguments start at the option that failed, even when its value was a
  // separate argument.
  const Case cases[] = {
      {{"a", "--json", "b"}, {"a", "b"}, true},
      {{"-j"}, {}, true},
      // A flag clusters with others; a value option ends the cluster.
      {{"-jrX"}, {}, true, {}, "X"},
      {{"-jr", "X", "y"}, {"y"}, true, {}, "X"},
      {{"--exclude", "*.o", "d", "--exclude=tmp", "--exclude", "-j"}, {"d"}, false, {"*.o", "tmp", "-j"}},
      {{"--exclude="}, {}, false, {""}},
      {{"--", "--json", "--exclude", "x"}, {"--json", "--exclude", "x"}},
      {{"--json=yes", "a"}, {"--json=yes", "a"}, false, {}, "", "option --json takes no value",
       ParseFailure::kValueGiven},
      {{"d", "--exclude"}, {"--exclude"}, false, {}, "", "option --exclude needs a value",
       ParseFailure::kMissingValue},
      // Values read before a refused one stay stored.
      {{"--exclude", "a", "--exclude", "bad", "x"},
       {"--exclude", "bad", "x"},
       false,
       {"a"},
       "",
       "invalid value \"bad\" for --exclude: no good",
       ParseFailure::kRefusedValue},
      {{"--exclude=b\"ad"}, {"--exclude=b\"ad"}, false, {}, "",
       "invalid value \"b\\\"ad\" for --exclude: no good", ParseFailure::kRefusedValue},
      {{"--include", "x"}, {"--include", "x"}, false, {}, "", "unknown option --include",
       ParseFailure::kUnknownOption},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    bool json = false;
    std::vector<std::string> excludes;
    std::string repo;
    OptionParser p("prog");
    // The helper takes no short name, so it is set on the returned spec, before Add receives it.
    OptionSpec flag = FlagOption("json", "JSON", &json);
    flag.short_name = 'j';
    p.Add(flag);
    // An empty Error accepts the value; the text of any other one ends the parser's message, after
    // "invalid value ... for --exclude: ". The second search is needed because b"ad does not
    // contain "bad". That value also shows that quotes inside a refused value are escaped in the
    // message.
    p.Add(ListOption("exclude", "PATTERN", "Leave out", &excludes, [](const std::string& v) {
      return v.find("bad") == std::string::npos && v.find("b\"ad") == std::string::npos
                 ? base::Error()
                 : base::Error::New("no good");
    }));
    p.Add({.short_name = 'r', .long_name = "repo", .value_name = "LOCATION", .description = "Where", .value = &repo});
    p.SetOutput(nullptr);
    ParseOutcome o = p.Parse(c.args);
    EXPECT_EQ(c.rest, o.args);
    EXPECT_EQ(c.json, json);
    EXPECT_EQ(c.excludes, excludes);
    EXPECT_EQ(c.repo, repo);
    EXPECT_EQ(c.err, o.err.text());
    EXPECT_EQ(c.failure, o.failure);
  }
}

// FirstArgument finds the index of the first argument that is neither an option nor an option's
// value, and stores nothing while looking.
TEST(CliOptions, FirstArgument) {
  bool json = false;
  std::string repo;
  std::vector<std::string> list;
  OptionParser p("prog");
  p.Add({.short_name = 'r', .long_name = "repo", .value_name = "L", .description = "", .value = &repo});
  p.Add(FlagOption("json", "", &json));
  p.Add(ListOption("exclude", "P", "", &list));
  // In {"--exclude", "ls", "backup"} the word "ls" is the value of --exclude, so the answer is 2.
  // After "--" the next argument counts even if it looks like an option: {"--", "-r"} gives 1.
  const std::pair<std::vector<std::string>, size_t> cases[] = {
      {{}, 0},
      {{"ls"}, 0},
      {{"-r", "x", "ls"}, 2},
      {{"-rx", "ls"}, 1},
      {{"--repo", "x", "ls"}, 2},
      {{"--repo=x", "ls"}, 1},
      {{"--json", "ls"}, 1},
      {{"--exclude", "ls", "backup"}, 2},
      // Unknown options are taken to have no value.
      {{"-x", "ls"}, 1},
      {{"--bogus", "ls"}, 1},
      {{"-r"}, 2},
      {{"--", "-r"}, 1},
      {{"-r", "x", "--"}, 3},
      {{"-", "ls"}, 0},
  };
  for (const auto& [args, want] : cases) {
    std::string joined;
    for (const auto& a : args) joined += " [" + a + "]";
    // The result is capped at the number of arguments, which means that there is none. For {"-r"}
    // the row says 2, because the missing value is counted, but the expected index is 1.
    EXPECT_EQ(std::min(want, args.size()), p.FirstArgument(args)) << joined;
    // The targets are shared by all rows, so a value stored by one row would also fail the rows
    // after it.
    EXPECT_EQ("", repo);
    EXPECT_FALSE(json);
    EXPECT_TRUE(list.empty());
  }
}

TEST(CliOptions, ParseCount) {
  // The limit is the largest int64_t, 9223372036854775807; one more is too large. Leading zeros do
  // not change the base: "007" is 7.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0"},
      {"7", "7"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "number too large"},
      {"99999999999999999999", "number too large"},
      {"", "not a number"},
      {"-1", "not a whole number of 0 or more"},
      {"+1", "not a whole number of 0 or more"},
      {"1.5", "not a whole number of 0 or more"},
      {" 1", "not a whole number of 0 or more"},
      {"1x", "not a whole number of 0 or more"},
  };
  for (const auto& [in, want] : cases) {
    base::Result<int64_t> n = ParseCount(in);
    // Value and error share one text column, as no error message can look like a number.
    EXPECT_EQ(want, n.ok() ? std::to_string(*n) : n.error().text()) << in;
  }
}

TEST(CliOptions, ParseDuration) {
  const std::string bad = "not a duration (digits and a unit, such as 30d, 2w, 12h, 90m, 45s or 1d12h)";
  // Parts are added up in any order: 1w1d1h1m1s is 604800 + 86400 + 3600 + 60 + 1 = 694861.
  // Overflow is caught in the multiplication and in the sum: 15250284452471w leaves 315007 seconds
  // below the limit, less than one more week, and in "9223372036854775807s1s" each part fits but
  // the total does not.
  const std::pair<std::string, std::string> cases[] = {
      {"0s", "0"},
      {"45s", "45"},
      {"90m", "5400"},
      {"12h", "43200"},
      {"30d", "2592000"},
      {"2w", "1209600"},
      {"1d12h", "129600"},
      {"1w1d1h1m1s", "694861"},
      {"12h1d", "129600"},
      {"9223372036854775807s", "9223372036854775807"},
      {"9223372036854775808s", "duration too long"},
      {"15250284452471w", "9223372036854460800"},
      {"15250284452472w", "duration too long"},
      {"9223372036854775807s1s", "duration too long"},
      {"", "empty duration"},
      {"3x", bad},
      {"30", bad},
      {"d", bad},
      {"-1d", bad},
      {"1d 2h", bad},
      {"1D", bad},
      {"1.5h", bad},
  };
  for (const auto& [in, want] : cases) {
    base::Result<std::chrono::seconds> d = ParseDuration(in);
    EXPECT_EQ(want, d.ok() ? std::to_string(d->count()) : d.error().text()) << in;
  }
}

// The typed helpers store only what they accept and say why they refuse.
TEST(CliOptions, TypedOptions) {
  // An optional keeps "not given" apart from a given 0.
  std::optional<int64_t> keep;
  std::optional<std::chrono::seconds> wait;
  OptionParser p("prog");
  p.Add(CountOption("keep-daily", "N", "Days", &keep));
  p.Add(DurationOption("wait-lock", "DURATION", "Wait", &wait));
  p.SetOutput(nullptr);
  ParseOutcome o = p.Parse({"--keep-daily", "7", "--wait-lock=2m"});
  EXPECT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(std::optional<int64_t>(7), keep);
  EXPECT_EQ(std::optional<std::chrono::seconds>(120), wait);

  // The same parser and targets are used again, so the 7 from the first call must survive the
  // refusal.
  o = p.Parse({"--keep-daily", "-1"});
  EXPECT_EQ("invalid value \"-1\" for --keep-daily: not a whole number of 0 or more", o.err.text());
  EXPECT_EQ(ParseFailure::kRefusedValue, o.failure);
  EXPECT_EQ(std::optional<int64_t>(7), keep);
  o = p.Parse({"--wait-lock", "3x"});
  EXPECT_TRUE(o.err.text().starts_with("invalid value \"3x\" for --wait-lock: not a duration")) << o.err.text();
  EXPECT_EQ(std::optional<std::chrono::seconds>(120), wait);

  EXPECT_EQ(
      "Usage:\n"
      "  prog\n"
      "\n"
      "Options:\n"
      "  --keep-daily=N        Days\n"
      "  --wait-lock=DURATION  Wait\n"
      "  -h, --help            Show this help message\n",
      p.Usage());
}

}  // namespace
}  // namespace pelmar
