// The S3 backend against a scripted HTTP server on 127.0.0.1: the requests
// it makes (keys, signed headers, listing pages), the statuses it retries
// and the ones it does not, bodies refused by their length, connections
// reset without a reply, and replies with other bytes than asked for.
// Label: concurrent
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/s3.h"
#include "backend/sigv4.h"
#include "kolvar/repository_format.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

// Runs the S3 backend against a scripted HTTP server inside the test process. Connection threads
// parse each request into a FakeRequest, pass it to the test's handler, log it and send back the
// FakeReply. Most handlers forward to a MemoryBucket, which behaves like a small S3 bucket, and
// some inject statuses, dropped connections or false lengths first. Handlers run on server
// threads, so whatever they capture must be thread-safe and declared before the server, whose
// destructor joins those threads. Tests then check both the backend's results and the log of
// requests as sent.
struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Returns the first header of that name, or "" when there is none, so an absent header and an
  // empty one look alike. The comparison is exact, so callers pass the name in lower case, as
  // serve stores it.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

// Handlers build this with aggregate initialization such as {404, ""}, so status and body must
// stay the first two fields, in this order.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string extra_headers;  // "Name: value\r\n" lines
  bool reset = false;         // close the connection without replying
  long long content_length = -1;  // announced instead of the body's size when set
};

