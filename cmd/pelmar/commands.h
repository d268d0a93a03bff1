// The command table: every command word that needs an opened repository, its
// function and its one-line help. The list printed when no command is given
// and the help text both come from here. "init" and "version" are handled by
// main itself and are not in the table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pelmar/cli.h"

namespace pelmar {

base::Error commandBackup(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandCat(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandFsck(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandKey(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandList(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandLs(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandRestore(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandSnapshots(backend::Server& be, const kolvar::Key& key,
                             const std::vector<std::string>& args);

struct Command {
  std::string_view word;
  commandFunc func;
  std::string_view help;
};

// Sorted by word.
inline constexpr Command kCommands[] = {
    {"backup", commandBackup, "save a directory or file as a new snapshot"},
    {"cat", commandCat, "print an object of the repository"},
    {"fsck", commandFsck, "check that a snapshot, or all of them, can be read completely"},
    {"key", commandKey, "list, add, remove or change the repository's password keys"},
    {"list", commandList, "print the IDs of all objects of one type"},
    {"ls", commandLs, "print the file listing of a snapshot"},
    {"restore", commandRestore, "restore a snapshot into a directory"},
    {"snapshots", commandSnapshots, "print a table of all snapshots"},
};

// The table entry for `word`, or nullptr.
inline const Command* FindCommand(std::string_view word) {
  for (const Command& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace pelmar
