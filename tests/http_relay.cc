#include "tests/http_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace httprelay {

struct HttpRelay::Conn {
  int client = -1;    // protected by the relay's mu_ (written only at the end)
  int upstream = -1;  // protected by the relay's mu_
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

constexpr size_t kMaxHead = 64 * 1024;

// Sends a reset instead of an orderly close: whatever is still unsent is
// thrown away and the peer's next read fails with ECONNRESET.
void resetAndClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Buffered reading from a socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Reads up to and including the blank line that ends a message head.
  // False on end of stream, error or an oversized head.
  bool ReadHead(std::string* head) {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        *head = buf_.substr(pos_, end + 4 - pos_);
        pos_ = end + 4;
        return true;
      }
      if (buf_.size() - pos_ > kMaxHead || !fill()) return false;
    }
  }

  // One line with its CRLF.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        *line = buf_.substr(pos_, end + 2 - pos_);
        pos_ = end + 2;
        return true;
      }
      if (buf_.size() - pos_ > kMaxHead || !fill()) return false;
    }
  }

  // Passes `n` bytes to `sink` (a callable taking string_view and returning
  // false to stop). False when the stream ends first or the sink stops.
  template <typename Sink>
  bool Copy(uint64_t n, Sink&& sink) {
    while (n > 0) {
      if (pos_ == buf_.size() && !fill()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - pos_));
      if (!sink(std::string_view(buf_).substr(pos_, take))) return false;
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // Passes everything until the end of the stream.
  template <typename Sink>
  bool CopyToEnd(Sink&& sink) {
    for (;;) {
      if (pos_ < buf_.size()) {
        if (!sink(std::string_view(buf_).substr(pos_))) return false;
        pos_ = buf_.size();
      }
      if (!fill()) return true;
    }
  }

  // Passes a chunked body (chunks, the last chunk and the trailer) through.
  template <typename Sink>
  bool CopyChunked(Sink&& sink) {
    std::string line;
    for (;;) {
      if (!ReadLine(&line) || !sink(line)) return false;
      uint64_t size = strtoull(line.c_str(), nullptr, 16);
      if (size == 0) break;
      if (!Copy(size + 2, sink)) return false;
    }
    for (;;) {
      if (!ReadLine(&line) || !sink(line)) return false;
      if (line == "\r\n") return true;
    }
  }

 private:
  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// What the relay needs to know of a message head.
struct Head {
  std::string first;  // request line or status line, without CRLF
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
  bool close = false;  // Connection: close
};

Head parseHead(const std::string& raw) {
  Head h;
  size_t eol = raw.find("\r\n");
  h.first = raw.substr(0, eol);
  size_t pos = eol + 2;
  while (pos < raw.size()) {
    size_t end = raw.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string_view line(raw.data() + pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string value = lower(trim(line.substr(colon + 1)));
    if (name == "content-length") {
      h.content_length = strtoull(value.c_str(), nullptr, 10);
    } else if (name == "transfer-encoding") {
      h.chunked = value.find("chunked") != std::string::npos;
    } else if (name == "expect") {
      h.expect_continue = value == "100-continue";
    } else if (name == "connection") {
      h.close = value.find("close") != std::string::npos;
    }
  }
  return h;
}

int statusOf(const Head& h) {
  // "HTTP/1.1 200 OK"
  size_t sp = h.first.find(' ');
  return sp == std::string::npos ? 0 : atoi(h.first.c_str() + sp + 1);
}

std::string slowDownReply(bool head_request, uint64_t n, bool close) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code><Message>Please reduce your request "
      "rate.</Message><RequestId>relay-" + std::to_string(n) + "</RequestId></Error>\n";
  std::string r = "HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nContent-Length: " +
                  std::to_string(head_request ? 0 : body.size()) + "\r\n";
  r += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  r += "\r\n";
  if (!head_request) r += body;
  return r;
}

int connectTo(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// One client connection: reads requests, applies the faults, forwards.
class Session {
 public:
  Session(HttpRelay& relay, HttpRelay::Conn& conn) : r_(relay), c_(conn), client_(conn.client) {}

  void Run() {
    while (!r_.stopping_ && one()) {
    }
    closeUpstream(false);
    r_.closeClient(&c_, reset_client_);
  }

 private:
  // Relays one exchange; false when the connection is to end.
  bool one() {
    std::string raw;
    if (!client_.ReadHead(&raw)) return false;
    const uint64_t n = ++r_.n_.requests;
    const Head req = parseHead(raw);
    const std::string method = req.first.substr(0, req.first.find(' '));
    const bool head_request = method == "HEAD";

    bool slow_down, reset_request;
    {
      std::lock_guard<std::mutex> lock(r_.mu_);
      slow_down = r_.decide(r_.slow_down_, method);
      reset_request = !slow_down && req.content_length && *req.content_length >= 2 &&
                      r_.decide(r_.reset_request_, method);
    }

    if (slow_down) {
      if (req.expect_continue && !reply("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      auto discard = [](std::string_view) { return true; };
      if (req.chunked ? !client_.CopyChunked(discard)
                      : !client_.Copy(req.content_length.value_or(0), discard)) {
        return false;
      }
      r_.n_.slow_downs++;
      return reply(slowDownReply(head_request, n, req.close)) && !req.close;
    }

    if (!ensureUpstream()) {
      r_.n_.upstream_failures++;
      reset_client_ = true;
      return false;
    }
    if (!sendAll(up_fd_, raw)) return dropUpstream();
    r_.n_.forwarded++;
    auto toUpstream = [this](std::string_view s) { return sendAll(up_fd_, s); };

    bool body_sent = !req.content_length && !req.chunked;
    if (req.expect_continue && !body_sent) {
      // The client waits for the go-ahead (or a final answer) before it
      // sends the body.
      std::string rhead;
      if (!upstream_->ReadHead(&rhead)) return dropUpstream();
      Head rh = parseHead(rhead);
      if (statusOf(rh) != 100) {
        // A final answer before the body: the body never comes or comes
        // unasked for; either way this connection is done afterwards.
        relayReply(rhead, rh, method);
        return false;
      }
      if (!reply(rhead)) return false;
    }
    if (!body_sent) {
      if (reset_request) {
        // Half the body, then a reset: the gateway sees a short upload.
        const uint64_t half = *req.content_length / 2;
        client_.Copy(half, toUpstream);
        r_.n_.request_resets++;
        reset_client_ = true;
        closeUpstream(true);
        return false;
      }
      bool ok = req.chunked ? client_.CopyChunked(toUpstream) : client_.Copy(*req.content_length, toUpstream);
      if (!ok) return false;
    }
    for (;;) {
      std::string rhead;
      if (!upstream_->ReadHead(&rhead)) return dropUpstream();
      Head rh = parseHead(rhead);
      const int status = statusOf(rh);
      if (status >= 100 && status < 200) {
        if (!reply(rhead)) return false;
        continue;
      }
      if (!relayReply(rhead, rh, method)) return false;
      return !req.close;
    }
  }

  // Passes a final reply (head and body) to the client, with the delay and
  // maybe a reset halfway. False when the connection is to end.
  bool relayReply(const std::string& rhead, const Head& rh, const std::string& method) {
    const bool head_request = method == "HEAD";
    const int status = statusOf(rh);
    const bool no_body = head_request || status == 204 || status == 304;
    const bool until_close = !no_body && !rh.content_length && !rh.chunked;
    bool reset = false;
    if (!no_body && (rh.chunked || until_close || *rh.content_length >= 2)) {
      std::lock_guard<std::mutex> lock(r_.mu_);
      reset = r_.decide(r_.reset_response_, method);
    }
    if (!reply(rhead)) return false;
    auto toClient = [this](std::string_view s) { return sendAll(c_.client, s); };
    if (reset) {
      // Half the body (a chunked or open-ended one: its first piece), then
      // a reset.
      if (rh.content_length) {
        upstream_->Copy(*rh.content_length / 2, toClient);
      } else {
        std::string line;
        if (upstream_->ReadLine(&line)) sendAll(c_.client, line);
      }
      r_.n_.response_resets++;
      reset_client_ = true;
      closeUpstream(true);
      return false;
    }
    if (no_body) return !rh.close;
    if (until_close) {
      upstream_->CopyToEnd(toClient);
      return false;
    }
    bool ok = rh.chunked ? upstream_->CopyChunked(toClient) : upstream_->Copy(*rh.content_length, toClient);
    if (!ok) {
      // The upstream ended inside the body: so does the client's view.
      reset_client_ = true;
      closeUpstream(true);
      return false;
    }
    if (rh.close) {
      closeUpstream(false);
      return false;
    }
    return true;
  }

  // Sends a reply head (or a whole made-up reply) after the delay.
  bool reply(std::string_view s) {
    std::chrono::milliseconds d;
    {
      std::lock_guard<std::mutex> lock(r_.mu_);
      d = r_.delay_;
    }
    if (d.count() > 0) {
      std::this_thread::sleep_for(d);
      r_.n_.delayed++;
    }
    return sendAll(c_.client, s);
  }

  bool ensureUpstream() {
    if (up_fd_ >= 0) return true;
    up_fd_ = connectTo(r_.upstream_host_, r_.upstream_port_);
    if (up_fd_ < 0) return false;
    r_.setUpstream(&c_, up_fd_);
    upstream_.emplace(up_fd_);
    return true;
  }

  // The upstream ended or failed before a reply was complete: the client's
  // connection ends without a reply, as when a server closes an idle
  // connection, and the client retries on a new one.
  bool dropUpstream() {
    closeUpstream(false);
    return false;
  }

  void closeUpstream(bool reset) {
    if (up_fd_ < 0) return;
    r_.setUpstream(&c_, -1);
    if (reset) {
      resetAndClose(up_fd_);
    } else {
      close(up_fd_);
    }
    up_fd_ = -1;
    upstream_.reset();
  }

  HttpRelay& r_;
  HttpRelay::Conn& c_;
  Reader client_;
  int up_fd_ = -1;
  std::optional<Reader> upstream_;
  bool reset_client_ = false;
};

std::unique_ptr<HttpRelay> HttpRelay::Start(const std::string& upstream_host, int upstream_port, std::string* err) {
  std::unique_ptr<HttpRelay> r(new HttpRelay());
  r->upstream_host_ = upstream_host;
  r->upstream_port_ = upstream_port;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *err = std::string("relay: cannot listen on 127.0.0.1: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  r->listen_fd_ = fd;
  r->port_ = ntohs(a.sin_port);
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  return r;
}

HttpRelay::~HttpRelay() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) {
      if (c->client >= 0) shutdown(c->client, SHUT_RDWR);
      if (c->upstream >= 0) shutdown(c->upstream, SHUT_RDWR);
    }
    conns.swap(conns_);
  }
  for (auto& c : conns) c->thread.join();
}

void HttpRelay::acceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    if (stopping_) {
      close(fd);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    n_.connections++;
    auto conn = std::make_unique<Conn>();
    conn->client = fd;
    Conn* c = conn.get();
    std::vector<std::unique_ptr<Conn>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Finished connections are joined here, so that a long run with many
      // short connections does not pile up threads.
      auto keep = std::partition(conns_.begin(), conns_.end(), [](const auto& x) { return !x->done.load(); });
      std::move(keep, conns_.end(), std::back_inserter(finished));
      conns_.erase(keep, conns_.end());
      c->thread = std::thread([this, c] {
        Session(*this, *c).Run();
        c->done = true;
      });
      conns_.push_back(std::move(conn));
    }
    for (auto& f : finished) f->thread.join();
  }
}

