// A small declaration-driven command-line option parser.
//
// Options are declared with a short name, a long name, a value name and a
// description; each takes one text value, written -r VALUE, -rVALUE,
// --repo VALUE or --repo=VALUE. A built-in help option (-h, --help) stops the
// parse and writes the usage summary. Options are recognised anywhere on the
// line; "--" ends option parsing and everything after it is passed through
// unchanged; "-" alone is an ordinary argument.
//
// Thread safety: a parser is read-only while parsing; it writes through the
// pointers given in its declarations.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar {

struct OptionSpec {
  char short_name = 0;     // 0: no short form
  std::string long_name;   // empty: no long form
  std::string value_name;  // shown in the usage summary, e.g. "LOCATION"
  std::string description;
  std::string* value = nullptr;  // receives the value; must outlive the parser
};

struct ParseOutcome {
  // The non-option arguments in their order. After a parse error: the
  // offending argument followed by the arguments not yet read.
  std::vector<std::string> args;
  bool help = false;  // the help option was given; nothing after it was read
  base::Error err;    // the parse error, if any
};

class OptionParser {
 public:
  // `usage_line` is the synopsis printed under "Usage:", e.g.
  // "pelmar [OPTIONS] COMMAND [ARGS...]".
  explicit OptionParser(std::string usage_line) : usage_line_(std::move(usage_line)) {}

  void Add(OptionSpec decl) { specs_.push_back(std::move(decl)); }

  // Text appended to the usage summary after a blank line (e.g. the
  // commands); should end in a newline.
  void SetEpilogue(std::string text) { epilogue_ = std::move(text); }

  // Where the parser writes its error messages and the usage summary;
  // nullptr keeps it silent. Default: standard error.
  void SetOutput(FILE* f) { out_ = f; }

  ParseOutcome Parse(const std::vector<std::string>& args) const;

  // The usage summary: the synopsis, the declared options and the help
  // option, each with its description, then the epilogue.
  std::string Usage() const;

 private:
  const OptionSpec* findShort(char c) const;
  const OptionSpec* findLong(std::string_view name) const;
  ParseOutcome fail(const std::vector<std::string>& args, size_t at, std::string message) const;

  std::string usage_line_;
  std::vector<OptionSpec> specs_;
  std::string epilogue_;
  FILE* out_ = stderr;
};

}  // namespace pelmar
