/*
 * Computes the signature of a request and the header value that carries it. Authorization derives
 * a signing key from the secret by chained HMACs, then signs the output of StringToSign, which
 * hashes the text built by CanonicalRequest. Headers and query are brought into one fixed form and
 * order first, since a single differing byte changes the signature. The same date, region and
 * service feed both the key and the scope, so they must agree within one call.
 */
#include "backend/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/strings.h"

namespace backend {

namespace {

// Returns the 32 raw bytes, not hex, because each result serves as the key of the next step.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  std::string mac(reinterpret_cast<char*>(out), n);
  OPENSSL_cleanse(out, sizeof out);
  return mac;
}

// Zeroes a string that held a secret or a key derived from one.
void wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// Converts only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one.
std::string trimValue(std::string_view v) {
  v = base::TrimSpace(v);
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is remembered and written as one space only when another character follows:
    // "a", space, tab, "b" becomes "a b".
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Lower-cased names with their trimmed values, sorted by name; values of a
// repeated name joined by ",".
HeaderList canonicalHeaders(const HeaderList& headers) {
  HeaderList h;
  for (const auto& [name, value] : headers) h.emplace_back(lower(name), trimValue(value));
  // The sort must be stable: values of a repeated name are joined in the order given, and sorting
  // puts them next to each other for the merge below. "X-A: 1", "Host: h", "x-a: 2" gives "host:
  // h", "x-a: 1,2".
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  HeaderList merged;
  for (auto& kv : h) {
    if (!merged.empty() && merged.back().first == kv.first) {
      merged.back().second += "," + kv.second;
    } else {
      merged.push_back(std::move(kv));
    }
  }
  return merged;
}

std::string signedHeaders(const HeaderList& canon) {
  std::string out;
  for (const auto& kv : canon) {
    if (!out.empty()) out += ';';
    out += kv.first;
  }
  return out;
}

// For "19700101T000000Z", "us-east-1" and "s3" this gives "19700101/us-east-1/s3/aws4_request".
std::string scope(std::string_view amz_date, std::string_view region, std::string_view service) {
  return std::string(amz_date.substr(0, 8)) + "/" + std::string(region) + "/" + std::string(service) +
         "/aws4_request";
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that the shift below yields an index from 0 to 15: byte 0xE9 gives 14 and 9,
    // written as "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CanonicalQuery(const HeaderList& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(URIEncode(k, false), URIEncode(v, false));
  // Sorted after encoding, because the order has to be that of the encoded bytes. A "/" is encoded
  // here too, and a name with an empty value keeps its "=", as in "acl=".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string CanonicalRequest(const SignRequest& req) {
  const HeaderList canon = canonicalHeaders(req.headers);
  std::string out = req.method + "\n" + URIEncode(req.path.empty() ? "/" : req.path, true) + "\n" +
                    CanonicalQuery(req.query) + "\n";
  for (const auto& [k, v] : canon) out += k + ":" + v + "\n";
  // Every header line already ends in a newline, so this one makes the blank line that separates
  // the headers from the list of their names.
  out += "\n" + signedHeaders(canon) + "\n" + req.payload_sha256;
  return out;
}

std::string StringToSign(const SignRequest& req, std::string_view amz_date, std::string_view region,
                         std::string_view service) {
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope(amz_date, region, service) + "\n" +
         SHA256Hex(CanonicalRequest(req));
}

std::string Authorization(const SignRequest& req, const Credentials& cred, std::string_view amz_date,
                          std::string_view region, std::string_view service) {
  // The secret and every key derived from it are wiped once they have
  // served, so that none of them is left in freed memory.
  std::string secret = "AWS4" + cred.secret_key;
  std::string k = hmac(secret, amz_date.substr(0, 8));
  wipe(&secret);
  // The order is fixed and follows the scope: date, region, service, then the closing literal.
  // Each HMAC takes the previous result as key and the next part as data.
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) {
    std::string next = hmac(k, part);
    wipe(&k);
    k = std::move(next);
  }
  const std::string sig = base::HexEncode(hmac(k, StringToSign(req, amz_date, region, service)));
  wipe(&k);
  // The names are listed from the same canonical form that was signed, so the list matches the
  // signed headers exactly.
  return "AWS4-HMAC-SHA256 Credential=" + cred.access_key + "/" + scope(amz_date, region, service) +
         ", SignedHeaders=" + signedHeaders(canonicalHeaders(req.headers)) + ", Signature=" + sig;
}

// Since a destructor is declared, the struct gets no implicit move: std::move on it copies the
// strings, and the source holds its secret until it is destroyed itself.
Credentials::~Credentials() {
  wipe(&secret_key);
  wipe(&session_token);
}

std::string AmzDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // Broken down as UTC, which the literal "Z" in the format asserts; 0 gives "19700101T000000Z".
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace backend
