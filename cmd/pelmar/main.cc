#include "cmd/pelmar/main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/pelmar/cli.h"
#include "cmd/pelmar/command_line.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/options.h"

namespace pelmar {

namespace {

#ifdef PELMAR_VERSION
constexpr const char* version = PELMAR_VERSION;
#else
constexpr const char* version = "compiled manually";
#endif

}  // namespace

int Main(int argc, char** argv) {
  NoCoreDumps();
  Parallelism();
  RaiseOpenFileLimit();
  // The log carries the fatal start-up errors of a remote connection.
  base::SetLogOutput(stdout);

  const char* env_repo = std::getenv("KOLVAR_REPOSITORY");
  std::string repo = env_repo ? env_repo : "";

  // An unknown option is not fatal here: it comes back as the first argument
  // and is then refused as an unknown command. A refused value has been
  // reported by the parser already.
  CommandLine parsed =
      ParseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), kCommands, &repo);
  if (parsed.help) return 0;
  if (parsed.failure == ParseFailure::kRefusedValue) return 1;
  std::vector<std::string>& args = parsed.args;

  // Like -h, help needs no repository.
  if (!args.empty() && args[0] == "help") {
    if (base::Error err = commandHelp(kCommands, std::vector<std::string>(args.begin() + 1, args.end()), stdout)) {
      errx(1, "%s", err.text().c_str());
    }
    return 0;
  }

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
  // The password has served: the key holds what the command needs. So has
  // an object store's secret in the environment (the backend keeps its
  // copy for signing).
  ForgetSecret(&pw);
  for (const char* name : {"KOLVAR_PASSWORD", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
    ForgetSecretVariable(name);
  }
  if (!key.ok()) errx(2, "unable to open repo: %s", key.error().text().c_str());

  // The backend and the key stay alive for the whole run of the command.
  if (base::Error err = command->func(**be, **key, rest)) {
    errx(1, "error executing command %s: %s", base::Quote(cmd).c_str(), err.text().c_str());
  }
  return 0;
}

}  // namespace pelmar