// An HTTP/1.1 server with keep-alive that answers each request with what
// the handler returns. Every connection has its own thread; the destructor
// stops them all.
class FakeS3Server {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Port 0 in the bind address lets the kernel pick a free port, which getsockname then reads
  // back, so test processes running side by side do not collide. The accept thread starts last,
  // once lfd_ and port_ are set.
  explicit FakeS3Server(Handler h) : handler_(std::move(h)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeS3Server() {
    stop_ = true;
    // Joined first: after this nothing appends to conns_ or threads_, so the steps below see all
    // connections.
    accept_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Wakes threads blocked in recv on an idle keep-alive connection. Without it the joins below
      // would wait for the client to hang up.
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu_, because serve takes mu_ to log a request and would deadlock with
    // a destructor that held it.
    for (std::thread& t : threads_) t.join();
    ::close(lfd_);
  }

  int port() const { return port_; }
  std::string location(const std::string& path) const {
    return "s3+http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // Returns a copy made under the lock, as connection threads may append while the caller looks
  // through the result.
  std::vector<FakeRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop takes to notice stop_. A blocking accept would
      // hold up the destructor until another client connected.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Appends whatever has arrived, at most 64 KiB, and returns false on end of stream or error.
  // Callers loop, because one request may come in several pieces and one piece may hold the end of
  // the head and the start of the body.
  static bool readMore(int fd, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Handles one connection until the peer closes it or a reply ends it. buf carries over from one
  // request to the next, so bytes received beyond the current request are kept for the following
  // one.
  void serve(int fd) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(fd, buf)) return;
      }
      FakeRequest req;
      std::string head = buf.substr(0, end);
      // Drops the head and its four-byte blank-line terminator; what is left in buf is the
      // beginning of the body, possibly nothing.
      buf.erase(0, end + 4);
      size_t sp1 = head.find(' ');
      size_t sp2 = head.find(' ', sp1 + 1);
      req.method = head.substr(0, sp1);
      // For "PUT /bkt/repo/version HTTP/1.1", sp1 is 3 and sp2 is 21, so the target is the 17
      // characters from index 4.
      req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = head.find("\r\n");
      size_t length = 0;
      // pos stands on the CRLF before a header line. The head was cut before its final CRLF, so
      // the last header has no CRLF after it: next is then npos, the line runs to the end of the
      // head and the loop stops.
      while (pos != std::string::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        // Advanced before the colon check, so that the continue below moves on to the next line
        // instead of repeating this one.
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        // The body's extent comes from this header alone. Without it length stays 0 and the
        // request has an empty body.
        if (name == "content-length") length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      while (buf.size() < length) {
        if (!readMore(fd, buf)) return;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      FakeReply rep = handler_(req);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Logged before the reply goes out, so a client that has its reply also finds the request
        // in requests(). Requests answered with a reset are logged too.
        seen_.push_back(req);
      }
      if (rep.reset) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      // A content_length of 0 or more replaces the true size in the header, while the body is sent
      // as it is. This lets a test announce bytes that never come.
      const long long announced =
          rep.content_length >= 0 ? rep.content_length : static_cast<long long>(rep.body.size());
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nContent-Length: " +
                        std::to_string(announced) + "\r\n" + rep.extra_headers + "\r\n";
      // A reply to HEAD announces the length of the object but carries no body. Sending one would
      // make the client read those bytes as the start of the next reply.
      if (req.method != "HEAD") out += rep.body;
      // MSG_NOSIGNAL turns a write to a connection the client has already closed into an error
      // return. Otherwise SIGPIPE would end the whole test process.
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
      // After an overridden length the two sides may disagree on where the reply ends, so the
      // connection cannot carry another request.
      if (rep.content_length >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;             // protected by mu_
  std::vector<std::thread> threads_;   // protected by mu_
  std::vector<FakeRequest> seen_;      // protected by mu_
};

const char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// Millisecond delays keep tests that go through several retries short. The config keeps the
// pointer to reports, so the vector must outlive the backend; null drops the lines.
backend::S3Config testConfig(std::vector<std::string>* reports) {
  backend::S3Config cfg;
  cfg.cred = {"AKIDTEST", kSecret, ""};
  cfg.retry.initial = std::chrono::milliseconds(1);
  cfg.retry.max_delay = std::chrono::milliseconds(5);
  cfg.retry.report = [reports](const std::string& line) {
    // Being static, the mutex is shared by all copies of the callback, so reports from concurrent
    // requests do not race on the vector.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (reports) reports->push_back(line);
  };
  cfg.http.connect_timeout_ms = 5000;
  cfg.http.stall_timeout_s = 5;
  return cfg;
}

// Builds the XML error document of S3. Code and message are inserted without escaping, so they
// must not contain markup characters.
FakeReply errorReply(int status, const std::string& code, const std::string& message = "") {
  return {status, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message +
                      "</Message></Error>"};
}

// An in-memory bucket: PUT, GET, HEAD, DELETE of keys, and ListObjectsV2
// with pages of `page` keys, continuation tokens being the last key
// returned with a few characters that need encoding.
class MemoryBucket {
 public:
  explicit MemoryBucket(size_t page = 1000) : page_(page) {}

  // Holds the lock for the whole request. The test for an existing key and the store after it are
  // therefore one step, and of two concurrent conditional PUTs of a key exactly one succeeds.
  FakeReply operator()(const FakeRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string target = req.target;
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    if (target.rfind("/bkt", 0) != 0) return errorReply(404, "NoSuchBucket");
    // Cuts off "/bkt/": "/bkt/repo/version" becomes "repo/version". Both "/bkt" and "/bkt/" give
    // the empty key, which stands for the bucket itself.
    std::string key = target.size() > 5 ? target.substr(5) : "";
    if (key.empty() && req.method == "PUT") {
      bucket_made_ = true;
      return {200, ""};
    }
    // Answers 404 until a PUT has made the bucket, so an init can find out whether it has to
    // create it.
    if (key.empty() && req.method == "HEAD") return {bucket_made_ ? 200 : 404, ""};
    if (key.empty() && req.method == "GET") return list(query);
    if (req.method == "PUT") {
      // The conditional PUT: an existing object is left untouched and the client gets 412. A PUT
      // without the header overwrites.
      if (req.Header("if-none-match") == "*" && objects_.contains(key)) {
        return errorReply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
      }
      objects_[key] = req.body;
      return {200, ""};
    }
    auto it = objects_.find(key);
    // Deleting a key that does not exist also gives 204, as S3 does.
    if (req.method == "DELETE") {
      if (it != objects_.end()) objects_.erase(it);
      return {204, ""};
    }
    if (it == objects_.end()) return errorReply(404, "NoSuchKey", "The specified key does not exist.");
    // Serves HEAD as well as GET; the server takes the length from the body and leaves out the
    // bytes for HEAD.
    return {200, it->second};
  }

  // Stores directly, without a request or the existence check, so tests can plant stray keys and
  // replace an object's bytes behind the backend's back.
  void put(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[key] = value;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return objects_.size();
  }

 private:
  // Splits the raw query at '&' first and decodes only the value found, so an encoded '&' inside a
  // value does not end it. A missing parameter gives "".
  static std::string param(const std::string& query, const std::string& name) {
    size_t pos = 0;
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (kv.rfind(name + "=", 0) == 0) return decode(kv.substr(name.size() + 1));
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return "";
  }
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '%' && i + 2 < s.size() + 0 + 1) {
        // Two hex digits make one byte: in "repo%2Fdata", "2F" is 47, which is '/'. A '+' is kept
        // as a plus, not turned into a space.
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // Returns one page in key order. The token names the last key of the page before, so the server
  // keeps no state between pages.
  FakeReply list(const std::string& query) {
    const std::string prefix = param(query, "prefix");
    std::string token = param(query, "continuation-token");
    if (!token.empty()) {
      if (token.rfind("t+/=", 0) != 0) return errorReply(400, "InvalidArgument", "bad token");
      token = token.substr(4);
    }
    // The listing request must carry max-keys, since stoul throws on an empty string. The page
    // size given to the constructor caps it, which forces paging even when the client asks for
    // 1000.
    size_t max = std::stoul(param(query, "max-keys"));
    max = std::min(max, page_);
    std::string xml = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    size_t n = 0;
    std::string last;
    bool more = false;
    // upper_bound starts strictly after the token's key, so no key is returned twice. An empty
    // token sorts before all stored keys and starts at the first.
    for (auto it = objects_.upper_bound(token); it != objects_.end(); ++it) {
      if (it->first.rfind(prefix, 0) != 0) continue;
      // Checked only when a further matching key turns up, so a page that is exactly full but last
      // is not marked truncated: 14 keys in pages of 7 take two requests, not three.
      if (n == max) {
        more = true;
        break;
      }
      xml += "<Contents><Key>" + it->first + "</Key><Size>" + std::to_string(it->second.size()) + "</Size></Contents>";
      last = it->first;
      n++;
    }
    xml += std::string("<IsTruncated>") + (more ? "true" : "false") + "</IsTruncated>";
    if (more) xml += "<NextContinuationToken>t+/=" + last + "</NextContinuationToken>";
    return {200, xml + "</ListBucketResult>"};
  }

  const size_t page_;
  std::mutex mu_;
  bool bucket_made_ = false;                    // protected by mu_
  std::map<std::string, std::string> objects_;  // protected by mu_
};

// Runs a full init below bkt/repo. A failure is recorded and gives null, so callers must assert on
// the result before using it.
std::unique_ptr<backend::S3> create(FakeS3Server& srv, std::vector<std::string>* reports = nullptr) {
  auto be = backend::CreateS3(srv.location("bkt/repo"), testConfig(reports));
  EXPECT_TRUE(be.ok()) << be.error().text();
  return be.ok() ? std::move(be).value() : nullptr;
}

TEST(S3Backend, KeysMirrorTheLocalLayoutAndRequestsAreSigned) {
  MemoryBucket bucket;
  FakeS3Server srv([&](const FakeRequest& r) { return bucket(r); });
  std::unique_ptr<backend::S3> be = create(srv);
  ASSERT_TRUE(be);
  EXPECT_EQ(kolvar::RepositoryFormat::Of(*be)->version(), 1u);
  // Forgets the requests of the init, so that the count below covers the single Create.
  srv.clear();

  const std::string data = "some object bytes";
  backend::ID id;
  ASSERT_FALSE(be->Create(backend::kData, data, &id));
  EXPECT_EQ(id, backend::IDFromData(data));
  std::vector<FakeRequest> reqs = srv.requests();
  // One conditional PUT, no HEAD before it.
  ASSERT_EQ(reqs.size(), 1u);
  const std::string key = "/bkt/repo/data/" + id.String().substr(0, 2) + "/" + id.String();
  EXPECT_EQ(reqs[0].Header("if-none-match"), "*");
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, key);
  EXPECT_EQ(reqs[0].body, data);
  // An object's ID is the SHA-256 of its bytes, and in hex that is also the payload hash S3
  // expects in this header.
  EXPECT_EQ(reqs[0].Header("x-amz-content-sha256"), id.String());
  EXPECT_EQ(reqs[0].Header("host"), "127.0.0.1:" + std::to_string(srv.port()));
  const std::string auth = reqs[0].Header("authorization");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u) << auth;
  // Pins the region, the service and the exact list of signed headers, in the sorted order
  // Signature Version 4 asks for. if-none-match is sent but is not in the list. The date in the
  // scope varies and is left out of the check.
  EXPECT_NE(auth.find("/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "),
            std::string::npos)
      << auth;
  for (const FakeRequest& r : reqs) {
    EXPECT_EQ(r.target.find(kSecret), std::string::npos);
    for (const auto& h : r.headers) EXPECT_EQ(h.second.find(kSecret), std::string::npos) << h.first;
  }

  // The second PUT meets the 412 of the bucket, which the backend must turn into ErrAlreadyPresent
  // rather than a plain failure.
  EXPECT_TRUE(be->Create(backend::kData, data, &id).Is(backend::ErrAlreadyPresent));
  base::Result<std::string> got = be->Get(backend::kData, id, testutil::kAnySize);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, data);
  base::Result<std::optional<uint64_t>> size = be->Size(backend::kData, id);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->value_or(0), data.size());

  // Every type under its local directory name.
  const std::pair<backend::Type, const char*> dirs[] = {
      {backend::kTree, "trees/"}, {backend::kSnapshot, "snapshots/"}, {backend::kKey, "keys/"},
      {backend::kLock, "locks/"}, {backend::kMap, "maps/"}};
  for (const auto& [t, dir] : dirs) {
    // Of these five types only trees get a directory named by the first two hex digits; the others
    // lie flat.
    std::string want = std::string("repo/") + dir + (t == backend::kTree ? id.String().substr(0, 2) + "/" : "") + id.String();
    EXPECT_EQ(be->objectKey(t, id), want);
  }
  EXPECT_EQ(be->versionKey(), "repo/version");

  // Once removed, absence is a plain false from Test but a not-found error from Get.
  ASSERT_FALSE(be->Remove(backend::kData, id));
  base::Result<bool> gone = be->Test(backend::kData, id);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  base::Result<std::string> missing = be->Get(backend::kData, id, testutil::kAnySize);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(backend::IsNotFound(missing.error())) << missing.error().text();
}

