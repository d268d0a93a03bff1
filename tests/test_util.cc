#include "tests/test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testutil {

namespace {

std::string SanitizedTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "pelmar";
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return name;
}

}  // namespace

TempDir::TempDir()
    : TempDir([] {
        const char* tmp = getenv("TMPDIR");
        return std::string((tmp && *tmp) ? tmp : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/pelmar-" + SanitizedTestName() + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    path_ = base;
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result()->Failed()) {
    fprintf(stderr, "keeping %s\n", path_.c_str());
    return;
  }
  // Make everything writable first so that restored read-only trees go too.
  Run("chmod", {"-R", "u+rwx", path_});
  RemoveAll(path_);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f) << "open " << path;
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(f) << "write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << "open " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << "mkdir " << path << ": " << ec.message();
}

uint64_t DeviceOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&out[i], &v, 8);
  }
  for (; i < n; i++) out[i] = static_cast<char>(rng());
  return out;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  // A child that exits before reading all of its input must not kill the
  // test process with SIGPIPE: the write just fails.
  static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  RunResult res;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return res;
  }
  std::vector<std::string> env_strings;
  for (const char* keep : {"PATH", "HOME", "TZ", "TMPDIR", "LANG", "USER", "LOGNAME"}) {
    const char* v = getenv(keep);
    if (v && !opts.env.count(keep)) env_strings.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // Detach from any controlling terminal so that password prompts fail
    // the way they do under a script.
    setsid();
    execvpe(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::thread writer([&] {
    size_t off = 0;
    while (off < opts.stdin_data.size()) {
      ssize_t n = write(in_pipe[1], opts.stdin_data.data() + off, opts.stdin_data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in_pipe[1]);
  });
  auto drain = [](int fd, std::string* out) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
  };
  std::thread err_reader(drain, err_pipe[0], &res.err);
  drain(out_pipe[0], &res.out);
  err_reader.join();
  writer.join();
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  res.peak_rss_kib = static_cast<uint64_t>(usage.ru_maxrss);
  if (WIFEXITED(status)) {
    res.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.status = 128 + WTERMSIG(status);
  }
  return res;
}

namespace {

// The cache directory of every pelmar this test binary runs (unless a test
// sets XDG_CACHE_HOME itself), so that the map caches of test repositories
// stay out of the user's; removed when the binary exits.
const std::string& testCacheHome() {
  struct Dir {
    std::string path;
    ~Dir() {
      if (!path.empty()) RemoveAll(path);
    }
  };
  static const Dir dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string((tmp && *tmp) ? tmp : "/tmp") + "/pelmar-test-cache-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return Dir{"/nonexistent/pelmar-test-cache"};
    return Dir{buf.data()};
  }();
  return dir.path;
}

// Children started otherwise than through RunPelmar (exec'd directly, under
// strace or a shell) inherit it from here.
[[maybe_unused]] const bool cacheHomeExported = [] {
  setenv("XDG_CACHE_HOME", testCacheHome().c_str(), 1);
  return true;
}();

}  // namespace

RunResult RunPelmar(const std::vector<std::string>& args, const RunOptions& opts) {
  if (opts.env.count("XDG_CACHE_HOME")) return Run(PELMAR_BINARY, args, opts);
  RunOptions with_cache = opts;
  with_cache.env["XDG_CACHE_HOME"] = testCacheHome();
  return Run(PELMAR_BINARY, args, with_cache);
}

}  // namespace testutil
