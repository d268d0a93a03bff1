#include "kolvar/codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace kolvar {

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

namespace {

// Bound on the decompressed size of a stored JSON record, against
// decompression bombs in a hostile repository: 1 GiB, or 64 times the
// compressed size for larger objects (real trees and maps stay far below that
// ratio; hex IDs, the bulk of a map, compress about 2:1).
constexpr size_t kMinUncompressLimit = size_t{1} << 30;
constexpr size_t kMaxExpansion = 64;

size_t uncompressLimit(size_t compressed) {
  if (compressed > kMinUncompressLimit / kMaxExpansion) return compressed * kMaxExpansion;
  return kMinUncompressLimit;
}

}  // namespace

std::string Codec::JSONContent(std::string_view json) const { return Compress(json); }

base::Result<std::string> Codec::JSONText(std::string_view content) const {
  return Uncompress(content, uncompressLimit(content.size()));
}

std::string_view Codec::Encode(backend::Type, std::string_view content, std::string*) const { return content; }

base::Result<std::string> Codec::Decode(backend::Type, std::string opened, uint64_t) const { return opened; }

}  // namespace kolvar