TEST(S3Backend, InitRefusesAPrefixInUse) {
  MemoryBucket bucket;
  FakeS3Server srv([&](const FakeRequest& r) { return bucket(r); });
  ASSERT_TRUE(create(srv));
  // The bucket was made by the first init, and only then.
  auto bucketPuts = [&] {
    int n = 0;
    // Counts PUTs of the bucket itself. The log is not cleared in this test, so each later count
    // covers all inits so far.
    for (const FakeRequest& r : srv.requests()) n += r.method == "PUT" && r.target == "/bkt";
    return n;
  };
  EXPECT_EQ(bucketPuts(), 1);
  auto again = backend::CreateS3(srv.location("bkt/repo"), testConfig(nullptr));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "version file already exists");

  bucket.put("other/stray", "x");
  auto stray = backend::CreateS3(srv.location("bkt/other"), testConfig(nullptr));
  ASSERT_FALSE(stray.ok());
  EXPECT_NE(stray.error().text().find("objects exist below bkt/other"), std::string::npos) << stray.error().text();
  // "other2" shares the text but not the directory.
  EXPECT_TRUE(backend::CreateS3(srv.location("bkt/other2"), testConfig(nullptr)).ok());
  EXPECT_EQ(bucketPuts(), 1);

  auto none = backend::OpenS3(srv.location("bkt/nothing"), testConfig(nullptr));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text().find("unable to read version file"), std::string::npos) << none.error().text();
  // This path does not begin with /bkt, so the server answers NoSuchBucket, and the error must
  // pass that code on to the user.
  auto nobucket = backend::OpenS3(srv.location("elsewhere/x"), testConfig(nullptr));
  ASSERT_FALSE(nobucket.ok());
  EXPECT_NE(nobucket.error().text().find("404 NoSuchBucket"), std::string::npos) << nobucket.error().text();
}

