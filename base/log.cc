/*
 * Stamps formatted messages with the local time and writes them to one shared stream. Logf and
 * Fatalf both go through vlog, which builds the text first and holds the mutex just for the
 * writes. The stream pointer is atomic, so it can be switched while other threads log.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "base/strings.h"

namespace base {

namespace {

std::atomic<FILE*> output{nullptr};
std::mutex writeMutex;  // keeps lines of different threads apart

void vlog(const char* format, va_list ap) {
  std::string msg = VSprintf(format, ap);
  if (msg.empty() || msg.back() != '\n') msg += '\n';
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  FILE* f = output.load();
  if (!f) f = stderr;
  std::lock_guard<std::mutex> lock(writeMutex);
  std::fputs(stamp, f);
  std::fputs(msg.c_str(), f);
  std::fflush(f);
}

}  // namespace

void SetLogOutput(FILE* f) { output.store(f); }

void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(format, ap);
  va_end(ap);
}

void Fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(format, ap);
  va_end(ap);
  // _exit does not flush stdio buffers, so pending output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace base
