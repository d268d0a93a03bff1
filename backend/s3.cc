/*
 * Stores, reads, lists and deletes repository objects in a bucket through signed HTTP requests. An
 * operation turns type and ID into a key with objectKey, sends it through request, which signs and
 * retries, and then judges the final status itself; replyError words the refusals. OpenS3 and
 * CreateS3 parse the location before anything is sent, and a backend is handed to their caller
 * only once its version object has been read. After construction the one repository value that
 * changes is version_file_, written by readVersion and, ahead of the fill step, by CreateS3.
 */
#include "backend/s3.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "backend/layout.h"
#include "backend/s3_xml.h"
#include "base/strings.h"

namespace backend {

namespace {

// Keys per ListObjectsV2 page: the most the protocol allows.
constexpr int kPageKeys = 1000;
// A listing page of 1,000 keys is about 300 KiB of XML.
constexpr uint64_t kMaxListBody = 16 << 20;

// Passed as the payload hash by the GET, HEAD and DELETE requests, which send no body: request
// puts a hash into the signed headers either way.
const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// These statuses become a TransientError inside request and so lead to another attempt. The others
// come back as ordinary replies, which is why the callers test for 404 and 412 but not for 503.
bool transientStatus(long s) { return s == 500 || s == 502 || s == 503 || s == 504 || s == 429; }

// Stands in for the store's error code when the reply has none, as with HEAD, whose replies carry
// no body.
const char* reason(long s) {
  switch (s) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "unexpected status";
  }
}

// What a refusal means, for stores whose error documents leave the message
// out.
const char* explain(std::string_view code) {
  if (code == "InvalidAccessKeyId") return "the store knows no such access key";
  if (code == "SignatureDoesNotMatch") return "the secret key does not belong to the access key";
  if (code == "NoSuchBucket") return "the bucket does not exist";
  if (code == "AccessDenied") return "access denied";
  if (code == "RequestTimeTooSkewed") return "the local clock is too far from the store's";
  // An unknown code adds nothing: replyError leaves out the second colon when the text is empty.
  return "";
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Explicit ASCII ranges, so the result does not depend on the locale. The host check in
// ParseS3Location uses the same set and adds the colon and the brackets.
bool validBucketChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

bool IsS3Scheme(std::string_view scheme) { return equalFold(scheme, "s3") || equalFold(scheme, "s3+http"); }

base::Result<S3Location> ParseS3Location(std::string_view text) {
  const std::string q = base::Quote(text);
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || !IsS3Scheme(text.substr(0, colon))) {
    return base::Errorf("location %s is not of the form s3://HOST/BUCKET or s3+http://HOST:PORT/BUCKET", q.c_str());
  }
  // Bytes from 0x80 up pass here, so a prefix may hold UTF-8; the host and bucket checks below
  // refuse them.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Errorf("location %s: invalid control character", q.c_str());
    }
  }
  S3Location loc;
  loc.https = equalFold(text.substr(0, colon), "s3");
  std::string_view rest = text.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return base::Errorf("location %s: an S3 location has no query or fragment", q.c_str());
  }
  size_t slash = rest.find('/');
  // Without a slash, substr takes the whole rest as the authority, and the empty remainder is
  // reported further down as a missing bucket.
  std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (authority.find('@') != std::string_view::npos) {
    // Not quoted back: the text may hold a secret.
    return base::Error::New(
        "S3 location with user information: credentials do not belong in a location; set AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY or use ~/.aws/credentials");
  }
  if (authority.empty()) return base::Errorf("location %s has no host", q.c_str());
  // The port follows the last colon outside the brackets of an IPv6 address.
  size_t close = authority.rfind(']');
  // In "[::1]:9000" the bracket closes at 4 and the last colon is at 5, so 9000 is the port. In
  // "[::1]" the last colon is at 2, inside the brackets, and there is no port.
  size_t pc = authority.rfind(':');
  if (pc != std::string_view::npos && (close == std::string_view::npos || pc > close)) {
    std::string_view port = authority.substr(pc + 1);
    // At most five digits reach atoi, so the value fits an int. "0" and "65536" are refused, while
    // "00080" passes as 80 and stays in the host as written.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::atoi(std::string(port).c_str()) == 0 || std::atoi(std::string(port).c_str()) > 65535) {
      return base::Errorf("location %s: port %s is not a number from 1 to 65535", q.c_str(),
                          base::Quote(port).c_str());
    }
    // A text such as ":9000" has a valid port but nothing before it; the empty check above does
    // not catch that.
    if (pc == 0) return base::Errorf("location %s has no host", q.c_str());
  }
  for (char c : authority) {
    if (!(validBucketChar(c) || c == ':' || c == '[' || c == ']')) {
      return base::Errorf("location %s: invalid character %s in the host", q.c_str(),
                          base::Quote(std::string(1, c)).c_str());
    }
  }
  loc.host = std::string(authority);

  std::string_view bucket = rest.substr(0, rest.find('/'));
  // A bucket shorter than the rest means that a slash ended it, and the slash is skipped too. If
  // they are equally long, nothing follows and the prefix stays empty.
  rest = bucket.size() < rest.size() ? rest.substr(bucket.size() + 1) : std::string_view();
  if (bucket.empty()) return base::Errorf("location %s has no bucket", q.c_str());
  if (!std::all_of(bucket.begin(), bucket.end(), validBucketChar)) {
    return base::Errorf("location %s: bucket name %s may hold only letters, digits, \".\", \"-\" and \"_\"", q.c_str(),
                        base::Quote(bucket).c_str());
  }
  loc.bucket = std::string(bucket);

  // The prefix: its elements joined by single slashes.
  while (!rest.empty()) {
    std::string_view el = rest.substr(0, rest.find('/'));
    rest = el.size() < rest.size() ? rest.substr(el.size() + 1) : std::string_view();
    // Leading, doubled and trailing slashes yield empty elements, which are dropped: "a//b/"
    // becomes "a/b". The constructor relies on this when it adds exactly one slash.
    if (el.empty()) continue;
    if (el == "." || el == "..") {
      return base::Errorf("location %s: the prefix must not hold \".\" or \"..\" elements", q.c_str());
    }
    if (!loc.prefix.empty()) loc.prefix += '/';
    loc.prefix += el;
  }
  return loc;
}