TEST(S3Backend, ListingPagesAndSkipsStrayKeys) {
  MemoryBucket bucket(7);  // pages of 7 keys: the listing takes several
  FakeS3Server srv([&](const FakeRequest& r) { return bucket(r); });
  std::unique_ptr<backend::S3> be = create(srv);
  ASSERT_TRUE(be);
  std::vector<backend::ID> ids;
  for (int i = 0; i < 30; i++) {
    backend::ID id;
    ASSERT_FALSE(be->Create(backend::kData, "blob " + std::to_string(i), &id));
    ids.push_back(id);
  }
  // The stray keys reuse a real ID where they can, so that only their place or suffix can rule
  // them out.
  const std::string sid = ids[0].String();
  bucket.put("repo/data/" + sid, "directly in data");        // no fan-out directory
  bucket.put("repo/data/ab/not-an-id", "x");                 // not an ID
  bucket.put("repo/data/ab/cd/" + sid, "x");                 // too deep
  bucket.put("repo/data2/00/" + sid, "x");                   // another directory
  bucket.put("repo/snapshots/" + sid + ".tmp", "x");
  srv.clear();

  base::Result<std::vector<std::pair<backend::ID, uint64_t>>> listed = be->ListWithSizes(backend::kData);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  std::map<backend::ID, uint64_t> want;
  for (size_t i = 0; i < ids.size(); i++) want[ids[i]] = ("blob " + std::to_string(i)).size();
  ASSERT_EQ(listed->size(), want.size());
  // Walks the map in step with the listing, which therefore has to come in ID order, not just hold
  // the same set.
  auto w = want.begin();
  for (const auto& [id, size] : *listed) {
    EXPECT_EQ(id, w->first);
    EXPECT_EQ(size, w->second);
    ++w;
  }
  // Several pages; each after the first carries the token, encoded.
  std::vector<FakeRequest> reqs = srv.requests();
  // The 30 objects and the three strays below repo/data/ make 33 keys, which take five pages of 7.
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_NE(reqs[1].target.find("continuation-token=t%2B%2F%3D"), std::string::npos) << reqs[1].target;
  // The slash at the end of the prefix is what keeps repo/data2/ out of the listing.
  EXPECT_NE(reqs[0].target.find("list-type=2&max-keys=1000&prefix=repo%2Fdata%2F"), std::string::npos)
      << reqs[0].target;

  base::Result<backend::IDs> snaps = be->List(backend::kSnapshot);
  ASSERT_TRUE(snaps.ok());
  EXPECT_TRUE(snaps->empty());
}

