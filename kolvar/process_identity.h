// What tells a process of this host apart from every other process that
// had or will have its PID, for lock records (lock.h): a PID means nothing
// outside its PID namespace and its boot, and is used again once its
// process has ended. The parts are read from /proc with plain POSIX calls:
// they are facts about processes, not files of the file system a backup
// reads, so base::FS() is not asked.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvar {

// A part that cannot be read is absent.
struct ProcessIdentity {
  // The kernel's random ID of this boot (/proc/sys/kernel/random/boot_id);
  // another machine, a clone of this one, or this one after a reboot has
  // another.
  std::string boot_id;
  // The inode of the PID namespace (/proc/self/ns/pid), unique among the
  // namespaces that exist at one time during a boot.
  std::optional<uint64_t> pid_namespace;
  // When the process started: clock ticks after boot, as the 22nd field of
  // /proc/PID/stat gives it. Absent in a time namespace that shifts the boot
  // clock, where the value would not compare with those of other processes.
  std::optional<uint64_t> start_time;

  // This process, read once.
  static const ProcessIdentity& Self();
};

// What can be seen here of the process that has a given PID in this
// process's PID namespace.
struct ProcessProbe {
  // False only when the kernel says that no process has the PID (kill with
  // signal 0 fails with ESRCH); a PID that cannot be asked about exists.
  bool exists = true;
  // Absent where it cannot be read: /proc shows another PID namespace than
  // this process's, hides the process, or the boot clock is shifted.
  std::optional<uint64_t> start_time;
};

// Probes `pid` of this PID namespace.
ProcessProbe ProbeProcess(int64_t pid);

// The start time in the text of a /proc/PID/stat file: its 22nd field,
// counted after the command name in parentheses (which may itself hold
// blanks and parentheses); absent when the text has no such field.
std::optional<uint64_t> ParseStatStartTime(std::string_view stat);

}  // namespace kolvar