base::Result<S3Config> S3ConfigFromEnv() {
  EnvGetter env = [](const char* name) { return std::getenv(name); };
  S3Config cfg;
  ASSIGN_OR_RETURN(cfg.cred, LoadCredentials(env));
  cfg.region = RegionFromEnv(env);
  // For tests that let a store fail for good: the retry waits shrink while
  // keeping their proportions (initial wait, cap 120 times it, total 1,800
  // times it).
  if (const char* ms = env("PELMAR_TEST_RETRY_MS"); ms && *ms) {
    // Unset or empty leaves the defaults alone; any other value outside the range is an error, not
    // a silent fallback.
    base::Result<int64_t> n = ParseDecimal(ms);
    if (!n.ok() || *n < 1 || *n > 500) return base::Error::New("PELMAR_TEST_RETRY_MS must be a number from 1 to 500");
    cfg.retry.initial = std::chrono::milliseconds(*n);
    // The factors match RetryPolicy's defaults: 500 ms * 120 = 60 s and 500 ms * 1,800 = 15 min. A
    // value of 10 gives 10 ms, 1.2 s and 18 s.
    cfg.retry.max_delay = cfg.retry.initial * 120;
    cfg.retry.max_total = cfg.retry.initial * 1800;
  }
  return cfg;
}

// The parameters are moved from, so key_prefix_ and http_ are built from the members loc_ and
// cfg_. This depends on the class declaring those two earlier, since members are initialised in
// declaration order.
S3::S3(std::string location, S3Location loc, S3Config cfg)
    : location_(std::move(location)),
      loc_(std::move(loc)),
      cfg_(std::move(cfg)),
      key_prefix_(loc_.prefix.empty() ? "" : loc_.prefix + "/"),
      http_(cfg_.http) {}

// With prefix "p", a fan-out directory "data" and an ID whose first byte is 0xab, the key is
// "p/data/ab/" and the ID. A type without a directory entry uses its own name and has no fan-out
// level. eachObject takes such keys apart again, so the two must change together.
std::string S3::objectKey(Type t, const ID& id) const {
  const TypeDir* td = LookupTypeDir(t);
  std::string key = key_prefix_ + (td ? td->dir : std::string(t)) + "/";
  if (td && td->fan_out) key += base::Sprintf("%02x/", id.data()[0]);
  return key + id.String();
}

