// A small declaration-driven command-line option parser.
//
// Options are declared with a short name, a long name, a value name and a
// description, and one target that receives what is given:
//   - `value`: one text value, written -r VALUE, -rVALUE, --repo VALUE or
//     --repo=VALUE; given twice, the last one counts;
//   - `flag`: no value (-j, --json); set to true when given, and
//     "--json=..." is refused;
//   - `set`: called with each value in the order given (repeatable options
//     such as --exclude, and typed ones such as --keep-daily N); an error
//     it returns refuses the value, and the parse fails with
//     "invalid value "V" for --name: <error>".
// The helpers below (ListOption, CountOption, DurationOption, FlagOption)
// make the common declarations.
//
// A built-in help option (-h, --help) stops the parse and writes the usage
// summary. Options are recognised anywhere on the line; "--" ends option
// parsing and everything after it is passed through unchanged; "-" alone is
// an ordinary argument.
//
// Thread safety: a parser is read-only while parsing; it writes through the
// targets given in its declarations.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar {

struct OptionSpec {
  char short_name = 0;     // 0: no short form
  std::string long_name;   // empty: no long form
  std::string value_name;  // shown in the usage summary, e.g. "LOCATION"; empty for a flag
  std::string description;
  std::string* value = nullptr;  // receives the value; must outlive the parser
  // Instead of `value` (exactly one of the three is set):
  bool* flag = nullptr;                                 // the option takes no value
  std::function<base::Error(const std::string&)> set;  // receives every value given

  bool takesValue() const { return flag == nullptr; }
};

// What went wrong in a parse.
enum class ParseFailure {
  kNone,
  kUnknownOption,  // an option nobody declared
  kMissingValue,   // the last argument needs a value that is not there
  kValueGiven,     // a value for an option that takes none (--json=1)
  kRefusedValue,   // the declaration's `set` refused the value
};

struct ParseOutcome {
  // The non-option arguments in their order. After a parse error: the
  // offending argument followed by the arguments not yet read.
  std::vector<std::string> args;
  bool help = false;  // the help option was given; nothing after it was read
  base::Error err;    // the parse error, if any
  ParseFailure failure = ParseFailure::kNone;
};

class OptionParser {
 public:
  // `usage_line` is the synopsis printed under "Usage:", e.g.
  // "pelmar [OPTIONS] COMMAND [ARGS...]".
  explicit OptionParser(std::string usage_line) : usage_line_(std::move(usage_line)) {}

  void Add(OptionSpec decl) { specs_.push_back(std::move(decl)); }

  // Text printed after the synopsis, after a blank line (what the program
  // or command does); should end in a newline.
  void SetDescription(std::string text) { description_ = std::move(text); }

  // Text appended to the usage summary after a blank line (e.g. the
  // commands); should end in a newline.
  void SetEpilogue(std::string text) { epilogue_ = std::move(text); }

  // Where the parser writes its error messages and the usage summary;
  // nullptr keeps it silent. Default: standard error.
  void SetOutput(FILE* f) { out_ = f; }

  ParseOutcome Parse(const std::vector<std::string>& args) const;

  // The position in `args` of the first argument that is not an option or
  // an option's value, by the declarations (nothing is stored); an unknown
  // option counts as one without a value. args.size() when there is none.
  // After "--" the next argument is the first.
  size_t FirstArgument(const std::vector<std::string>& args) const;

  // The usage summary: the synopsis, the description, the declared options
  // and the help option, each with its description, then the epilogue.
  std::string Usage() const;

  const std::vector<OptionSpec>& specs() const { return specs_; }

 private:
  const OptionSpec* findShort(char c) const;
  const OptionSpec* findLong(std::string_view name) const;
  ParseOutcome fail(const std::vector<std::string>& args, size_t at, ParseFailure why, std::string message) const;
  // Hands `text` to the declaration's target; the refusal's message, if any.
  std::optional<std::string> store(const OptionSpec& decl, const std::string& text) const;

  std::string usage_line_;
  std::vector<OptionSpec> specs_;
  std::string description_;
  std::string epilogue_;
  FILE* out_ = stderr;
};

// A repeatable option whose values are appended to *out in order. `check`,
// when set, refuses a value with an error before it is appended.
OptionSpec ListOption(std::string long_name, std::string value_name, std::string description,
                      std::vector<std::string>* out, std::function<base::Error(const std::string&)> check = {});

// An option without a value.
OptionSpec FlagOption(std::string long_name, std::string description, bool* out);

// A whole number 0 or more, written in decimal digits only ("7", not "-1",
// "+7", "7.0" or " 7"), at most 2^63 - 1.
base::Result<int64_t> ParseCount(std::string_view text);

// A duration: one or more groups of digits and a unit, s (seconds), m
// (minutes), h (hours), d (days), w (weeks), such as "30d", "2w", "12h",
// "1d12h", "90s" and "0s". Units need not be in order, but a bare number,
// an unknown unit, a sign or a total beyond 2^63 - 1 seconds is refused.
base::Result<std::chrono::seconds> ParseDuration(std::string_view text);

// An option with a count (ParseCount); *out is set when it is given.
OptionSpec CountOption(std::string long_name, std::string value_name, std::string description,
                       std::optional<int64_t>* out);

// An option with a duration (ParseDuration); *out is set when it is given.
OptionSpec DurationOption(std::string long_name, std::string value_name, std::string description,
                          std::optional<std::chrono::seconds>* out);

}  // namespace pelmar