void HttpRelay::closeClient(Conn* c, bool reset) {
  int fd;
  {
    // The destructor shuts the socket down under the same lock, so it never
    // touches a number that has been closed and given out again.
    std::lock_guard<std::mutex> lock(mu_);
    fd = c->client;
    c->client = -1;
  }
  if (reset) {
    resetAndClose(fd);
  } else {
    close(fd);
  }
}

void HttpRelay::setUpstream(Conn* c, int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  c->upstream = fd;
}

bool HttpRelay::decide(Rule& r, const std::string& method) {
  if (r.share.every <= 0 && r.share.fraction <= 0) return false;
  if (!r.share.method.empty() && r.share.method != method) return false;
  if (r.share.limit >= 0 && r.hits >= r.share.limit) return false;
  r.seen++;
  bool hit;
  if (r.share.every > 0) {
    hit = r.seen % static_cast<uint64_t>(r.share.every) == 0;
  } else {
    // xorshift64*
    r.rng ^= r.rng >> 12;
    r.rng ^= r.rng << 25;
    r.rng ^= r.rng >> 27;
    const uint64_t x = r.rng * 0x2545F4914F6CDD1DULL;
    hit = static_cast<double>(x >> 11) / static_cast<double>(1ULL << 53) < r.share.fraction;
  }
  if (hit) r.hits++;
  return hit;
}