std::string S3::versionKey() const { return key_prefix_ + "version"; }

// For messages only: the key appears unencoded here, while request encodes the path it sends.
// replyError starts its text with this string, which lets Retry cut the repeated request from its
// announcement.
std::string S3::describe(const std::string& method, const std::string& key, const HeaderList& query) const {
  std::string url = std::string(loc_.https ? "https://" : "http://") + loc_.host + "/" + loc_.bucket;
  if (!key.empty()) url += "/" + key;
  if (!query.empty()) url += "?" + CanonicalQuery(query);
  return method + " " + url;
}

// The store's own code and message come first, the built-in texts fill the gaps. A 403 with code
// AccessDenied and no message ends in ": 403 AccessDenied: access denied"; one without any
// document ends in ": 403 Forbidden".
base::Error S3::replyError(const std::string& what, const HTTPResponse& resp) const {
  S3ErrorDoc doc = ParseErrorDoc(resp.body);
  std::string text = base::Sprintf("%s: %ld %s", what.c_str(), resp.status,
                                   doc.code.empty() ? reason(resp.status) : doc.code.c_str());
  if (doc.message.empty()) doc.message = explain(doc.code);
  if (!doc.message.empty()) text += ": " + doc.message;
  return base::Error::New(std::move(text));
}

// The body is a view that each attempt sends again, so its bytes must stay valid until the call
// returns. An error means that no usable reply came or that the retries ran out; a refusal is a
// successful result whose status the caller must check.
base::Result<HTTPResponse> S3::request(const std::string& method, const std::string& key, const HeaderList& query,
                                       std::string_view body, const std::string& body_sha256, uint64_t max_body,
                                       const HeaderList& extra) {
  const std::string path = "/" + loc_.bucket + (key.empty() ? "" : "/" + key);
  std::string url = std::string(loc_.https ? "https://" : "http://") + loc_.host + URIEncode(path, true);
  if (!query.empty()) url += "?" + CanonicalQuery(query);
  const std::string what = describe(method, key, query);

  HTTPResponse out;
  base::Error err = Retry(cfg_.retry, what, [&]() -> base::Error {
    // Signed anew for every attempt: the signature covers the time.
    SignRequest sr;
    sr.method = method;
    sr.path = path;
    sr.query = query;
    sr.payload_sha256 = body_sha256;
    // One string serves both the x-amz-date header and the signature. Two readings of the clock
    // could differ by a second, and the signature would not match.
    const std::string date = AmzDate(static_cast<int64_t>(std::time(nullptr)));
    sr.headers = {{"Host", loc_.host}, {"x-amz-content-sha256", body_sha256}, {"x-amz-date", date}};
    // Added before the headers are copied below, so the token is both signed and sent.
    if (!cfg_.cred.session_token.empty()) sr.headers.emplace_back("x-amz-security-token", cfg_.cred.session_token);
    HTTPRequest hr;
    hr.method = method;
    hr.url = url;
    // What sr.headers holds at this point is what gets signed. Authorization and the extra headers
    // are appended to the copy alone and stay outside the signature.
    hr.headers = sr.headers;
    hr.headers.emplace_back("Authorization", Authorization(sr, cfg_.cred, date, cfg_.region, "s3"));
    hr.headers.insert(hr.headers.end(), extra.begin(), extra.end());
    hr.body = body;
    hr.max_body = max_body;
    ASSIGN_OR_RETURN(HTTPResponse resp, http_.Do(hr));
    if (transientStatus(resp.status)) return TransientError(replyError(what, resp).text());
    // Reached only with a status that is not retried, so out never holds the reply of an attempt
    // that was given up.
    out = std::move(resp);
    return {};
  });
  TRY(err);
  return out;
}

base::Result<std::optional<uint64_t>> S3::head(const std::string& key) {
  ASSIGN_OR_RETURN(HTTPResponse resp, request("HEAD", key, {}, {}, kEmptySHA256, 0));
  // An empty optional means "not there", which is not an error. The reply has no error document,
  // so a missing bucket looks the same here as a missing key.
  if (resp.status == 404) return std::optional<uint64_t>();
  if (resp.status != 200) return replyError(describe("HEAD", key, {}), resp);
  // The length is the object's size, which Size reports and SetAside uses as its read limit;
  // without it there is no answer to give.
  if (!resp.content_length) {
    return base::Errorf("%s: reply without Content-Length", describe("HEAD", key, {}).c_str());
  }
  return std::optional<uint64_t>(*resp.content_length);
}