TEST(S3Backend, TransientStatusesAndResetsAreRetried) {
  MemoryBucket bucket;
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  FakeS3Server srv([&](const FakeRequest& r) {
    calls++;
    // Only PUTs of data objects fail, so the init in create goes through undisturbed. They meet,
    // in order, 503, two resets and 500, and the fifth reaches the bucket.
    if (r.method == "PUT" && r.target.find("/data/") != std::string::npos) {
      int n = failures++;
      if (n == 0) return errorReply(503, "SlowDown", "Please reduce your request rate.");
      // Twice: curl itself tries a request again once when a reused
      // connection closes before the reply.
      if (n == 1 || n == 2) return FakeReply{.reset = true};
      if (n == 3) return errorReply(500, "InternalError");
    }
    return bucket(r);
  });
  std::vector<std::string> reports;
  std::unique_ptr<backend::S3> be = create(srv, &reports);
  ASSERT_TRUE(be);
  backend::ID id;
  ASSERT_FALSE(be->Create(backend::kData, "retried", &id));
  // 503, the reset (once or twice, as curl met it), 500.
  ASSERT_GE(reports.size(), 3u);
  // Three reports when curl repeats one reset request by itself, four when both resets surface as
  // failed attempts.
  ASSERT_LE(reports.size(), 4u);
  EXPECT_NE(reports[0].find("retrying PUT http://127.0.0.1:"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("(attempt 1 of 10 failed): 503 SlowDown: Please reduce your request rate."),
            std::string::npos)
      << reports[0];
  EXPECT_NE(reports[1].find("Empty reply from server"), std::string::npos) << reports[1];
  EXPECT_NE(reports.back().find("500 InternalError"), std::string::npos) << reports.back();
  for (const std::string& r : reports) EXPECT_EQ(r.find(kSecret), std::string::npos);
  base::Result<std::string> got = be->Get(backend::kData, id, 100);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "retried");
}

