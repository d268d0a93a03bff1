// An S3 client that is not pelmar, for tests that look at or change a
// bucket behind pelmar's back: signed requests through curl (--aws-sigv4)
// and whole prefixes copied to a local directory and back with s3cmd. The
// credentials go to both in files of a private working directory (mode
// 0600), never in a process argument.
//
// It needs nothing of GoogleTest, so that the benchmarks use it too.
//
// Thread safety: none of its state changes after construction; calls may
// run from several threads at once.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class S3Tool {
 public:
  // `endpoint` is "HOST:PORT" (plain HTTP, path-style requests); `workdir`
  // (made if missing) receives the tools' configuration files.
  S3Tool(std::string endpoint, const std::string& access_key, const std::string& secret_key, std::string workdir);

  struct Reply {
    int http = 0;       // status; 0 when no reply came (the error says why)
    std::string body;
    std::string error;  // curl's complaint when it failed, e.g. "Connection reset by peer"
    int curl_exit = 0;
    double seconds = 0;  // time to the whole reply
  };

  // One signed request: `path` is "/BUCKET[/KEY][?QUERY]" with the key as
  // it goes on the wire (percent-encoded where needed), `body` is sent for
  // PUT and POST.
  Reply Request(const std::string& method, const std::string& path, const std::string& body = "") const;
  // The same to another endpoint (a relay in front of the gateway), signed
  // for that endpoint's host.
  Reply RequestVia(const std::string& endpoint, const std::string& method, const std::string& path,
                   const std::string& body = "") const;

  // "" or what went wrong.
  std::string MakeBucket(const std::string& bucket) const;
  std::string Put(const std::string& bucket, const std::string& key, const std::string& data) const;
  // The keys below `prefix` (with it) in byte order, all pages; *err set
  // on failure.
  std::vector<std::string> List(const std::string& bucket, const std::string& prefix, std::string* err) const;

  // Copies every object below "PREFIX/" into `dir` (made if missing), keys
  // relative to the prefix becoming paths, by s3cmd's listing and fetching.
  std::string Download(const std::string& bucket, const std::string& prefix, const std::string& dir) const;
  // Copies every file below `dir` to "PREFIX/<relative path>" with s3cmd.
  std::string Upload(const std::string& dir, const std::string& bucket, const std::string& prefix) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string s3cmd(const std::vector<std::string>& args) const;

  const std::string endpoint_;
  const std::string workdir_;
};

}  // namespace testsupport