base::Error S3::Create(Type t, std::string_view data, ID* out) {
  // The hash does double duty: it names the key and is passed to request as the payload hash.
  const ID id = IDFromData(data);
  const std::string key = objectKey(t, id);
  // One round trip: a conditional PUT that the store refuses (412) when the
  // key exists, so that a present object is left untouched without a HEAD
  // before each store. A retry after a reply lost on the way meets the
  // object the first attempt stored and is refused the same way. A store
  // that ignores the condition overwrites the object with the same bytes
  // (the key is their SHA-256, which the store checks against the signed
  // payload hash).
  ASSIGN_OR_RETURN(HTTPResponse resp, request("PUT", key, {}, data, id.String(), 0, {{"If-None-Match", "*"}}));
  // On any other status the function returns before *out is set. Both 200 and 412 set it, so a
  // caller that gets ErrAlreadyPresent still has the ID.
  if (resp.status != 200 && resp.status != 412) return replyError(describe("PUT", key, {}), resp);
  *out = id;
  return resp.status == 412 ? ErrAlreadyPresent : base::Error();
}

base::Result<std::string> S3::Get(Type t, const ID& id, uint64_t max_size) {
  if (id.absent()) return base::Error::New("unable to load nil ID");
  const std::string key = objectKey(t, id);
  base::Result<HTTPResponse> resp = request("GET", key, {}, {}, kEmptySHA256, max_size);
  if (!resp.ok()) {
    // Reworded to name the object by type and ID; other errors pass through unchanged.
    if (resp.error().Is(ErrBodyTooLarge)) {
      return base::Errorf("%s object %s: %s", std::string(t).c_str(), id.String().c_str(),
                          resp.error().text().c_str());
    }
    return resp.error();
  }
  if (resp->status == 404) {
    S3ErrorDoc doc = ParseErrorDoc(resp->body);
    // Only a missing key, or a 404 without a code, counts as not found. A code such as
    // NoSuchBucket falls through to replyError, so a wrong bucket is not taken for a missing
    // object.
    if (doc.code.empty() || doc.code == "NoSuchKey") return base::Annotate(ErrNotFound, describe("GET", key, {}));
  }
  if (resp->status != 200) return replyError(describe("GET", key, {}), *resp);
  // The name is the hash of the content, so hashing the body again finds damaged or foreign bytes
  // before they reach the caller.
  if (!(Hash(resp->body) == id)) return ErrWrongData;
  return std::move(resp->body);
}

base::Error S3::Remove(Type t, const ID& id) {
  if (id.absent()) return base::Error::New("unable to remove nil ID");
  const std::string key = objectKey(t, id);
  ASSIGN_OR_RETURN(HTTPResponse resp, request("DELETE", key, {}, {}, kEmptySHA256, 0));
  if (resp.status == 204 || resp.status == 200) return {};
  // A store may answer a missing key with 404 instead of 204; as in Get, other codes are reported
  // as refusals.
  if (resp.status == 404) {
    S3ErrorDoc doc = ParseErrorDoc(resp.body);
    if (doc.code.empty() || doc.code == "NoSuchKey") return base::Annotate(ErrNotFound, describe("DELETE", key, {}));
  }
  return replyError(describe("DELETE", key, {}), resp);
}

