// A deliberately small SFTP server for the tests, run as the transport
// program: it speaks on its standard input and output and misbehaves on
// cue. With --backing it forwards everything to a real server (started as
// its own child) and only steps in where told to, so that the tests can
// fault a connection in the middle of real work.
//
//   sftp_fake_server [--backing=PROGRAM] [--strip=EXTENSION]
//                    [--init=KIND] [--fault=KIND] [--on-type=T] [--skip=N]
//                    [--hold=K] [--code=C] [--exit=STATUS] [--log=FILE]
//
// --log=FILE appends one line per request after INIT: its packet type, and
// for EXTENDED requests also the extension's name ("200 fsync@openssh.com").
// --init=KIND answers INIT badly instead of with a version 3 VERSION:
//   exit, garbage, version2, oversized, truncated.
// --fault=KIND: requests of packet type T (any type when not given) are
// forwarded until N of them have passed; the next K are held back
// unanswered, and once K are held the fault happens:
//   garbage     a reply of a packet type that does not exist
//   unknown-id  a STATUS reply to a request ID nobody sent
//   oversized   a length field of 2 GiB, then silence
//   short       a packet too short to hold a type and an ID
//   truncated   the first bytes of a packet, then exit
//   exit        exit at once with --exit's status (default 3)
//   wrong-type  a DATA reply to the first held request, whatever it was
//   status      a STATUS reply with code C to each held request; the
//               connection then goes on normally
// Without --backing, only VERSION is answered (announcing
// fsync@openssh.com unless stripped) and requests that are not held get
// "operation unsupported".
// After a breaking fault the server reads its input to the end and exits
// with status 0 (or --exit's).
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Options {
  std::string backing;
  std::vector<std::string> strip;
  std::string init;
  std::string fault;
  int on_type = -1;
  int skip = 0;
  int hold = 1;
  uint32_t code = 4;
  int exit_status = -1;
  std::string log;
};

Options opts;
std::mutex out_mu;  // one packet at a time to the client
bool fired = false;  // a breaking fault has happened; protected by out_mu

uint32_t getU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void putU32(std::string* s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) *s += static_cast<char>((v >> shift) & 0xff);
}

std::string str(std::string_view s) {
  std::string out;
  putU32(&out, static_cast<uint32_t>(s.size()));
  out += s;
  return out;
}

// A whole packet with its length field.
std::string packet(uint8_t type, const std::string& body) {
  std::string out;
  putU32(&out, static_cast<uint32_t>(body.size() + 1));
  out += static_cast<char>(type);
  out += body;
  return out;
}

