#include "backend/id.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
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

namespace {

// zlib counts in uInt; larger inputs are fed in pieces of this size.
constexpr size_t kZlibStep = size_t{1} << 30;

}  // namespace

std::string Compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();  // out of memory
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kZlibStep))) + 64);
  size_t in_pos = 0, out_pos = 0;
  for (;;) {
    size_t in_n = std::min(data.size() - in_pos, kZlibStep);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    zs.avail_in = static_cast<uInt>(in_n);
    bool last = in_pos + in_n == data.size();
    int rc;
    do {
      if (out_pos == out.size()) out.resize(out.size() * 2);
      size_t out_n = std::min(out.size() - out_pos, kZlibStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
      zs.avail_out = static_cast<uInt>(out_n);
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out_pos += out_n - zs.avail_out;
    } while (zs.avail_in > 0 || (last && rc != Z_STREAM_END));
    in_pos += in_n;
    if (last) break;
  }
  deflateEnd(&zs);
  out.resize(out_pos);
  return out;
}

base::Result<std::string> Uncompress(std::string_view stream, size_t max_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Error::New("zlib: unable to initialise the decompressor");
  std::string out;
  // A first guess that avoids most regrowth for typical JSON ratios without
  // trusting the stream's claims.
  out.resize(std::min(max_size, std::max<size_t>(4096, std::min(stream.size(), kZlibStep) * 4)));
  size_t in_pos = 0, out_pos = 0;
  base::Error err;
  for (;;) {
    size_t in_n = std::min(stream.size() - in_pos, kZlibStep);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + in_pos));
    zs.avail_in = static_cast<uInt>(in_n);
    if (out_pos == out.size()) {
      if (out.size() >= max_size) {
        // Room is used up; one more byte of output means the limit is broken.
        uint8_t probe;
        zs.next_out = &probe;
        zs.avail_out = 1;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) {
          err = base::Errorf("zlib: decompressed data exceeds %zu bytes", max_size);
          break;
        }
        in_pos += in_n - zs.avail_in;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          err = base::Errorf("zlib: invalid stream: %s", zs.msg ? zs.msg : "unknown error");
          break;
        }
        if (rc == Z_BUF_ERROR && in_pos == stream.size()) {
          err = base::Error::New("zlib: unexpected end of stream");
          break;
        }
        continue;
      }
      out.resize(std::min(max_size, std::max(out.size() * 2, out.size() + 4096)));
    }
    size_t out_n = std::min(out.size() - out_pos, kZlibStep);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    zs.avail_out = static_cast<uInt>(out_n);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out_pos += out_n - zs.avail_out;
    in_pos += in_n - zs.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) {
      err = base::Error::New("zlib: invalid stream: preset dictionary required");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = base::Errorf("zlib: invalid stream: %s", zs.msg ? zs.msg : "unknown error");
      break;
    }
    // No progress possible: all input is consumed but the stream has not ended.
    if (in_pos == stream.size() && zs.avail_out > 0) {
      err = base::Error::New("zlib: unexpected end of stream");
      break;
    }
  }
  inflateEnd(&zs);
  if (err) return err;
  if (in_pos != stream.size()) return base::Error::New("zlib: unexpected data after the end of the stream");
  out.resize(out_pos);
  return out;
}

}  // namespace backend