base::Error S3::SetAside(Type t, const ID& id) {
  if (id.absent()) return base::Error::New("unable to set aside nil ID");
  const std::string key = objectKey(t, id);
  ASSIGN_OR_RETURN(std::optional<uint64_t> size, head(key));
  if (!size) return base::Annotate(ErrNotFound, describe("HEAD", key, {}));
  // The bytes as they are: a damaged object does not hash to its name.
  ASSIGN_OR_RETURN(HTTPResponse got, request("GET", key, {}, {}, kEmptySHA256, *size));
  if (got.status == 404) return base::Annotate(ErrNotFound, describe("GET", key, {}));
  if (got.status != 200) return replyError(describe("GET", key, {}), got);
  // Hashed anew because the ID may not match damaged bytes, and the signed payload hash has to fit
  // the body that is sent.
  const std::string sha = Hash(got.body).String();
  for (int n = 0;; n++) {
    if (n == kSetAsideNames) return base::Errorf("set aside %s: every name is taken", key.c_str());
    const std::string to = key_prefix_ + SetAsidePath(t, id, n);
    ASSIGN_OR_RETURN(HTTPResponse put, request("PUT", to, {}, got.body, sha, 0, {{"If-None-Match", "*"}}));
    // The name is already taken, so the next n is tried: if the path for n = 0 exists, the one for
    // n = 1 follows, up to kSetAsideNames names in all.
    if (put.status == 412) continue;
    if (put.status != 200) return replyError(describe("PUT", to, {}), put);
    break;
  }
  // Deletion comes last, after the copy has been accepted with 200. In the other order a failed
  // PUT would lose the object's only copy.
  return Remove(t, id);
}

base::Result<bool> S3::Test(Type t, const ID& id) {
  ASSIGN_OR_RETURN(std::optional<uint64_t> size, head(objectKey(t, id)));
  return size.has_value();
}

base::Result<std::optional<uint64_t>> S3::Size(Type t, const ID& id) {
  // An absent ID has no size, and no request is sent for it.
  if (id.absent()) return std::optional<uint64_t>();
  return head(objectKey(t, id));
}

// Follows the continuation tokens until the store reports the last page. Objects reach `use` page
// by page, so an error on a later page can come after earlier keys were handed over; List and
// ListWithSizes then drop what they gathered.
base::Error S3::listKeys(const std::string& prefix, const std::function<void(const ListedObject&)>& use,
                         int max_keys) {
  std::string token;
  for (;;) {
    HeaderList query = {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}, {"prefix", prefix}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    ASSIGN_OR_RETURN(HTTPResponse resp, request("GET", "", query, {}, kEmptySHA256, kMaxListBody));
    const std::string what = describe("GET", "", query);
    if (resp.status != 200) return replyError(what, resp);
    base::Result<ListPage> page = ParseListPage(resp.body);
    if (!page.ok()) return base::Annotate(page.error(), what);
    for (const ListedObject& o : page->objects) use(o);
    // A limit below a full page asks for one page only, even if more keys follow. CreateS3 uses
    // this with 1 to learn whether a prefix is empty.
    if (!page->truncated || max_keys < kPageKeys) return {};
    // Without a new token the next request would fetch the first page or the same page again, and
    // the loop might not end.
    if (page->next_token.empty() || page->next_token == token) {
      return base::Errorf("%s: truncated listing without a new continuation token", what.c_str());
    }
    token = page->next_token;
  }
}

base::Error S3::eachObject(Type t, const std::function<void(const ID&, uint64_t)>& use) {
  const TypeDir* td = LookupTypeDir(t);
  if (!td) return base::Errorf("unknown type %s", base::Quote(t).c_str());
  const std::string dir = key_prefix_ + td->dir + "/";
  return listKeys(dir, [&](const ListedObject& o) {
    // The min keeps substr from throwing if the store returns a key shorter than the directory
    // asked for.
    std::string_view rest = std::string_view(o.key).substr(std::min(dir.size(), o.key.size()));
    if (td->fan_out) {
      // "ab/ID": one directory level, then the name.
      size_t slash = rest.find('/');
      // The slash must be at index 2, after the two hex digits that objectKey writes; "abc/ID" or
      // a bare name is passed over.
      if (slash == std::string_view::npos || slash != 2) return;
      rest = rest.substr(slash + 1);
    }
    // A further slash means the key lies deeper than objects of this type do.
    if (rest.find('/') != std::string_view::npos) return;
    base::Result<ID> id = ParseID(rest);
    if (id.ok()) use(*id, o.size);
  });
}

base::Result<IDs> S3::List(Type t) {
  IDs ids;
  TRY(eachObject(t, [&](const ID& id, uint64_t) { ids.push_back(id); }));
  return ids;
}

