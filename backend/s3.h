// S3: a repository in a bucket of an S3-compatible object store.
//
// Locations: s3://HOST[:PORT]/BUCKET[/PREFIX] (HTTPS) and
// s3+http://HOST[:PORT]/BUCKET[/PREFIX] (plain HTTP, for a store on the
// local network or loopback). Requests are path-style
// (http://HOST/BUCKET/KEY), signed with AWS Signature Version 4
// (sigv4.h) for the region of AWS_REGION or AWS_DEFAULT_REGION, else
// us-east-1, with the credentials of s3_credentials.h.
//
// Keys mirror the local layout below the prefix (layout.h): PREFIX/version,
// PREFIX/data/ab/ID, PREFIX/trees/ab/ID, PREFIX/snapshots/ID,
// PREFIX/maps/ID, PREFIX/locks/ID, PREFIX/keys/ID. A repository copied
// key by key between a bucket and a directory opens from either place. The
// directories of the local layout have no objects of their own here, and
// there is no tmp: a PUT makes an object appear whole or not at all.
//
// Requests (doc/s3.md): Create is one conditional PUT (If-None-Match: *);
// Get one GET; Test and Size one HEAD; Remove one DELETE; List and
// ListWithSizes one ListObjectsV2 request per 1,000 keys. Transient
// failures (HTTP 500, 502, 503, 504, 429, connection resets, refusals and
// timeouts) are retried by retry.h, each retry said on standard error; a
// refusal (403, 404, ...) is an error naming the request, the status and
// the store's error code and message.
//
// Thread safety: all operations may run concurrently from any number of
// threads; the HTTP client keeps one connection per request in flight.
// Close must be the last call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http.h"
#include "backend/interface.h"
#include "backend/retry.h"
#include "backend/s3_credentials.h"
#include "backend/s3_xml.h"
#include "backend/sigv4.h"

namespace backend {

struct S3Location {
  bool https = true;
  std::string host;    // host and optional port as written: the Host header
  std::string bucket;
  std::string prefix;  // "" or "a/b": no leading, trailing or doubled "/"
};

// Whether a location scheme names this backend ("s3", "s3+http", in any
// case).
bool IsS3Scheme(std::string_view scheme);

// Parses an S3 location. Errors name the location: another scheme, user
// information (credentials do not belong in a location, which ends up in
// process listings), no host, a port that is not a number, no bucket or a
// bucket name with other characters than letters, digits, ".", "-" and "_",
// a prefix with "." or ".." elements, a query or a fragment.
base::Result<S3Location> ParseS3Location(std::string_view text);

// Everything besides the location that a backend needs.
struct S3Config {
  Credentials cred;
  std::string region = "us-east-1";
  RetryPolicy retry;
  HTTPOptions http;
  int in_flight = 32;
};

// Credentials and region from the environment (s3_credentials.h), the
// other fields at their defaults, except that PELMAR_TEST_RETRY_MS (tests
// only; 1 to 500) makes the first retry wait that many milliseconds, the
// cap 120 and the total bound 1,800 times as much.
base::Result<S3Config> S3ConfigFromEnv();

class S3 final : public Server {
 public:
  // Nothing to release but idle connections.
  base::Error Close() override { return {}; }

  // One PUT of the whole object on the condition that the key is free
  // (If-None-Match: *). A present object gives the ID and
  // ErrAlreadyPresent, and is left as it is.
  base::Error Create(Type t, std::string_view data, ID* id) override;
  // One GET, refused by its Content-Length when larger than max_size. A
  // missing object gives ErrNotFound annotated with the request.
  base::Result<std::string> Get(Type t, const ID& id, uint64_t max_size) override;
  // Keys that are not IDs in their place are skipped. Ascending ID order
  // within a fan-out directory, as the store lists keys.
  base::Result<IDs> List(Type t) override;
  base::Result<std::vector<std::pair<ID, uint64_t>>> ListWithSizes(Type t) override;
  bool ListsSizesCheaply() const override { return true; }
  int InFlight() const override { return cfg_.in_flight; }
  std::string Location() const override { return location_; }
  // One DELETE. The store answers a missing key like a present one, so
  // removing a missing object succeeds.
  base::Error Remove(Type t, const ID& id) override;
  base::Result<bool> Test(Type t, const ID& id) override;
  base::Result<std::optional<uint64_t>> Size(Type t, const ID& id) override;
  // The store has no rename: the object is read as it is (one HEAD, one
  // GET), stored under PREFIX/damaged/<type directory>/<ID> (layout.h) by a
  // conditional PUT that never replaces a copy there, and then deleted. A
  // run stopped in between leaves both, the object still in its place.
  base::Error SetAside(Type t, const ID& id) override;
  std::string VersionFile() const override { return version_file_; }
  // Every PUT has returned once its object is stored: nothing to do.
  base::Error Sync() override { return {}; }

  // The key of an object, and of the version object.
  std::string objectKey(Type t, const ID& id) const;
  std::string versionKey() const;

 private:
  friend base::Result<std::unique_ptr<S3>> OpenS3(const std::string&, S3Config);
  friend base::Result<std::unique_ptr<S3>> CreateS3(const std::string&, S3Config,
                                                    const std::function<base::Error(Server&)>&, uint32_t);
  S3(std::string location, S3Location loc, S3Config cfg);

  // One signed request for `key` of the bucket ("" for the bucket itself),
  // retried while it fails transiently. A reply of any other status is
  // returned for the caller to judge. `extra` headers are sent unsigned.
  base::Result<HTTPResponse> request(const std::string& method, const std::string& key, const HeaderList& query,
                                     std::string_view body, const std::string& body_sha256, uint64_t max_body,
                                     const HeaderList& extra = {});
  // "METHOD URL" of a request, for messages.
  std::string describe(const std::string& method, const std::string& key, const HeaderList& query) const;
  // The error for a reply that refused the request.
  base::Error replyError(const std::string& what, const HTTPResponse& resp) const;
  // Every key below `prefix` with its size, page by page.
  base::Error listKeys(const std::string& prefix, const std::function<void(const ListedObject&)>& use,
                       int max_keys = 1000);
  base::Error eachObject(Type t, const std::function<void(const ID&, uint64_t)>& use);
  base::Result<std::optional<uint64_t>> head(const std::string& key);
  base::Error readVersion();

  const std::string location_;
  const S3Location loc_;
  const S3Config cfg_;
  const std::string key_prefix_;  // "" or PREFIX + "/"
  HTTPClient http_;
  std::string version_file_;  // set once by OpenS3
};

// Opens the repository at an S3 location: reads the version object (what
// it says is not judged here; see VersionFile). Errors: the GET's refusal
// (403 InvalidAccessKeyId, SignatureDoesNotMatch, 404 NoSuchBucket),
// "unable to read version file: ..." for a missing version object.
base::Result<std::unique_ptr<S3>> OpenS3(const std::string& location, S3Config cfg);

// Makes a new repository: the bucket when a HEAD finds none, then `fill`
// (the first key file), then the version object, which holds `version` in
// decimal and a line feed (the engine's choice, kolvar/repository_format.h;
// 1 unless given). Refuses ("version file already exists", "objects exist
// below ...") when the prefix already holds anything. Then opens it as
// OpenS3 does.
base::Result<std::unique_ptr<S3>> CreateS3(const std::string& location, S3Config cfg,
                                           const std::function<base::Error(Server&)>& fill = nullptr,
                                           uint32_t version = 1);

}  // namespace backend
