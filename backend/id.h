// ID: the name of every stored object and of every plaintext, the SHA-256 of
// its bytes. A fixed 32-byte value with a distinct absent state (the default),
// which is not the same as 32 zero bytes.
//
// IDs are plain values: copying is cheap and no pool is needed. Free() exists
// for callers that hand an ID back; it is a no-op here.
//
// Thread safety: an ID is a value; distinct IDs may be used from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace backend {

class ID {
 public:
  static constexpr size_t kSize = 32;

  // The absent ID.
  ID() = default;

  // An ID holding the 32 bytes at `p`.
  static ID FromBytes(const void* p);

  bool absent() const { return !present_; }
  bool present() const { return present_; }

  // The 32 bytes; all zero for the absent ID.
  const uint8_t* data() const { return bytes_.data(); }
  std::string_view bytes() const {
    return present_ ? std::string_view(reinterpret_cast<const char*>(bytes_.data()), kSize) : std::string_view();
  }

  // 64 lower-case hex digits; empty for the absent ID.
  std::string String() const;

  // Same presence and same bytes.
  bool operator==(const ID& other) const { return present_ == other.present_ && bytes_ == other.bytes_; }

  // (true when equal, error of hex decoding).
  base::Result<bool> EqualString(std::string_view hex) const;

  // Three-way byte-wise comparison of `other` against this ID: negative when
  // `other` sorts before this one, zero when equal, positive when after. The
  // absent ID (no bytes) sorts before every present one.
  int Compare(const ID& other) const;

  // Ascending byte-wise order (the order of the hex texts); absent first.
  bool operator<(const ID& other) const { return Compare(other) > 0; }

  // JSON string of the text form ("" for the absent ID).
  std::string MarshalJSON() const;

  // Reads one JSON string of 64 hex digits (either case), optionally
  // surrounded by JSON white space. Anything else (another JSON value, an
  // escape sequence, trailing data, a hex error, a wrong length) leaves the ID
  // unchanged and returns an error; hex and length errors are ParseID's.
  base::Error UnmarshalJSON(std::string_view json);

  // Hands the ID back; a no-op for value IDs.
  void Free() {}

 private:
  std::array<uint8_t, kSize> bytes_{};
  bool present_ = false;
};

// A list of IDs; std::sort orders it ascending by operator<.
using IDs = std::vector<ID>;

// Hash of a present ID for unordered containers: its first bytes, which
// are uniformly distributed (it is a SHA-256).
struct IDHash {
  size_t operator()(const ID& id) const {
    size_t h;
    std::memcpy(&h, id.data(), sizeof(h));
    return h;
  }
};

// SHA-256 of the bytes.
ID Hash(std::string_view data);
inline ID IDFromData(std::string_view data) { return Hash(data); }

// Parses 64 hex digits (either case). Hex errors come back as the decoder's
// error; other lengths give "invalid length for sha256 hash".
base::Result<ID> ParseID(std::string_view text);

}  // namespace backend
