// The engine's codec: the one step between what the content handler is
// given to store and the plaintext it seals, as the repository's format
// defines it (repository_format.h), and the zlib streams of format 1.
//
// Every object passes the step once each way: Encode before it is sealed,
// Decode after it is opened, with what decoding may produce bounded. A JSON
// record (tree, map, snapshot) is first turned into the content that its ID
// names (JSONContent), and back (JSONText).
//
// Format 1 stores what it stores today: Encode and Decode hand the content
// over unchanged, and a record's content is the zlib stream of its JSON, so
// that a record's ID is the SHA-256 of that stream. A later format may
// begin each object's sealed plaintext with a one-byte codec marker and
// compress the content there, after the ID is taken, instead.
//
// Thread safety: a Codec is an immutable value; every function is pure and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/interface.h"
#include "base/error.h"
#include "kolvar/repository_format.h"

namespace kolvar {

// The zlib stream (RFC 1950, default level) of the bytes.
std::string Compress(std::string_view data);

// The bytes of a zlib stream, trailer verified. Refuses streams that are not
// valid, truncated, followed by garbage, or that would expand beyond
// `max_size` bytes (a guard against decompression bombs from a hostile
// repository) without making more than `max_size` bytes.
base::Result<std::string> Uncompress(std::string_view stream, size_t max_size = size_t{1} << 32);

class Codec {
 public:
  explicit Codec(const RepositoryFormat& format) : format_(format) {}

  const RepositoryFormat& format() const { return format_; }

  // The content a JSON record's text is stored as; its ID is the SHA-256 of
  // it. Format 1: the zlib stream of the text.
  std::string JSONContent(std::string_view json) const;

  // The JSON text of a record's content. Refuses a text of more than 1 GiB,
  // or of more than 64 times the content's size where that is larger (real
  // trees and maps stay far below that ratio), without making it.
  base::Result<std::string> JSONText(std::string_view content) const;

  // The plaintext to seal for an object of type t with this content: a view
  // of `content` itself, or of `*scratch` where the format rewrites it.
  // Format 1: the content itself.
  std::string_view Encode(backend::Type t, std::string_view content, std::string* scratch) const;

  // The content of an object of type t whose sealed plaintext `opened` was,
  // refusing one that would decode to more than `limit` bytes without
  // making it. Format 1: `opened` itself (nothing is made, so nothing is
  // refused; the caller checks the size against its record).
  base::Result<std::string> Decode(backend::Type t, std::string opened, uint64_t limit) const;

 private:
  RepositoryFormat format_;
};

}  // namespace kolvar