std::string status(uint32_t id, uint32_t code) {
  std::string body;
  putU32(&body, id);
  putU32(&body, code);
  body += str("fake");
  body += str("");
  return packet(101, body);
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Standard output may be a pipe rather than a socket.
      n = ::write(fd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void toClient(std::string_view s) {
  std::lock_guard<std::mutex> lock(out_mu);
  if (!fired) (void)writeAll(STDOUT_FILENO, s);
}

// Reads one packet with its length field; false at the end of input.
bool readPacket(int fd, std::string* pkt) {
  auto readN = [fd](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  char len[4];
  if (!readN(len, 4)) return false;
  uint32_t n = getU32(len);
  if (n > (1u << 24)) return false;
  pkt->assign(len, 4);
  pkt->resize(4 + n);
  return readN(pkt->data() + 4, n);
}

[[noreturn]] void drainAndExit() {
  char buf[65536];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  _exit(opts.exit_status >= 0 ? opts.exit_status : 0);
}

// Performs a breaking fault; `held` are the IDs of the held requests.
void breakConnection(const std::vector<uint32_t>& held) {
  std::lock_guard<std::mutex> lock(out_mu);
  if (opts.fault == "exit") _exit(opts.exit_status >= 0 ? opts.exit_status : 3);
  std::string out;
  if (opts.fault == "garbage") {
    std::string body;
    putU32(&body, held.empty() ? 1 : held[0]);
    body += "not an sftp reply";
    out = packet(250, body);
  } else if (opts.fault == "unknown-id") {
    out = status(0xdeadbeef, 0);
  } else if (opts.fault == "oversized") {
    putU32(&out, 0x7fffffff);
    out += "xxxx";
  } else if (opts.fault == "short") {
    putU32(&out, 2);
    out += std::string("\x65\x00", 2);
  } else if (opts.fault == "truncated") {
    putU32(&out, 100);
    out += std::string("\x65\x00\x00\x00\x01", 5) + "partial";
    (void)writeAll(STDOUT_FILENO, out);
    _exit(opts.exit_status >= 0 ? opts.exit_status : 0);
  } else if (opts.fault == "wrong-type") {
    std::string body;
    putU32(&body, held.empty() ? 1 : held[0]);
    body += str("data nobody asked for");
    out = packet(103, body);
  }
  (void)writeAll(STDOUT_FILENO, out);
  fired = true;
}

void answerInit(int backing) {
  std::string pkt;
  if (!readPacket(STDIN_FILENO, &pkt)) _exit(0);
  const std::string& kind = opts.init;
  if (kind == "exit") _exit(opts.exit_status >= 0 ? opts.exit_status : 3);
  if (kind == "garbage") {
    (void)writeAll(STDOUT_FILENO, "Welcome to the machine!\n");
    drainAndExit();
  }
  if (kind == "oversized") {
    (void)writeAll(STDOUT_FILENO, std::string("\x7f\xff\xff\xff\x02", 5));
    drainAndExit();
  }
  if (kind == "truncated") {
    (void)writeAll(STDOUT_FILENO, std::string("\x00\x00\x00\x40\x02\x00\x00", 7));
    _exit(0);
  }
  if (kind == "version2") {
    std::string body;
    putU32(&body, 2);
    (void)writeAll(STDOUT_FILENO, packet(2, body));
    drainAndExit();
  }
  std::string version;
  if (backing >= 0) {
    if (!writeAll(backing, pkt) || !readPacket(backing, &version)) _exit(1);
  } else {
    std::string body;
    putU32(&body, 3);
    body += str("fsync@openssh.com") + str("1");
    version = packet(2, body);
  }
  // The VERSION reply with the extensions named by --strip left out.
  std::string_view rest(version);
  std::string body = std::string(rest.substr(5, 4));
  rest.remove_prefix(9);
  while (rest.size() >= 4) {
    uint32_t n = getU32(rest.data());
    std::string name(rest.substr(4, n));
    rest.remove_prefix(4 + n);
    uint32_t m = getU32(rest.data());
    std::string data(rest.substr(4, m));
    rest.remove_prefix(4 + m);
    bool drop = false;
    for (const std::string& s : opts.strip) drop |= s == name;
    if (!drop) body += str(name) + str(data);
  }
  (void)writeAll(STDOUT_FILENO, packet(2, body));
}

int startBacking(pid_t* pid) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  std::string prog = opts.backing;
  char* argv[] = {prog.data(), nullptr};
  if (posix_spawn(pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) _exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  return sv[0];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&a](const char* name) -> const char* {
      size_t n = strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    const char* v;
    if ((v = val("--backing="))) opts.backing = v;
    else if ((v = val("--strip="))) opts.strip.push_back(v);
    else if ((v = val("--init="))) opts.init = v;
    else if ((v = val("--fault="))) opts.fault = v;
    else if ((v = val("--on-type="))) opts.on_type = atoi(v);
    else if ((v = val("--skip="))) opts.skip = atoi(v);
    else if ((v = val("--hold="))) opts.hold = atoi(v);
    else if ((v = val("--code="))) opts.code = static_cast<uint32_t>(atoi(v));
    else if ((v = val("--exit="))) opts.exit_status = atoi(v);
    else if ((v = val("--log="))) opts.log = v;
    else {
      fprintf(stderr, "sftp_fake_server: unknown argument %s\n", a.c_str());
      return 2;
    }
  }

  pid_t backing_pid = -1;
  int backing = opts.backing.empty() ? -1 : startBacking(&backing_pid);
  answerInit(backing);

  std::thread replies;
  if (backing >= 0) {
    replies = std::thread([backing] {
      std::string pkt;
      while (readPacket(backing, &pkt)) toClient(pkt);
    });
  }

  FILE* log = opts.log.empty() ? nullptr : fopen(opts.log.c_str(), "a");
  int matched = 0;
  std::vector<uint32_t> held;
  bool done = false;  // the fault has happened
  std::string pkt;
  while (readPacket(STDIN_FILENO, &pkt)) {
    uint8_t type = pkt.size() > 4 ? static_cast<uint8_t>(pkt[4]) : 0;
    uint32_t id = pkt.size() >= 9 ? getU32(pkt.data() + 5) : 0;
    if (log) {
      std::string line = std::to_string(type);
      if (type == 200 && pkt.size() >= 13) line += " " + pkt.substr(13, getU32(pkt.data() + 9));
      fprintf(log, "%s\n", line.c_str());
      fflush(log);
    }
    bool matches = !opts.fault.empty() && !done && (opts.on_type < 0 || opts.on_type == type);
    if (matches && matched++ >= opts.skip) {
      held.push_back(id);
      if (static_cast<int>(held.size()) < opts.hold) continue;
      done = true;
      if (opts.fault == "status") {
        for (uint32_t h : held) toClient(status(h, opts.code));
        continue;
      }
      breakConnection(held);
      drainAndExit();
    }
    if (backing >= 0) {
      if (!writeAll(backing, pkt)) break;
    } else {
      toClient(status(id, 8));
    }
  }
  if (backing >= 0) {
    ::shutdown(backing, SHUT_WR);
    replies.join();
    int st;
    waitpid(backing_pid, &st, 0);
  }
  return opts.exit_status >= 0 ? opts.exit_status : 0;
}