TEST(S3Backend, RefusalsAreReportedOnceWithTheirCode) {
  std::atomic<int> calls{0};
  FakeS3Server srv([&](const FakeRequest&) {
    calls++;
    return errorReply(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided.");
  });
  std::vector<std::string> reports;
  auto be = backend::OpenS3(srv.location("bkt/repo"), testConfig(&reports));
  ASSERT_FALSE(be.ok());
  const std::string text = be.error().text();
  EXPECT_EQ(text, "GET http://127.0.0.1:" + std::to_string(srv.port()) +
                      "/bkt/repo/version: 403 SignatureDoesNotMatch: The request signature we calculated does not "
                      "match the signature you provided.");
  // A 403 is final: one request and no retry report, with the server's code and message in the
  // error.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(reports.empty());
}

TEST(S3Backend, BodiesAreBoundedAndChecked) {
  MemoryBucket bucket;
  std::atomic<bool> lie{false};
  FakeS3Server srv([&](const FakeRequest& r) {
    FakeReply rep = bucket(r);
    // Limited to GETs of data objects, and switched on only after the store, so the rest of the
    // test sees true lengths.
    if (lie && r.method == "GET" && r.target.find("/data/") != std::string::npos) {
      // Announces a huge body and sends none: refused from the header.
      rep.content_length = 1LL << 40;
      rep.body.clear();
    }
    return rep;
  });
  std::unique_ptr<backend::S3> be = create(srv);
  ASSERT_TRUE(be);
  const std::string data(5000, 'x');
  backend::ID id;
  ASSERT_FALSE(be->Create(backend::kData, data, &id));

  // The limit is inclusive: an object of 5000 bytes is refused at 4999 and accepted at 5000.
  base::Result<std::string> small = be->Get(backend::kData, id, 4999);
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().text().find("more than the limit of 4999"), std::string::npos) << small.error().text();
  EXPECT_TRUE(be->Get(backend::kData, id, 5000).ok());

  lie = true;
  base::Result<std::string> huge = be->Get(backend::kData, id, 1 << 20);
  ASSERT_FALSE(huge.ok());
  // 1099511627776 is 1 << 40, the announced length, and 1048576 is 1 << 20, the limit passed to
  // Get.
  EXPECT_NE(huge.error().text().find("reply of 1099511627776 bytes, more than the limit of 1048576"),
            std::string::npos)
      << huge.error().text();
  lie = false;

  // Other bytes under the object's name.
  bucket.put(be->objectKey(backend::kData, id), std::string(5000, 'y'));
  // Status and length are both fine here, so only hashing the body against the ID can reveal the
  // swap.
  base::Result<std::string> wrong = be->Get(backend::kData, id, 1 << 20);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(backend::ErrWrongData));
}

