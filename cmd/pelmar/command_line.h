// The program's command line: the global options (-r), the command word, the
// options that word's command declares (commands.h), and the help texts made
// from the command table.
//
// Options are recognised anywhere on the line, before the command word as
// well as after it and its arguments; "--" ends option parsing. The parse
// first finds the command word (the first argument that is no option or
// option value, by the declarations of every command), then parses the whole
// line with the global options and those of that command only, so an option
// of another command is refused as unknown.
//
// Thread safety: main thread only (the commands' option records are plain
// globals).
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/options.h"

namespace pelmar {

struct CommandLine {
  // The command word and its arguments. After a parse error: the offending
  // argument followed by the arguments not yet read.
  std::vector<std::string> args;
  bool help = false;  // a usage summary was written; nothing else is to be done
  ParseFailure failure = ParseFailure::kNone;
};

// Declares the options every command has: -r/--repo into *repo.
void declareGlobalOptions(OptionParser& p, std::string* repo);

// Parses `argv` (without the program name) as described above. The parser
// writes its messages and usage summaries to `out`.
CommandLine ParseCommandLine(const std::vector<std::string>& argv, std::span<const Command> commands,
                             std::string* repo, FILE* out = stderr);

// The usage summary of the program (pelmar -h): the global options and one
// line per command word.
std::string GlobalUsage(std::span<const Command> commands);

// The usage summary of one command word (pelmar help WORD, pelmar WORD
// --help): its synopsis, what it does, its options and the global ones. For
// the words main handles itself too; nullopt for a word that is no command.
std::optional<std::string> CommandUsage(std::span<const Command> commands, std::string_view word);

// The "help" word: `args` are the arguments after it. With none, the
// program's usage summary, with a command word that word's, on `out`.
base::Error commandHelp(std::span<const Command> commands, const std::vector<std::string>& args, FILE* out);

}  // namespace pelmar
