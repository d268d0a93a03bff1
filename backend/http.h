// A small HTTP/1.1 client over libcurl for the object-store backend.
//
// Connections are kept and reused: finished requests return their curl
// handle, which holds its open connection, to a free list, and the next
// request takes one from there, so a steady stream of requests from N
// threads runs over about N connections. Request bodies come from memory;
// response bodies are held in memory up to a limit the caller gives, and a
// response announced (Content-Length) or found to be longer is refused
// before its body is read.
//
// Failures of the transport (no connection, a reset, a stall, a body cut
// short) are errors; a reply of any status is a response. Transport
// failures that another attempt may cure are of the kind ErrTransient
// (retry.h). Error texts name the method and the URL given, and curl's own
// description of the failure; the caller keeps secrets out of URLs.
//
// Thread safety: Do may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/header_list.h"
#include "base/error.h"
#include "base/sync.h"

namespace backend {

struct HTTPRequest {
  std::string method;   // "GET", "HEAD", "PUT", "DELETE", "POST"
  std::string url;      // scheme, host, encoded path and query
  HeaderList headers;   // sent as given
  std::string_view body;  // sent for PUT and POST; must outlive Do
  // Largest body accepted with a 2xx status; other statuses have a bound
  // of their own for their error documents (kMaxErrorBody).
  uint64_t max_body = 0;
};

struct HTTPResponse {
  long status = 0;
  HeaderList headers;  // names lower-cased, values trimmed, in arrival order
  std::string body;
  // Content-Length of the reply, when it gave one (for HEAD: the object's).
  std::optional<uint64_t> content_length;

  // The first value of the header `name` (lower case), or "".
  std::string Header(std::string_view name) const;
};

// The kind of the error Do returns for a body longer than allowed; its
// text names the method, the URL and both sizes.
extern const base::Error ErrBodyTooLarge;

struct HTTPOptions {
  long connect_timeout_ms = 30'000;
  // A transfer that moves less than 1 byte a second for this long is given
  // up (a timeout, transient).
  long stall_timeout_s = 60;
  // Upper bound of one whole request.
  long total_timeout_s = 600;
};

class HTTPClient {
 public:
  static constexpr uint64_t kMaxErrorBody = 1 << 20;

  explicit HTTPClient(HTTPOptions opt = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  base::Result<HTTPResponse> Do(const HTTPRequest& req);

 private:
  struct Handle;
  HTTPOptions opt_;
  base::FreeList<Handle> handles_;
};

}  // namespace backend