TEST(S3Backend, ConcurrentStoresShareTheConnections) {
  MemoryBucket bucket;
  FakeS3Server srv([&](const FakeRequest& r) { return bucket(r); });
  std::unique_ptr<backend::S3> be = create(srv);
  ASSERT_TRUE(be);
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        backend::ID id;
        // The seeds t * 100 + i do not repeat, because i stays below 25, so each store is of a new
        // object and ErrAlreadyPresent would count as an error. Eight threads of 25 give the 200
        // IDs expected below.
        if (be->Create(backend::kData, testutil::RandomBytes(1000 + static_cast<size_t>(i), t * 100 + i), &id)) {
          errors++;
        }
        if (!be->Get(backend::kData, id, testutil::kAnySize).ok()) errors++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  base::Result<backend::IDs> ids = be->List(backend::kData);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 200u);
}

// The program against the in-memory bucket: the commands of a user's first
// day, each one a run of the real binary with credentials from the
// environment.
TEST(S3Backend, CommandsEndToEnd) {
  MemoryBucket bucket(50);
  FakeS3Server srv([&](const FakeRequest& r) { return bucket(r); });
  testutil::TempDir dir;
  const std::string src = dir / "src";
  testutil::MakeDirs(src + "/sub");
  testutil::WriteFile(src + "/small", "small file");
  testutil::WriteFile(src + "/sub/big", testutil::RandomBytes(3 << 20, 7));
  const std::string repo = srv.location("bkt/some/prefix");
  testutil::RunOptions o = e2e::RepoEnv(repo);
  o.env["AWS_ACCESS_KEY_ID"] = "AKIDTEST";
  o.env["AWS_SECRET_ACCESS_KEY"] = kSecret;
  auto run = [&](std::vector<std::string> args) { return testutil::RunPelmar(args, o); };

  testutil::RunResult init = run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "created kolvar backend at " + repo + "\n");
  const std::string first = e2e::SavedID(run({"backup", src}));
  // Changed between the two backups, so the restore of the second must give the new content.
  testutil::WriteFile(src + "/small", "changed");
  const std::string second = e2e::SavedID(run({"backup", src, "latest"}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  testutil::RunResult snaps = run({"snapshots"});
  EXPECT_EQ(snaps.status, 0) << snaps.err;
  EXPECT_NE(snaps.out.find(first.substr(0, 8)), std::string::npos);
  EXPECT_NE(snaps.out.find(second.substr(0, 8)), std::string::npos);
  testutil::RunResult ls = run({"ls", second});
  EXPECT_NE(ls.out.find("src/sub/big"), std::string::npos) << ls.out << ls.err;
  testutil::RunResult fsck = run({"fsck", "all"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  testutil::RunResult restore = run({"restore", second, dir / "out"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(testutil::ReadFile(dir / "out/src/small"), "changed");
  // The same size and seed produce the same bytes again, so no copy of the 3 MiB file has to be
  // kept.
  EXPECT_EQ(testutil::ReadFile(dir / "out/src/sub/big"), testutil::RandomBytes(3 << 20, 7));

  // Nothing outside the prefix, and every key in the local layout's place.
  std::vector<FakeRequest> reqs = srv.requests();
  for (const FakeRequest& r : reqs) {
    std::string path = r.target.substr(0, r.target.find('?'));
    // Requests for the bucket itself have no key in their path; a listing names its prefix in the
    // query, which was cut off above.
    if (path == "/bkt") continue;
    EXPECT_EQ(path.rfind("/bkt/some/prefix/", 0), 0u) << path;
  }

  // Credentials missing altogether: a clear error, no request.
  testutil::RunOptions none = e2e::RepoEnv(repo);
  // HOME points to a directory the test never makes, so no credentials of the user running the
  // tests can be picked up from there.
  none.env["HOME"] = dir / "nohome";
  testutil::RunResult nocred = testutil::RunPelmar({"snapshots"}, none);
  EXPECT_EQ(nocred.status, 1);
  EXPECT_NE(nocred.err.find("no S3 credentials"), std::string::npos) << nocred.err;
}

}  // namespace
