// The program's log output: lines prefixed with the local date and time
// ("2006/01/02 15:04:05 "), used for the few failures that end the program
// before any command runs (a transport process that cannot be started).
// Lines go to standard error until SetLogOutput names another stream; the
// front end directs them to standard output at start.
//
// Thread safety: all functions may be called from any thread; each line is
// written whole.
#pragma once

#include <cstdio>

namespace base {

// Directs later log lines to `f` (not owned; it must stay open).
void SetLogOutput(FILE* f);

// Writes one line: the date and time, a blank and the formatted message. A
// newline is added when the message does not end in one.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logf, then ends the process with exit status 1 at once (standard output
// and error flushed, no destructors or exit handlers run).
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
