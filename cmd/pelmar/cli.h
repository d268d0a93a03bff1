// Routines every command of the pelmar front end shares: the fatal exit,
// password entry, opening and creating repositories, the diagnostic hook and
// the degree of parallelism fixed at start.
//
// Thread safety: errx and debug may be called from any thread; readPassword,
// open, create and commandInit belong to the main thread (they touch the
// terminal and the process's signal dispositions).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/interface.h"
#include "base/error.h"
#include "base/strings.h"  // Quote, for the "%q" of messages
#include "kolvar/key.h"
#include "kolvar/mapcache.h"
#include "kolvar/repository_format.h"

namespace pelmar {

// A command's function: the opened backend, the unlocked key and the
// arguments after the command word. An error makes main report it with
// "error executing command" and exit with status 1.
using commandFunc = base::Error (*)(backend::Server& be, const kolvar::Key& key,
                                    const std::vector<std::string>& args);

// Writes the printf-style message to standard error, with a newline appended
// when `format` is non-empty and does not end in one, and ends the process
// with status `code` at once: no destructors or exit handlers run, so other
// threads' work is simply dropped.
[[noreturn]] void errx(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The password from the environment variable `env` when it is set and not
// empty (nothing is printed then). Otherwise writes `prompt` to standard
// output, reads one line from the terminal on standard input with echo off,
// and writes a newline. If the terminal cannot be read (standard input is no
// terminal, end of input, a read error) the process ends through
// errx(2, "unable to read password: ...").
std::string readPassword(const std::string& env, const std::string& prompt);

// Opens the existing repository at location `u` (see location.h), which
// must be of a format this program reads (kolvar::RepositoryFormat: "wrong
// version %d" otherwise).
base::Result<std::unique_ptr<backend::Server>> open(const std::string& u);

// Creates a new repository of `format` at location `u`; same location rules
// as open. `fill` runs before the repository is marked as one (see
// CreateLocal).
base::Result<std::unique_ptr<backend::Server>> create(
    const std::string& u, const kolvar::RepositoryFormat& format,
    const std::function<base::Error(backend::Server&)>& fill = {});

// The "init" command: asks for the new password twice, derives the first
// key, creates the repository at `repo` (the location text as the user gave
// it) with that key's file written before the version file, and reports
// where. Failures end the process with status 1 (2 when the password cannot
// be read). A killed init leaves either no repository or a complete one
// (directories without a version file are not one).
base::Error commandInit(const std::string& repo);

// The local map cache of the repository `key` opens, in the user's cache
// directory (kolvar::MapCache::DefaultRoot); none when `off` (--no-cache) or
// when no cache directory is known.
std::optional<kolvar::MapCache> mapCacheFor(const kolvar::Key& key, bool off);

// Diagnostic hook; prints nothing in release builds.
void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Number of threads that may run the program's concurrent work at once: the
// machine's CPU count (at least 1), fixed the first time it is asked for;
// main asks before anything else.
unsigned Parallelism();

// Raises the soft limit of open files to the hard one: the scan and the
// restore hold one descriptor per directory level of the tree they walk.
void RaiseOpenFileLimit();

// The environment variable that lets a crash leave a core file: "1" keeps
// the process's core file limit and its dumpability as they were.
inline constexpr const char* kCoreDumpsVariable = "PELMAR_CORE_DUMPS";

// Unless kCoreDumpsVariable is "1": sets the core file limit to 0 (soft and
// hard) and makes the process not dumpable, so that no crash writes the
// password, the keys or the S3 secret into a core file. main calls it
// before anything else.
void NoCoreDumps();

// Zeroes a password (or another secret) that is no longer needed and
// empties the string.
void ForgetSecret(std::string* secret);

// Zeroes the value of the environment variable `name` in place and unsets
// it: the password taken from there is not left in the process's memory.
void ForgetSecretVariable(const char* name);

}  // namespace pelmar
