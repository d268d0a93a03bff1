// The command table: every command word that needs an opened repository, its
// function, its one-line help, its usage and its own options. The list
// printed when no command is given, the help texts and the option parser all
// come from here. "help", "init" and "version" are handled by main itself
// and are not in the table.
//
// Options of a command: its file keeps a record of them (defaults as if no
// option were given) and a declaration function that adds one OptionSpec
// per option to a parser, each pointing into that record. main parses the
// command line with the global options and those of the command word
// (command_line.h) before the command runs; a command function called
// directly sees its record as it is, normally the defaults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pelmar/cli.h"
#include "cmd/pelmar/options.h"

namespace pelmar {

base::Error commandBackup(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandCat(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandDump(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandFsck(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandKey(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandList(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandLs(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandRestore(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandSnapshots(backend::Server& be, const kolvar::Key& key,
                             const std::vector<std::string>& args);
base::Error commandForget(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandPrune(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);
base::Error commandUnlock(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args);

// Adds a command's options to a parser (see above).
using declareFunc = void (*)(OptionParser& p);

void declareBackupOptions(OptionParser& p);
void declareCatOptions(OptionParser& p);
void declareForgetOptions(OptionParser& p);
void declareFsckOptions(OptionParser& p);
void declareKeyOptions(OptionParser& p);
void declareLsOptions(OptionParser& p);
void declarePruneOptions(OptionParser& p);
void declareRestoreOptions(OptionParser& p);
void declareSnapshotsOptions(OptionParser& p);
void declareUnlockOptions(OptionParser& p);

struct Command {
  std::string_view word;
  commandFunc func;
  std::string_view help;
  // What follows the word in the usage line ("[OPTIONS] ID DIR").
  std::string_view synopsis = "";
  // More about the arguments for "help WORD", one or more lines each ended
  // by a newline; may be empty.
  std::string_view details = "";
  declareFunc declare = nullptr;  // null: no options of its own
};

// Sorted by word.
inline constexpr Command kCommands[] = {
    {"backup", commandBackup, "save a directory or file as a new snapshot", "DIR|FILE [PARENT]",
     "PARENT is a snapshot ID, a unique prefix of one, or \"latest\": the newest snapshot\n"
     "of this host and directory (none: no parent).\n"
     "A PATTERN is a shell glob (*, ?, [...], ** for any number of directories); one\n"
     "without \"/\" matches a name at any depth, one with a \"/\" the path below DIR;\n"
     "a trailing \"/\" matches directories only.\n",
     declareBackupOptions},
    {"cat", commandCat, "print an object of the repository", "blob|tree|snapshot|key|map|lock ID",
     "ID is a full object ID; a snapshot may also be named by a unique prefix or \"latest\".\n",
     declareCatOptions},
    {"dump", commandDump, "write one file of a snapshot to standard output", "ID PATH",
     "ID is a snapshot ID, a unique prefix of one, or \"latest\"; PATH is the file's path\n"
     "inside the snapshot as ls prints it, starting with the name of the directory backed up.\n"},
    {"forget", commandForget, "remove snapshots, by ID or by a retention policy", "[ID...]",
     "ID is a snapshot ID or a unique prefix of one. A policy keeps, in each group of\n"
     "snapshots, those that any of its rules keeps; buckets (hours, days, ...) are\n"
     "those that hold a snapshot, counted back from the group's newest one.\n",
     declareForgetOptions},
    {"fsck", commandFsck, "check that a snapshot, or all of them, can be read completely", "all|ID",
     "ID is a snapshot ID, a unique prefix of one, or \"latest\".\n", declareFsckOptions},
    {"key", commandKey, "list, add, remove or change the repository's password keys", "list|add|rm ID|change", "",
     declareKeyOptions},
    {"list", commandList, "print the IDs of all objects of one type", "data|trees|snapshots|maps|keys|locks"},
    {"ls", commandLs, "print the file listing of a snapshot", "ID",
     "ID is a snapshot ID, a unique prefix of one, or \"latest\".\n", declareLsOptions},
    {"prune", commandPrune, "remove the data that no snapshot needs", "",
     "Walks the trees of every snapshot and removes the maps, trees and data that none\n"
     "of them needs, and temporary files older than a day.\n",
     declarePruneOptions},
    {"restore", commandRestore, "restore a snapshot into a directory", "ID DIR",
     "ID is a snapshot ID, a unique prefix of one, or \"latest\"; DIR is made if it does not exist.\n"
     "Patterns (as for backup) match the path inside the snapshot as ls prints it, which\n"
     "starts with the name of the directory backed up. The directories leading to an\n"
     "included entry are restored too, with their metadata.\n",
     declareRestoreOptions},
    {"snapshots", commandSnapshots, "print a table of all snapshots", "", "", declareSnapshotsOptions},
    {"unlock", commandUnlock, "remove stale locks, or every lock", "",
     "A lock is stale when it was not refreshed for 30 minutes, or when it is of\n"
     "this host and its process has provably ended. A lock of a process that still\n"
     "runs on this host is kept, however old.\n",
     declareUnlockOptions},
};

// The table entry for `word`, or nullptr.
inline const Command* FindCommand(std::string_view word) {
  for (const Command& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace pelmar
