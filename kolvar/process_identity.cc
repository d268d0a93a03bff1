#include "kolvar/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kolvar {

namespace {

// The files read here are a few hundred bytes; more is not what we look for.
constexpr size_t kMaxProcFile = 16 << 10;

// The whole of a small file of /proc; nullopt with errno set when it cannot
// be read.
std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxProcFile) break;
  }
  ::close(fd);
  return text;
}

std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') end++;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The line of a /proc text that starts with `key` (such as "NSpid:"),
// without the key.
std::optional<std::string_view> procLine(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key)) return line.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

// Whether start times read here compare with those of other processes: the
// boot clock of this process's time namespace is the host's. Without time
// namespaces (no timens_offsets file) it is.
bool bootClockShared() {
  std::optional<std::string> offsets = readProcFile("/proc/self/timens_offsets");
  if (!offsets) return errno == ENOENT;
  std::optional<std::string_view> boot = procLine(*offsets, "boottime");
  if (!boot) return true;
  const std::vector<std::string_view> w = words(*boot);
  return w.size() == 2 && w[0] == "0" && w[1] == "0";
}

// Whether /proc numbers processes as this process's PID namespace does (it
// may be the mount of an outer namespace, in a process started by unshare
// --pid without a /proc of its own): this process's NSpid line then holds
// one PID, its own.
bool procShowsOwnNamespace() {
  std::optional<std::string> status = readProcFile("/proc/self/status");
  if (!status) return false;
  std::optional<std::string_view> nspid = procLine(*status, "NSpid:");
  if (!nspid) return false;
  const std::vector<std::string_view> w = words(*nspid);
  return w.size() == 1 && parseUint(w[0]) == static_cast<uint64_t>(::getpid());
}

// A boot ID as the kernel writes it: a UUID, lower-case hex and dashes.
std::string bootID() {
  std::optional<std::string> text = readProcFile("/proc/sys/kernel/random/boot_id");
  if (!text) return "";
  const std::string_view id = base::TrimSpace(*text);
  if (id.empty() || id.size() > 64) return "";
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return "";
  }
  return std::string(id);
}

ProcessIdentity readSelf() {
  ProcessIdentity self;
  self.boot_id = bootID();
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != 0) self.pid_namespace = st.st_ino;
  if (bootClockShared()) {
    if (std::optional<std::string> stat = readProcFile("/proc/self/stat")) self.start_time = ParseStatStartTime(*stat);
  }
  return self;
}

}  // namespace

const ProcessIdentity& ProcessIdentity::Self() {
  static const ProcessIdentity self = readSelf();
  return self;
}

ProcessProbe ProbeProcess(int64_t pid) {
  ProcessProbe p;
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return p;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    p.exists = false;
    return p;
  }
  if (!procShowsOwnNamespace() || !bootClockShared()) return p;
  if (std::optional<std::string> stat = readProcFile("/proc/" + std::to_string(pid) + "/stat")) {
    p.start_time = ParseStatStartTime(*stat);
  }
  return p;
}

std::optional<uint64_t> ParseStatStartTime(std::string_view stat) {
  // "PID (COMMAND) STATE PPID ...": the command may hold anything, so the
  // fields are counted from the last closing parenthesis on.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> w = words(stat.substr(close + 1));
  // w[0] is the 3rd field.
  constexpr size_t kStartTime = 22 - 3;
  if (w.size() <= kStartTime) return std::nullopt;
  std::string_view field = w[kStartTime];
  while (!field.empty() && field.back() == '\n') field.remove_suffix(1);
  return parseUint(field);
}

}  // namespace kolvar
