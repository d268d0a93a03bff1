// AWS Signature Version 4: the Authorization header that S3-compatible
// stores require on every request, computed with HMAC-SHA256.
//
// The signer is given every header it is to sign (Host and X-Amz-Date among
// them) and the hex SHA-256 of the payload, builds the canonical request
// (method, URI-encoded path, sorted and encoded query, lower-cased sorted
// headers, signed header list, payload hash), the string to sign over the
// credential scope DATE/REGION/SERVICE/aws4_request, and the signature with
// the key derived from the secret. The path is encoded once, as S3 expects
// (other services encode it twice; nothing here needs them).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/header_list.h"

namespace backend {

// The secrets of a request signer. Never printed, never put in an error.
// The secret and the token are wiped when a copy is destroyed.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty unless the credentials are temporary
  ~Credentials();
};

struct SignRequest {
  std::string method;   // "GET", "PUT", ...
  std::string path;     // decoded, starting with "/": "/bucket/data/ab/..."
  HeaderList query;     // decoded names and values; a name alone has value ""
  HeaderList headers;   // every header to sign, with its value as sent
  std::string payload_sha256;  // lower-case hex of the body's SHA-256
};

// Percent-encoding of SigV4: every byte outside A-Z a-z 0-9 - _ . ~ becomes
// %XY with upper-case hex; "/" is kept when keep_slash.
std::string URIEncode(std::string_view s, bool keep_slash);

// The query string as sent and as signed: encoded name=value pairs sorted by
// name, then value, joined by "&".
std::string CanonicalQuery(const HeaderList& query);

std::string CanonicalRequest(const SignRequest& req);

// amz_date is "YYYYMMDDTHHMMSSZ"; the scope uses its first eight characters.
std::string StringToSign(const SignRequest& req, std::string_view amz_date, std::string_view region,
                         std::string_view service);

// The value of the Authorization header:
// "AWS4-HMAC-SHA256 Credential=AKID/SCOPE, SignedHeaders=..., Signature=HEX".
std::string Authorization(const SignRequest& req, const Credentials& cred, std::string_view amz_date,
                          std::string_view region, std::string_view service);

// Lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);

// "YYYYMMDDTHHMMSSZ" of a time in seconds since the epoch.
std::string AmzDate(int64_t unix_seconds);

}  // namespace backend
