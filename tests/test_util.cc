/*
 * Supplies gtest-based tests with scratch directories, file helpers, seeded bytes and child
 * processes. Running pelmar goes through the general runner, which builds the argument vector and
 * process options and hands both to testsupport::RunProgram. A cache directory shared by the whole
 * process is created during static initialization and exported to our own environment, then passed
 * again explicitly to pelmar, because the runner's list of inherited variables leaves it out.
 */
#include "tests/test_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace testutil {

namespace {

std::string SanitizedTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "pelmar";
  // Parameterized tests have slashes in their names, which would act as path separators in the
  // template: "All/Copy.Runs/0" becomes "All_Copy.Runs_0".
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
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
  // buffer.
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
  // lstat does not follow a final symlink, so a dangling link counts as existing.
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
  // Whole 8-byte words come first, then one draw per leftover byte: n = 20 takes two words and
  // four single draws. Changing this split changes the bytes a given seed yields.
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&out[i], &v, 8);
  }
  for (; i < n; i++) out[i] = static_cast<char>(rng());
  return out;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  testsupport::ProgramOptions po;
  po.env = opts.env;
  po.inherit = std::vector<std::string>{"PATH", "HOME", "TZ", "TMPDIR", "LANG", "USER", "LOGNAME"};
  po.input = opts.stdin_data;
  po.cwd = opts.cwd;
  po.new_session = true;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, po);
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
  // Built once, on the first call. Both returns construct the object directly in the static; a
  // named local that got copied would delete the directory in its own destructor.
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
  // The final 1 replaces a value already set in the caller's environment.
  setenv("XDG_CACHE_HOME", testCacheHome().c_str(), 1);
  return true;
}();

}  // namespace

RunResult RunPelmar(const std::vector<std::string>& args, const RunOptions& opts) {
  // Only the key's presence counts, so a test that sets the variable to an empty string also keeps
  // its own value.
  if (opts.env.count("XDG_CACHE_HOME")) return Run(PELMAR_BINARY, args, opts);
  RunOptions with_cache = opts;
  with_cache.env["XDG_CACHE_HOME"] = testCacheHome();
  return Run(PELMAR_BINARY, args, with_cache);
}

}  // namespace testutil
