#include "cmd/pelmar/main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/pelmar/cli.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/options.h"

namespace pelmar {

namespace {

#ifdef PELMAR_VERSION
constexpr const char* version = PELMAR_VERSION;
#else
constexpr const char* version = "compiled manually";
#endif

// The words main handles itself, for the help text.
constexpr Command kBuiltins[] = {
    {"init", nullptr, "create a new repository"},
    {"version", nullptr, "print the program's version"},
};

// "Commands:" and one line per command word, sorted.
std::string commandHelp() {
  std::vector<const Command*> all;
  for (const Command& c : kCommands) all.push_back(&c);
  for (const Command& c : kBuiltins) all.push_back(&c);
  std::sort(all.begin(), all.end(), [](const Command* a, const Command* b) { return a->word < b->word; });
  size_t width = 0;
  for (const Command* c : all) width = std::max(width, c->word.size());
  std::string out = "Commands:\n";
  for (const Command* c : all) {
    out += "  " + std::string(c->word) + std::string(width - c->word.size() + 2, ' ') + std::string(c->help) +
           "\n";
  }
  return out;
}

}  // namespace

int Main(int argc, char** argv) {
  Parallelism();
  RaiseOpenFileLimit();
  // The log carries the fatal start-up errors of a remote connection.
  base::SetLogOutput(stdout);

  const char* env_repo = std::getenv("KOLVAR_REPOSITORY");
  std::string repo = env_repo ? env_repo : "";

  OptionParser parser("pelmar [OPTIONS] COMMAND [ARGS...]");
  parser.Add({.short_name = 'r',
              .long_name = "repo",
              .value_name = "LOCATION",
              .description = "Repository directory to backup to/restore from",
              .value = &repo});
  parser.SetEpilogue(commandHelp());
  // An unknown option is not fatal here: it comes back as the first argument
  // and is then refused as an unknown command.
  ParseOutcome parsed = parser.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.help) return 0;
  std::vector<std::string>& args = parsed.args;

  if (repo.empty()) errx(1, "no repository specified, use -r or KOLVAR_REPOSITORY variable\n");

  if (args.empty()) {
    std::vector<std::string> words = {"init"};
    for (const Command& c : kCommands) words.emplace_back(c.word);
    std::sort(words.begin(), words.end());
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : "|") + w;
    std::printf("nothing to do, available commands: [%s]\n", joined.c_str());
    return 0;
  }

  const std::string cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (cmd == "init") {
    if (base::Error err = commandInit(repo)) {
      errx(1, "error executing command %s: %s", base::Quote(cmd).c_str(), err.text().c_str());
    }
    return 0;
  }
  if (cmd == "version") {
    std::printf("%s\n", version);
    return 0;
  }

  const Command* command = FindCommand(cmd);
  if (!command) errx(1, "unknown command: %s\n", base::Quote(cmd).c_str());

  auto be = open(repo);
  if (!be.ok()) errx(1, "unable to open repo: %s", be.error().text().c_str());

  std::string pw = readPassword("KOLVAR_PASSWORD", "Enter Password for Repository: ");

  auto key = kolvar::SearchKey(**be, pw);
  if (!key.ok()) errx(2, "unable to open repo: %s", key.error().text().c_str());

  // The backend and the key stay alive for the whole run of the command.
  if (base::Error err = command->func(**be, **key, rest)) {
    errx(1, "error executing command %s: %s", base::Quote(cmd).c_str(), err.text().c_str());
  }
  return 0;
}

}  // namespace pelmar
