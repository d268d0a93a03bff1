// A private sshd for end-to-end tests: started on 127.0.0.1 on a free port
// with a host key and a user key generated for it, reached by the real ssh
// client through a small `ssh` wrapper (first in the PATH given to pelmar)
// that adds -F with a test-local configuration. The Host alias
// kSshdHost names the server there; kSshdRefusedHost names a port where
// nothing listens.
//
// The daemon runs in its own process group and dies with the test process
// (PR_SET_PDEATHSIG); Stop and the destructor kill the group and reap it,
// so it is gone also when a test fails.
//
// It needs nothing of GoogleTest, so that the benchmarks use it too.
//
// Thread safety: one thread starts and stops it; Location, BinDir and Path
// are plain reads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sshharness {

inline constexpr const char* kSshdHost = "pelmar-sshd";
inline constexpr const char* kSshdRefusedHost = "pelmar-refused";

class Sshd {
 public:
  // Why the tests cannot run here: a missing program (scripts/deps.sh
  // installs openssh-server, openssh-client and openssh-sftp-server). Empty
  // when all are present.
  static std::string Missing() {
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/lib/openssh/sftp-server"}) {
      if (access(p, X_OK) != 0) return std::string(p) + " is not installed (scripts/deps.sh installs it)";
    }
    return "";
  }

  // Starts sshd with its files in `dir` (which must exist). Returns null and
  // sets *err when it cannot be started.
  static std::unique_ptr<Sshd> Start(const std::string& dir, std::string* err) {
    std::unique_ptr<Sshd> s(new Sshd(dir));
    *err = s->start();
    if (!err->empty()) return nullptr;
    return s;
  }

  ~Sshd() { Stop(); }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The sftp location of an absolute directory through this server.
  std::string Location(const std::string& abs_dir, const std::string& user = "") const {
    return std::string("sftp://") + (user.empty() ? "" : user + "@") + kSshdHost + "/" + abs_dir;
  }

  // The directory holding the `ssh` wrapper; put it first in PATH.
  std::string BinDir() const { return dir_ + "/bin"; }

  // PATH with the wrapper first.
  std::string Path() const {
    const char* path = getenv("PATH");
    return BinDir() + ":" + (path ? path : "/usr/bin:/bin");
  }

  int port() const { return port_; }

  // Makes the wrapper run `prefix` (words separated by blanks, may be
  // empty) in front of the real ssh client, e.g. a relay that delays the
  // traffic, and give ssh the options `ssh_opts` (such as "-c CIPHER").
  void SetTransport(const std::string& prefix, const std::string& ssh_opts = "") {
    const std::string wrapper = BinDir() + "/ssh";
    writeFile(wrapper, "#!/bin/sh\nexec " + prefix + (prefix.empty() ? "" : " ") + "/usr/bin/ssh -F '" + dir_ +
                           "/ssh_config' " + ssh_opts + (ssh_opts.empty() ? "" : " ") + "\"$@\"\n");
    chmod(wrapper.c_str(), 0755);
  }

 private:
  explicit Sshd(std::string dir) : dir_(std::move(dir)) {}

  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  static bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    return static_cast<bool>(f);
  }

  static std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Runs a program quietly; its exit status (-1 when it could not run).
  static int run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0) return -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::string start() {
    if (std::string m = Missing(); !m.empty()) return m;
    const passwd* pw = getpwuid(getuid());
    if (!pw) return "no user name for the current user";
    const std::string user = pw->pw_name;
    // The daemon refuses to start as root without its privilege separation
    // directory, which only the system's service normally makes.
    if (getuid() == 0) mkdir("/run/sshd", 0755);

    for (const char* key : {"host_key", "user_key"}) {
      const std::string file = dir_ + "/" + key;
      unlink(file.c_str());
      unlink((file + ".pub").c_str());
      if (run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", file}) != 0) {
        return "ssh-keygen failed for " + file;
      }
    }
    if (!writeFile(dir_ + "/authorized_keys", readFile(dir_ + "/user_key.pub")) ||
        !writeFile(dir_ + "/known_hosts", std::string(kSshdHost) + " " + readFile(dir_ + "/host_key.pub"))) {
      return "cannot write into " + dir_;
    }
    mkdir(BinDir().c_str(), 0755);
    SetTransport("");

    std::string last;
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = freePort();
      const int refused = freePort();
      if (port_ < 0 || refused < 0) return "no free port on 127.0.0.1";
      writeFile(dir_ + "/sshd_config",
                "Port " + std::to_string(port_) +
                    "\n"
                    "ListenAddress 127.0.0.1\n"
                    "HostKey " + dir_ + "/host_key\n"
                    "PidFile " + dir_ + "/sshd.pid\n"
                    "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
                    "StrictModes no\n"
                    "UsePAM no\n"
                    "PasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\n"
                    "PubkeyAuthentication yes\n"
                    "PermitRootLogin prohibit-password\n"
                    "MaxStartups 100\n"
                    "Subsystem sftp /usr/lib/openssh/sftp-server\n"
                    "LogLevel ERROR\n");
      const std::string host_opts =
          "  HostName 127.0.0.1\n"
          "  User " + user + "\n"
          "  IdentityFile " + dir_ + "/user_key\n"
          "  IdentitiesOnly yes\n"
          "  HostKeyAlias " + kSshdHost + "\n"
          "  UserKnownHostsFile " + dir_ + "/known_hosts\n"
          "  GlobalKnownHostsFile /dev/null\n"
          "  StrictHostKeyChecking yes\n"
          "  BatchMode yes\n"
          "  ControlMaster no\n"
          "  ControlPath none\n"
          // The default post-quantum exchange costs a noticeable part of a
          // second per connection here; the tests need no more than this.
          "  KexAlgorithms curve25519-sha256\n"
          "  LogLevel ERROR\n";
      writeFile(dir_ + "/ssh_config", std::string("Host ") + kSshdHost + "\n  Port " + std::to_string(port_) + "\n" +
                                          host_opts + "Host " + kSshdRefusedHost + "\n  Port " +
                                          std::to_string(refused) + "\n" + host_opts);

      const std::string log = dir_ + "/sshd.log";
      const std::string config = dir_ + "/sshd_config";
      pid_t pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid < 0) return "fork failed";
      setpgid(pid, pid);
      pid_ = pid;
      for (int i = 0; i < 500; i++) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (accepts(port_)) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      last = readFile(log);
      Stop();
    }
    return "sshd did not start: " + last;
  }

  const std::string dir_;
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace sshharness
