// The SFTP version 3 wire format as our client speaks it (sftp_client.h):
// the status replies and file attributes a caller of the client sees, and
// the codec below the client's request engine: packet types, building a
// request packet, reading values off a reply body, and the framing of
// packets on a stream socket.
//
// Every integer on the wire is big-endian; a string is its length (four
// bytes) and its bytes. A packet is its length (four bytes, not counting
// themselves), its type (one byte) and, for every type but INIT and
// VERSION, a request ID (four bytes) before the body.
//
// Thread safety: the values and functions keep no state; a builder or a
// parser belongs to one thread. The framing functions may be called on one
// socket from several threads as long as the caller keeps whole packets
// apart (the client sends under a lock and reads on one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace backend {

// The server's status replies other than success, each a sentinel compared
// by identity. Their texts are ours; the server's message is not kept.
extern const base::Error ErrSFTPEOF;               // "end of file"
extern const base::Error ErrSFTPNoSuchFile;        // "no such file"
extern const base::Error ErrSFTPPermissionDenied;  // "permission denied"
extern const base::Error ErrSFTPFailure;           // "failure"
extern const base::Error ErrSFTPBadMessage;        // "bad message"
extern const base::Error ErrSFTPNoConnection;      // "no connection"
extern const base::Error ErrSFTPConnectionLost;    // "connection lost"
extern const base::Error ErrSFTPOpUnsupported;     // "operation unsupported"
extern const base::Error ErrSFTPOtherStatus;       // "unknown status" (codes beyond version 3)

// True for an error made from a status reply of the server; false for
// success and for connection failures.
bool IsStatus(const base::Error& err);

// File attributes as SFTP version 3 sends them; only fields whose flag is
// set carry meaning.
struct SFTPAttrs {
  static constexpr uint32_t kSize = 0x1;
  static constexpr uint32_t kUIDGID = 0x2;
  static constexpr uint32_t kPermissions = 0x4;
  static constexpr uint32_t kACModTime = 0x8;
  static constexpr uint32_t kExtended = 0x80000000;

  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;  // file type and permission bits as in st_mode
  uint32_t atime = 0, mtime = 0;

  bool HasSize() const { return flags & kSize; }
  bool IsDir() const { return (flags & kPermissions) && (permissions & 0170000) == 0040000; }
  // True also when the server sends no permissions at all.
  bool MaybeRegular() const { return !(flags & kPermissions) || (permissions & 0170000) == 0100000; }
};

// Packet types of version 3.
enum SFTPType : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

inline constexpr uint32_t kSFTPVersion = 3;
// A VERSION reply has no request ID; anything shorter than type and ID is
// not a reply.
inline constexpr size_t kSFTPMinReply = 5;
// Largest packet accepted, counted without the length field.
inline constexpr size_t kSFTPMaxPacket = 1 << 20;

// The status sentinel of a STATUS reply's code: null for success (0),
// ErrSFTPOtherStatus beyond the codes of version 3.
const base::Error* SFTPStatusSentinel(uint32_t code);

// Whether a packet type is one of the replies a request can get.
bool IsSFTPReply(uint8_t type);

void SFTPPutU32(char* p, uint32_t v);
uint32_t SFTPGetU32(const char* p);

// Builds a request packet: the length field (filled in when sent), the type
// and, for all but INIT, room for the request ID.
class SFTPPacket {
 public:
  explicit SFTPPacket(uint8_t type, bool with_id = true) {
    buf_.assign(4, '\0');
    U8(type);
    if (with_id) U32(0);
  }
  SFTPPacket& U8(uint8_t v) {
    buf_ += static_cast<char>(v);
    return *this;
  }
  SFTPPacket& U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) buf_ += static_cast<char>((v >> shift) & 0xff);
    return *this;
  }
  SFTPPacket& U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    return U32(static_cast<uint32_t>(v));
  }
  SFTPPacket& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    return *this;
  }
  // The attributes as SETSTAT sends them (no extended pairs).
  SFTPPacket& Attrs(const SFTPAttrs& a);
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

// Reads values off a reply body; any read past the end marks it bad, and
// later reads then give zeros.
class SFTPParser {
 public:
  explicit SFTPParser(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return s_.empty(); }
  size_t left() const { return s_.size(); }
  uint32_t U32() {
    if (!need(4)) return 0;
    uint32_t v = SFTPGetU32(s_.data());
    s_.remove_prefix(4);
    return v;
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  std::string_view Str() {
    uint32_t n = U32();
    if (!need(n)) return {};
    std::string_view v = s_.substr(0, n);
    s_.remove_prefix(n);
    return v;
  }
  // Attributes; extended pairs are read and dropped.
  SFTPAttrs Attrs();

 private:
  bool need(size_t n) {
    if (ok_ && s_.size() >= n) return true;
    ok_ = false;
    s_ = {};
    return false;
  }
  std::string_view s_;
  bool ok_ = true;
};

// Writes all of `head` and then `tail` to the socket. MSG_NOSIGNAL: a child
// that has gone gives EPIPE, not a signal.
base::Error SFTPSendAll(int fd, std::string_view head, std::string_view tail);

// Fills `buf` with n bytes. *got tells how much came before an end of
// stream (a reset counts as one), which is no error.
base::Error SFTPRecvAll(int fd, char* buf, size_t n, size_t* got);

// One whole packet: its type and the bytes after the type. An end of stream
// between packets sets *eof and is no error; one inside a packet, a packet
// longer than kSFTPMaxPacket and an empty one are.
base::Error SFTPReadPacket(int fd, uint8_t* type, std::string* body, bool* eof);

}  // namespace backend
