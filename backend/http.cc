/*
 * Performs one blocking curl transfer for each request and gathers the reply through callbacks. Do
 * takes a handle from the free list, resets it and ties it to a Transfer on its own stack;
 * onHeader records the status and headers, and the status selects the size limit that onBody
 * applies. A callback that takes fewer bytes than it was given makes curl abort, and too_large
 * tells Do that this was a size refusal and not a broken transfer. The handle returns to the list
 * after a reply or a refusal, and is destroyed after another transfer failure.
 */
#include "backend/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "backend/retry.h"
#include "base/strings.h"

namespace backend {

const base::Error ErrBodyTooLarge = base::Error::New("response body too large");

namespace {

// Handles kept for reuse: more than any caller keeps in flight.
constexpr size_t kMaxIdleHandles = 128;

// Clients may be constructed in several threads at once, and curl's global setup is not
// thread-safe in every libcurl build, so it runs under call_once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Failures another attempt may cure: the far side was away, went away, or
// stalled.
bool transientCode(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// What one transfer gathers through curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  uint64_t max_body = 0;
  HTTPResponse* resp = nullptr;
  bool too_large = false;
  uint64_t announced = 0;  // the Content-Length that was refused, if any
  // Status from the latest status line, 0 until one arrives; limitFor depends on it.
  long last_status = 0;
  bool head = false;
  std::string_view upload;
  size_t upload_pos = 0;
};

// With max_body 100, a 200 reply may carry 100 bytes, while a 404 may carry kMaxErrorBody whatever
// max_body says.
uint64_t limitFor(const Transfer& t) {
  return (t.last_status >= 200 && t.last_status < 300) ? t.max_body : HTTPClient::kMaxErrorBody;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply (100 Continue) is replaced by the
    // final one.
    t->resp->headers.clear();
    t->resp->content_length.reset();
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->last_status = code;
    return len;
  }
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    // End of the headers: a body announced longer than allowed is refused
    // before any of it is read.
    if (t->resp->content_length && *t->resp->content_length > limitFor(*t) && t->last_status >= 200 &&
        t->last_status != 204 && t->last_status != 304) {
      // A HEAD reply carries the object's length but no body.
      if (!t->head) {
        // Taking 0 bytes of a non-empty line makes curl fail the transfer; announced lets Do name
        // the size in its error.
        t->too_large = true;
        t->announced = *t->resp->content_length;
        return 0;
      }
    }
    return len;
  }
  size_t colon = trimmed.find(':');
  // A line without a colon is skipped but reported as consumed, since a smaller count would abort
  // the transfer.
  if (colon == std::string_view::npos) return len;
  std::string name = lowerAscii(base::TrimSpace(trimmed.substr(0, colon)));
  std::string value(base::TrimSpace(trimmed.substr(colon + 1)));
  if (name == "content-length") {
    uint64_t v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // The bound is tested before multiplying, so v * 10 + 9 cannot wrap. A value that is not a
      // plain number or is too large is not recorded as content_length, and onBody alone then
      // enforces the limit.
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) t->resp->content_length = v;
  }
  t->resp->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  // Catches replies that gave no usable length. With a limit of 10 and 8 bytes held, 2 more are
  // taken and 3 are refused.
  if (t->resp->body.size() + len > limitFor(*t)) {
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

size_t onUpload(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  // A 100-byte body read through a 64-byte buffer goes out as 64 and then 36 bytes; a further call
  // returns 0, which means end of data to curl.
  size_t len = std::min(size * n, t->upload.size() - t->upload_pos);
  std::memcpy(buf, t->upload.data() + t->upload_pos, len);
  t->upload_pos += len;
  return len;
}

// Lets curl rewind the body when it has to send it again, for instance after a reused connection
// turns out to be closed.
int onSeek(void* arg, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->upload_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// Owns one curl easy handle. curl is null when curl_easy_init failed, which Do checks before use.
struct HTTPClient::Handle {
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
  CURL* curl;
};

// Names are compared exactly against the lower-cased stored ones, so "ETag" finds nothing. A
// missing header and an empty value look the same.
std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

HTTPClient::HTTPClient(HTTPOptions opt)
    : opt_(opt), handles_([] { return std::make_unique<Handle>(); }, kMaxIdleHandles) {
  globalInit();
}

// Defaulted here because destroying the free list needs the complete Handle type.
HTTPClient::~HTTPClient() = default;

base::Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& req) {
  std::unique_ptr<Handle> h = handles_.Get();
  if (!h || !h->curl) return base::Errorf("%s %s: unable to set up a curl handle", req.method.c_str(), req.url.c_str());
  CURL* c = h->curl;
  // A reset keeps the handle's open connection for the next request.
  curl_easy_reset(c);

  HTTPResponse resp;
  // curl holds raw pointers to t and errbuf, so both must live until the transfer ends. A handle
  // back in the list still carries them until the next Do resets it.
  Transfer t;
  t.curl = c;
  t.max_body = req.max_body;
  t.resp = &resp;
  t.upload = req.body;
  t.head = req.method == "HEAD";

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt_.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, opt_.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, opt_.total_timeout_s);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // A URL of another scheme, such as file:, fails the transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const bool sends_body = req.method == "PUT" || req.method == "POST";
  if (req.method == "HEAD") {
    // Without this curl would wait for the body that Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
    // The upload option makes the method PUT, so POST only replaces the method word and keeps the
    // same body callbacks.
    if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip before each upload; curl's default
  // Accept and Content-Type headers are left out.
  list = curl_slist_append(list, "Expect:");
  // A name with nothing after the colon tells curl to drop its own header of that name.
  list = curl_slist_append(list, "Accept:");
  if (sends_body) list = curl_slist_append(list, "Content-Type: application/octet-stream");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  // curl reads the list during the transfer without copying it, so it is freed only afterwards.
  curl_slist_free_all(list);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // Tested before rc, because a refusal also ends the transfer with a curl error and would
  // otherwise be reported as a plain failure.
  if (t.too_large) {
    handles_.Put(std::move(h));
    const uint64_t limit = limitFor(t);
    // Zero means the limit was passed while reading the body, so the full size is unknown.
    if (t.announced) {
      return base::Error::Kind(ErrBodyTooLarge,
                               base::Sprintf("%s %s: reply of %llu bytes, more than the limit of %llu",
                                             req.method.c_str(), req.url.c_str(),
                                             static_cast<unsigned long long>(t.announced),
                                             static_cast<unsigned long long>(limit)));
    }
    return base::Error::Kind(ErrBodyTooLarge, base::Sprintf("%s %s: reply of more than the limit of %llu bytes",
                                                            req.method.c_str(), req.url.c_str(),
                                                            static_cast<unsigned long long>(limit)));
  }
  if (rc != CURLE_OK) {
    // A handle whose transfer failed may hold a broken connection; it is
    // dropped rather than reused.
    h.reset();
    // curl may leave errbuf empty; the general text for the code is used then.
    std::string detail = errbuf[0] ? std::string(base::TrimSpace(errbuf)) : curl_easy_strerror(rc);
    std::string text = base::Sprintf("%s %s: %s", req.method.c_str(), req.url.c_str(), detail.c_str());
    if (transientCode(rc)) return TransientError(std::move(text));
    return base::Error::New(std::move(text));
  }
  handles_.Put(std::move(h));
  resp.status = status;
  return resp;
}

}  // namespace backend
