#include "cmd/pelmar/cli.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include "backend/local.h"
#include "backend/s3.h"
#include "backend/sftp.h"
#include "base/strings.h"
#include "cmd/pelmar/location.h"

namespace pelmar {

void errx(int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = base::VSprintf(format, ap);
  va_end(ap);
  // The newline depends on the format, not on the message: an error text
  // that ends in a newline of its own gives an empty line after it.
  if (format[0] != '\0' && !std::string_view(format).ends_with('\n')) msg += '\n';
  std::fflush(stdout);
  std::fputs(msg.c_str(), stderr);
  std::fflush(stderr);
  _exit(code);
}

void RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void NoCoreDumps() {
  if (const char* asked = std::getenv(kCoreDumpsVariable); asked && std::string_view(asked) == "1") return;
  struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  // Also where the core goes to a program (the limit does not bind that).
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ForgetSecret(std::string* secret) {
  if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
  secret->clear();
}

void ForgetSecretVariable(const char* name) {
  if (char* v = std::getenv(name)) OPENSSL_cleanse(v, std::strlen(v));
  (void)::unsetenv(name);
}

unsigned Parallelism() {
  static const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

namespace {

// Terminal settings to put back when a signal ends the process while echo is
// off. Written before the handlers are installed, read only by them.
termios savedTerminal;

void restoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  // The handler was installed with SA_RESETHAND: the default action runs
  // once this handler returns.
  raise(sig);
}

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Switches echo off on standard input for its lifetime and restores the
// previous settings on every way out, a fatal signal included.
class EchoOff {
 public:
  base::Error Start() {
    if (!isatty(STDIN_FILENO)) return base::Error::New("standard input is not a terminal");
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return base::PosixError("tcgetattr", "", errno);
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndDie;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    // A signal the process was told to ignore stays ignored.
    for (size_t i = 0; i < std::size(kFatalSignals); i++) {
      sigaction(kFatalSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kFatalSignals[i], &sa, nullptr);
    }
    handlers_ = true;
    termios t = savedTerminal;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return base::PosixError("tcsetattr", "", errno);
    changed_ = true;
    return {};
  }

  ~EchoOff() {
    if (changed_) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    if (handlers_) {
      for (size_t i = 0; i < std::size(kFatalSignals); i++) sigaction(kFatalSignals[i], &old_[i], nullptr);
    }
  }

 private:
  bool handlers_ = false;
  bool changed_ = false;
  struct sigaction old_[std::size(kFatalSignals)]{};
};

// One line from the terminal on standard input, without the line end. Read
// a byte at a time so that nothing after the line is taken from standard
// input.
base::Result<std::string> readLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PosixError("read", "", errno);
    if (n == 0) {
      if (line.empty()) return base::Error::New("end of input");
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::string readPassword(const std::string& env, const std::string& prompt) {
  if (!env.empty()) {
    const char* v = std::getenv(env.c_str());
    if (v && *v) return v;
  }
  // Echo goes off before the prompt appears, so that nothing typed in
  // answer to it is ever shown.
  // errx skips destructors, so the terminal is restored before it can run.
  base::Result<std::string> pw = [&]() -> base::Result<std::string> {
    EchoOff guard;
    base::Error err = guard.Start();
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    if (err) return err;
    return readLine();
  }();
  if (!pw.ok()) errx(2, "unable to read password: %s", pw.error().text().c_str());
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return std::move(pw).value();
}

namespace {

using ServerResult = base::Result<std::unique_ptr<backend::Server>>;
// What a new repository gets stored before its version file marks it done.
using Fill = std::function<base::Error(backend::Server&)>;

// A repository opened is read only in a format this program knows; that is
// decided once the backend has read the version file, before anything else
// is said about the repository.
base::Error checkFormat(const backend::Server& be) { return kolvar::RepositoryFormat::Of(be).error(); }

ServerResult openLocal(const Location& loc) {
  ASSIGN_OR_RETURN(std::unique_ptr<backend::Local> be, backend::OpenLocal(loc.dir));
  TRY(checkFormat(*be));
  return std::unique_ptr<backend::Server>(std::move(be));
}

ServerResult createLocal(const Location& loc, const kolvar::RepositoryFormat& format, const Fill& fill) {
  ASSIGN_OR_RETURN(std::unique_ptr<backend::Local> be, backend::CreateLocal(loc.dir, fill, format.version()));
  return std::unique_ptr<backend::Server>(std::move(be));
}

// A server that cannot flush files leaves a backup's durability to its own
// write-back; the user is told once per run.
void noteDurability(const backend::SFTP& be) {
  static std::once_flag once;
  if (be.SyncsObjects()) return;
  std::call_once(once, [] {
    std::fflush(stdout);
    std::fputs(
        "note: the sftp server does not offer fsync@openssh.com; stored objects are not flushed to its disk "
        "explicitly\n",
        stderr);
  });
}

ServerResult openSFTP(const Location& loc) {
  ASSIGN_OR_RETURN(std::unique_ptr<backend::SFTP> be, backend::OpenSFTP(loc.dir, loc.program, loc.args));
  TRY(checkFormat(*be));
  noteDurability(*be);
  return std::unique_ptr<backend::Server>(std::move(be));
}

ServerResult createSFTP(const Location& loc, const kolvar::RepositoryFormat& format, const Fill& fill) {
  ASSIGN_OR_RETURN(std::unique_ptr<backend::SFTP> be,
                   backend::CreateSFTP(loc.dir, loc.program, loc.args, fill, format.version()));
  noteDurability(*be);
  return std::unique_ptr<backend::Server>(std::move(be));
}

// An object store: the credentials and region come from the environment
// (or ~/.aws/credentials), never from the command line.
ServerResult openS3(const Location& loc) {
  ASSIGN_OR_RETURN(backend::S3Config cfg, backend::S3ConfigFromEnv());
  ASSIGN_OR_RETURN(std::unique_ptr<backend::S3> be, backend::OpenS3(loc.text, std::move(cfg)));
  TRY(checkFormat(*be));
  return std::unique_ptr<backend::Server>(std::move(be));
}

ServerResult createS3(const Location& loc, const kolvar::RepositoryFormat& format, const Fill& fill) {
  ASSIGN_OR_RETURN(backend::S3Config cfg, backend::S3ConfigFromEnv());
  ASSIGN_OR_RETURN(std::unique_ptr<backend::S3> be,
                   backend::CreateS3(loc.text, std::move(cfg), fill, format.version()));
  return std::unique_ptr<backend::Server>(std::move(be));
}

// The kinds of repository store, by location scheme: how a location is
// opened and how a new repository is made there.
struct BackendKind {
  std::string_view scheme;  // compared without regard to case; "" for a local path
  ServerResult (*open)(const Location&);
  ServerResult (*create)(const Location&, const kolvar::RepositoryFormat&, const Fill&);
};

constexpr BackendKind kBackends[] = {
    {"", openLocal, createLocal},
    {"s3", openS3, createS3},
    {"s3+http", openS3, createS3},
};
// Every scheme not in the table reaches the far side through ssh; its text
// is not examined.
constexpr BackendKind kRemoteDefault = {"*", openSFTP, createSFTP};

const BackendKind& backendFor(const Location& loc) {
  for (const BackendKind& k : kBackends) {
    if (k.scheme.size() == loc.scheme.size() &&
        std::equal(k.scheme.begin(), k.scheme.end(), loc.scheme.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return k;
    }
  }
  return kRemoteDefault;
}

}  // namespace

base::Result<std::unique_ptr<backend::Server>> open(const std::string& u) {
  ASSIGN_OR_RETURN(Location loc, ParseLocation(u));
  return backendFor(loc).open(loc);
}

base::Result<std::unique_ptr<backend::Server>> create(
    const std::string& u, const kolvar::RepositoryFormat& format,
    const std::function<base::Error(backend::Server&)>& fill) {
  ASSIGN_OR_RETURN(Location loc, ParseLocation(u));
  return backendFor(loc).create(loc, format, fill);
}

base::Error commandInit(const std::string& repo) {
  std::string pw = readPassword("KOLVAR_PASSWORD", "enter password for new backend: ");
  std::string pw2 = readPassword("KOLVAR_PASSWORD", "enter password again: ");
  if (pw != pw2) errx(1, "passwords do not match");

  // The slow derivation comes first, so that an init stopped while it runs
  // leaves nothing behind; the key file is then stored before the version
  // file marks the directory as a repository.
  auto key = kolvar::NewKey(pw);
  ForgetSecret(&pw);
  ForgetSecret(&pw2);
  ForgetSecretVariable("KOLVAR_PASSWORD");
  if (!key.ok())
    errx(1, "creating key in backend at %s failed: %s\n", repo.c_str(), key.error().text().c_str());
  base::Error key_err;
  auto be = create(repo, kolvar::RepositoryFormat::ForNewRepository(), [&](backend::Server& s) {
    key_err = kolvar::StoreKey(s, key->get());
    return key_err;
  });
  if (key_err) errx(1, "creating key in backend at %s failed: %s\n", repo.c_str(), key_err.text().c_str());
  if (!be.ok()) errx(1, "creating backend at %s failed: %s\n", repo.c_str(), be.error().text().c_str());
  if (base::Error err = (*be)->Sync()) {
    errx(1, "creating key in backend at %s failed: %s\n", repo.c_str(), err.text().c_str());
  }

  std::printf("created kolvar backend at %s\n", (*be)->Location().c_str());
  return {};
}

std::optional<kolvar::MapCache> mapCacheFor(const kolvar::Key& key, bool off) {
  if (off) return std::nullopt;
  std::string root = kolvar::MapCache::DefaultRoot();
  if (root.empty()) return std::nullopt;
  return std::optional<kolvar::MapCache>(std::in_place, std::move(root), key);
}

}  // namespace pelmar
