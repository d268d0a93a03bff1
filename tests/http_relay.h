// An HTTP/1.1 relay on 127.0.0.1 in front of an S3 endpoint, for the fault
// tests and the slow-link benchmark of the S3 backend. Requests and replies
// pass byte for byte (the Host header and everything else that is signed
// stay as the client sent them; the gateway checks the signature over what
// it receives and does not compare Host with its own address), on one
// upstream connection per client connection, with keep-alive. At run time
// it can
//   - answer 503 with an S3 SlowDown error body instead of forwarding a
//     request (the request body is read and thrown away, and the connection
//     stays open, as a store that sheds load does);
//   - reset the client's connection (RST, through SO_LINGER 0) halfway
//     through a reply body or halfway through a request body;
//   - hold every reply back for a fixed time before passing it on, which
//     adds that much to each round trip (interim "100 Continue" replies
//     included), bandwidth unlimited.
// Which requests a fault hits is a Share: every Nth eligible one, or each
// with a probability, optionally only one method and at most so many.
// Counters say what it did.
//
// When the upstream cannot be reached, the client's connection is reset,
// as a client talking to a stopped gateway directly would see its
// connection refused.
//
// It needs nothing of GoogleTest, so that the benchmarks use it too.
//
// Thread safety: all methods may be called from any thread while the relay
// runs; one thread per client connection does the relaying.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httprelay {

// Which of the eligible requests a fault hits.
struct Share {
  int every = 0;          // every Nth one (1: all); 0: use `fraction`
  double fraction = 0;    // each with this probability
  uint64_t seed = 1;      // of the random choice
  int limit = -1;         // at most this many hits; -1: no bound
  std::string method;     // only requests with this method ("PUT"); "": any

  static Share None() { return {}; }
  static Share Every(int n) { return Share{.every = n}; }
  static Share Fraction(double f, uint64_t seed = 1) { return Share{.fraction = f, .seed = seed}; }
  Share& Only(std::string m) {
    method = std::move(m);
    return *this;
  }
  Share& AtMost(int n) {
    limit = n;
    return *this;
  }
};

struct Counters {
  uint64_t connections = 0;      // client connections accepted
  uint64_t requests = 0;         // request heads read from clients
  uint64_t forwarded = 0;        // requests passed on upstream
  uint64_t slow_downs = 0;       // 503 SlowDown answers given
  uint64_t response_resets = 0;  // connections reset inside a reply body
  uint64_t request_resets = 0;   // connections reset inside a request body
  uint64_t delayed = 0;          // replies held back by the delay
  uint64_t upstream_failures = 0;  // upstream connects that failed
};

class HttpRelay {
 public:
  // Listens on a free port of 127.0.0.1 and relays to upstream_host:port
  // (an IPv4 address). Null with *err set when it cannot listen.
  static std::unique_ptr<HttpRelay> Start(const std::string& upstream_host, int upstream_port, std::string* err);

  // Stops accepting, cuts every open connection and waits for the
  // connection threads.
  ~HttpRelay();
  HttpRelay(const HttpRelay&) = delete;
  HttpRelay& operator=(const HttpRelay&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", what a client puts in its URL.
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The faults; each replaces the previous setting of its kind and starts
  // its count anew. Share::None() turns one off.
  void SetSlowDown(const Share& s);
  void SetResetInResponse(const Share& s);  // replies with a body of 2 bytes or more
  void SetResetInRequest(const Share& s);   // requests with a Content-Length of 2 or more
  void SetDelay(std::chrono::milliseconds d);
  // All faults off and no delay.
  void Clear();

  Counters counters() const;

 private:
  struct Rule {
    Share share;
    uint64_t seen = 0;  // eligible requests so far
    int hits = 0;
    uint64_t rng = 1;
  };
  struct Conn;

  HttpRelay() = default;
  void acceptLoop();
  void serve(Conn* c);
  bool decide(Rule& r, const std::string& method);
  // Registers an upstream socket of a connection so that the destructor can
  // cut it; -1 unregisters.
  void setUpstream(Conn* c, int fd);
  // Closes (or resets) the client socket of a connection at its end.
  void closeClient(Conn* c, bool reset);

  std::string upstream_host_;
  int upstream_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // protects the rules, the delay and conns_
  Rule slow_down_, reset_response_, reset_request_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::unique_ptr<Conn>> conns_;

  struct AtomicCounters {
    std::atomic<uint64_t> connections{0}, requests{0}, forwarded{0}, slow_downs{0}, response_resets{0},
        request_resets{0}, delayed{0}, upstream_failures{0};
  } n_;

  friend class Session;
};

}  // namespace httprelay
