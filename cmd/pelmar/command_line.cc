/*
 * Turns the argument list into a command's arguments and option values, and builds the usage texts
 * from the same command table. Parsing and help share two parser builders, one for the program and
 * one for a single command, so the options a usage text shows are those the parser accepts.
 * ParseCommandLine picks between them after finding the command word; the help functions pick by
 * the word they are given. Option values are written through pointers, into the caller's repo
 * string and the commands' own records.
 */
#include "cmd/pelmar/command_line.h"

#include <algorithm>

#include "base/strings.h"

namespace pelmar {

namespace {

// The words main handles itself, for the help texts.
constexpr Command kBuiltins[] = {
    {"help", nullptr, "print the usage and options of a command", "[COMMAND]"},
    {"init", nullptr, "create a new repository"},
    {"version", nullptr, "print the program's version"},
};

const Command* findIn(std::span<const Command> commands, std::string_view word) {
  for (const Command& c : commands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// The caller's table is searched first, so an entry there would win over a built-in of the same
// word.
const Command* findWord(std::span<const Command> commands, std::string_view word) {
  if (const Command* c = findIn(commands, word)) return c;
  return findIn(kBuiltins, word);
}

// "Commands:" and one line per command word, sorted.
std::string commandList(std::span<const Command> commands) {
  std::vector<const Command*> all;
  for (const Command& c : commands) all.push_back(&c);
  for (const Command& c : kBuiltins) all.push_back(&c);
  std::sort(all.begin(), all.end(), [](const Command* a, const Command* b) { return a->word < b->word; });
  // The longest word sets the help column: with "snapshots" (9) as the longest, "ls" is followed
  // by 9 - 2 + 2 = 9 spaces.
  size_t width = 0;
  for (const Command* c : all) width = std::max(width, c->word.size());
  std::string out = "Commands:\n";
  for (const Command* c : all) {
    out += "  " + std::string(c->word) + std::string(width - c->word.size() + 2, ' ') + std::string(c->help) +
           "\n";
  }
  return out;
}

OptionParser globalParser(std::span<const Command> commands, std::string* repo) {
  OptionParser p("pelmar [OPTIONS] COMMAND [ARGS...]");
  declareGlobalOptions(p, repo);
  p.SetEpilogue(commandList(commands));
  return p;
}

// The parser for one command: its own options first, then the global ones.
OptionParser commandParser(const Command& c, std::string* repo) {
  // "restore" gives "pelmar restore [OPTIONS] ID DIR"; "list" declares no options of its own, so
  // its line goes straight to the synopsis.
  std::string line = "pelmar " + std::string(c.word);
  if (c.declare) line += " [OPTIONS]";
  if (!c.synopsis.empty()) line += " " + std::string(c.synopsis);
  OptionParser p(line);
  std::string description(c.help);
  if (!description.empty() && description[0] >= 'a' && description[0] <= 'z') {
    description[0] = static_cast<char>(description[0] - 'a' + 'A');
  }
  p.SetDescription(description + ".\n" + std::string(c.details));
  if (c.declare) c.declare(p);
  declareGlobalOptions(p, repo);
  return p;
}

}  // namespace

void declareGlobalOptions(OptionParser& p, std::string* repo) {
  p.Add({.short_name = 'r',
         .long_name = "repo",
         .value_name = "LOCATION",
         .description = "Repository directory to backup to/restore from",
         .value = repo});
}

CommandLine ParseCommandLine(const std::vector<std::string>& argv, std::span<const Command> commands,
                             std::string* repo, FILE* out) {
  // Finding the word needs to know which options take a value, whichever
  // command they belong to.
  std::string scratch;
  // This parser only locates the word, so -r is bound to a scratch string here and not to the
  // caller's repo.
  OptionParser all("");
  declareGlobalOptions(all, &scratch);
  for (const Command& c : commands) {
    if (c.declare) c.declare(all);
  }
  const size_t at = all.FirstArgument(argv);
  // Built-in words are not looked up here: "init", like an unknown word or none at all, gets the
  // global parser, which refuses command options.
  const Command* command = at < argv.size() ? findIn(commands, argv[at]) : nullptr;

  OptionParser parser = command ? commandParser(*command, repo) : globalParser(commands, repo);
  parser.SetOutput(out);
  ParseOutcome o = parser.Parse(argv);
  return CommandLine{.args = std::move(o.args), .help = o.help, .failure = o.failure};
}

std::string GlobalUsage(std::span<const Command> commands) {
  // A target for -r that is needed only while the usage text is built.
  std::string repo;
  return globalParser(commands, &repo).Usage();
}

std::optional<std::string> CommandUsage(std::span<const Command> commands, std::string_view word) {
  const Command* c = findWord(commands, word);
  if (!c) return std::nullopt;
  std::string repo;
  return commandParser(*c, &repo).Usage();
}

base::Error commandHelp(std::span<const Command> commands, const std::vector<std::string>& args, FILE* out) {
  if (args.size() > 1) return base::Error::New("usage: help [COMMAND]");
  std::string text;
  if (args.empty()) {
    text = GlobalUsage(commands);
  } else if (std::optional<std::string> usage = CommandUsage(commands, args[0])) {
    text = *usage;
  } else {
    // Returned before anything is written, so an unknown word leaves `out` untouched.
    return base::Errorf("unknown command: %s", base::Quote(args[0]).c_str());
  }
  std::fputs(text.c_str(), out);
  return base::Error();
}

}  // namespace pelmar