base::Result<std::vector<std::pair<ID, uint64_t>>> S3::ListWithSizes(Type t) {
  std::vector<std::pair<ID, uint64_t>> out;
  TRY(eachObject(t, [&](const ID& id, uint64_t size) { out.emplace_back(id, size); }));
  // Sorted here, so the result does not depend on the order in which the store lists its keys.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

base::Error S3::readVersion() {
  const std::string key = versionKey();
  ASSIGN_OR_RETURN(HTTPResponse resp, request("GET", key, {}, {}, kEmptySHA256, kMaxVersionFileBytes));
  if (resp.status == 404) {
    S3ErrorDoc doc = ParseErrorDoc(resp.body);
    // A missing version object gets its own message, while a missing bucket goes on to replyError
    // and is named as such.
    if (doc.code.empty() || doc.code == "NoSuchKey") {
      return base::Errorf("unable to read version file: %s\n",
                          base::Annotate(ErrNotFound, describe("GET", key, {})).text().c_str());
    }
  }
  if (resp.status != 200) return replyError(describe("GET", key, {}), resp);
  version_file_ = std::move(resp.body);
  return {};
}

base::Result<std::unique_ptr<S3>> OpenS3(const std::string& location, S3Config cfg) {
  ASSIGN_OR_RETURN(S3Location loc, ParseS3Location(location));
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<S3> be(new S3(location, std::move(loc), std::move(cfg)));
  TRY(be->readVersion());
  return be;
}

base::Result<std::unique_ptr<S3>> CreateS3(const std::string& location, S3Config cfg,
                                           const std::function<base::Error(Server&)>& fill, uint32_t version) {
  ASSIGN_OR_RETURN(S3Location loc, ParseS3Location(location));
  // cfg is copied here, not moved, because the final OpenS3 needs it again.
  std::unique_ptr<S3> be(new S3(location, std::move(loc), cfg));

  // The bucket, unless it is there already: a HEAD first, so that a user
  // allowed to write only in an existing bucket can make a repository in
  // it. Outside us-east-1 the request to make one names the region.
  ASSIGN_OR_RETURN(HTTPResponse bucket, be->request("HEAD", "", {}, {}, kEmptySHA256, 0));
  if (bucket.status == 404) {
    std::string body;
    if (be->cfg_.region != "us-east-1") {
      body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
             be->cfg_.region + "</LocationConstraint></CreateBucketConfiguration>";
    }
    ASSIGN_OR_RETURN(HTTPResponse made, be->request("PUT", "", {}, body, SHA256Hex(body), 0));
    // This 409 is accepted because the bucket exists and belongs to the caller, for instance when
    // a retry follows a PUT whose reply was lost. Any other 409 is an error.
    if (made.status != 200 && !(made.status == 409 && ParseErrorDoc(made.body).code == "BucketAlreadyOwnedByYou")) {
      return be->replyError(be->describe("PUT", "", {}), made);
    }
  } else if (bucket.status != 200) {
    return be->replyError(be->describe("HEAD", "", {}), bucket);
  }

  // Checked before the general listing, so that an existing repository gets the more precise
  // message.
  ASSIGN_OR_RETURN(std::optional<uint64_t> present, be->head(be->versionKey()));
  if (present) return base::Error::New("version file already exists");
  bool any = false;
  // key_prefix_ ends in a slash unless it is empty, so keys below "ab/" do not count against the
  // prefix "a". An empty prefix means the whole bucket must be empty.
  TRY(be->listKeys(be->key_prefix_, [&](const ListedObject&) { any = true; }, 1));
  if (any) {
    return base::Errorf("objects exist below %s/%s; a new repository needs an empty prefix", be->loc_.bucket.c_str(),
                        be->loc_.prefix.c_str());
  }

  const std::string v = std::to_string(version) + "\n";
  if (fill) {
    // Set before the version object exists, so that fill already sees the coming text through
    // VersionFile: "1" and a line feed for version 1.
    be->version_file_ = v;
    // An error here returns before the version PUT, so the prefix does not open as a repository.
    // Objects that fill had stored stay and make a later CreateS3 refuse the prefix.
    TRY(fill(*be));
  }
  // The version object comes last: it is what makes the prefix a
  // repository.
  ASSIGN_OR_RETURN(HTTPResponse put, be->request("PUT", be->versionKey(), {}, v, SHA256Hex(v), 0));
  if (put.status != 200) return be->replyError(be->describe("PUT", be->versionKey(), {}), put);
  // Opens a fresh backend that reads the version object back from the store, so the caller gets
  // the stored text and not the copy set for fill.
  return OpenS3(location, std::move(cfg));
}

}  // namespace backend