namespace {
void setRule(std::mutex& mu, auto& rule, const Share& s) {
  std::lock_guard<std::mutex> lock(mu);
  rule.share = s;
  rule.seen = 0;
  rule.hits = 0;
  rule.rng = s.seed ? s.seed : 1;
}
}  // namespace

void HttpRelay::SetSlowDown(const Share& s) { setRule(mu_, slow_down_, s); }
void HttpRelay::SetResetInResponse(const Share& s) { setRule(mu_, reset_response_, s); }
void HttpRelay::SetResetInRequest(const Share& s) { setRule(mu_, reset_request_, s); }

void HttpRelay::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = d;
}

void HttpRelay::Clear() {
  SetSlowDown(Share::None());
  SetResetInResponse(Share::None());
  SetResetInRequest(Share::None());
  SetDelay(std::chrono::milliseconds(0));
}

Counters HttpRelay::counters() const {
  Counters c;
  c.connections = n_.connections;
  c.requests = n_.requests;
  c.forwarded = n_.forwarded;
  c.slow_downs = n_.slow_downs;
  c.response_resets = n_.response_resets;
  c.request_resets = n_.request_resets;
  c.delayed = n_.delayed;
  c.upstream_failures = n_.upstream_failures;
  return c;
}

}  // namespace httprelay
