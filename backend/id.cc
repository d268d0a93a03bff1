#include "backend/id.h"

#include <openssl/evp.h>

#include <cstring>

#include "base/strings.h"

namespace backend {

ID ID::FromBytes(const void* p) {
  ID id;
  std::memcpy(id.bytes_.data(), p, kSize);
  id.present_ = true;
  return id;
}

std::string ID::String() const {
  if (!present_) return std::string();
  return base::HexEncode(bytes());
}

base::Result<bool> ID::EqualString(std::string_view hex) const {
  std::string decoded, err_text;
  if (!base::HexDecode(hex, &decoded, &err_text)) return base::Error::New(std::move(err_text));
  return bytes() == decoded;
}

int ID::Compare(const ID& other) const {
  // The argument is compared against the receiver: negative when `other`
  // comes first. Blob lists binary-search with this direction.
  if (!present_ || !other.present_) return int{other.present_} - int{present_};
  int c = std::memcmp(other.bytes_.data(), bytes_.data(), kSize);
  return (c > 0) - (c < 0);
}

std::string ID::MarshalJSON() const { return "\"" + String() + "\""; }

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

base::Error ID::UnmarshalJSON(std::string_view json) {
  // IDs are written by this system only as plain strings of hex digits, so
  // anything but one such string (escapes included) is refused.
  size_t b = 0, e = json.size();
  while (b < e && IsJsonSpace(json[b])) b++;
  while (e > b && IsJsonSpace(json[e - 1])) e--;
  std::string_view v = json.substr(b, e - b);
  if (v.empty() || v.front() != '"') return base::Error::New("invalid JSON for ID: expected a string");
  size_t close = v.find('"', 1);
  if (close == std::string_view::npos) return base::Error::New("invalid JSON for ID: unterminated string");
  if (close != v.size() - 1) return base::Error::New("invalid JSON for ID: unexpected data after the string");
  std::string_view text = v.substr(1, close - 1);
  if (text.find('\\') != std::string_view::npos) {
    return base::Error::New("invalid JSON for ID: escape sequence in an ID string");
  }
  ASSIGN_OR_RETURN(*this, ParseID(text));
  return base::Error();
}

ID Hash(std::string_view data) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate its context; there
  // is no meaningful way on from there.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != ID::kSize) {
    std::abort();
  }
  return ID::FromBytes(digest);
}

base::Result<ID> ParseID(std::string_view text) {
  // Fast path for the common case of 64 valid digits: no allocation.
  if (text.size() == 2 * ID::kSize) {
    uint8_t bytes[ID::kSize];
    if (base::HexDecodeTo(text, bytes)) return ID::FromBytes(bytes);
  }
  std::string decoded, err_text;
  if (!base::HexDecode(text, &decoded, &err_text)) return base::Error::New(std::move(err_text));
  if (decoded.size() != ID::kSize) return base::Error::New("invalid length for sha256 hash");
  return ID::FromBytes(decoded.data());
}

}  // namespace backend
