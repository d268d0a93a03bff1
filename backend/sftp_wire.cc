/*
 * Turns values and packets into bytes and back, and maps a server's status codes to fixed error
 * objects. A packet arrives through SFTPReadPacket, which calls SFTPRecvAll once for the length
 * field and once for the rest; an SFTPParser can then take values off the body in wire order. In
 * the other direction an SFTPPacket collects the bytes and SFTPSendAll writes them. The functions
 * share no mutable state, so keeping whole packets apart on one socket is left to the caller.
 */
#include "backend/sftp_wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace backend {

const base::Error ErrSFTPEOF = base::Error::New("end of file");
const base::Error ErrSFTPNoSuchFile = base::Error::New("no such file");
const base::Error ErrSFTPPermissionDenied = base::Error::New("permission denied");
const base::Error ErrSFTPFailure = base::Error::New("failure");
const base::Error ErrSFTPBadMessage = base::Error::New("bad message");
const base::Error ErrSFTPNoConnection = base::Error::New("no connection");
const base::Error ErrSFTPConnectionLost = base::Error::New("connection lost");
const base::Error ErrSFTPOpUnsupported = base::Error::New("operation unsupported");
const base::Error ErrSFTPOtherStatus = base::Error::New("unknown status");

// The code is the index into the table, so the order of entries is the mapping: 2 gives
// ErrSFTPNoSuchFile, 8 the last entry, and 9 or more falls through to ErrSFTPOtherStatus.
const base::Error* SFTPStatusSentinel(uint32_t code) {
  static const base::Error* const table[] = {
      nullptr,  // OK
      &ErrSFTPEOF,          &ErrSFTPNoSuchFile,   &ErrSFTPPermissionDenied, &ErrSFTPFailure,
      &ErrSFTPBadMessage,   &ErrSFTPNoConnection, &ErrSFTPConnectionLost,   &ErrSFTPOpUnsupported,
  };
  if (code < std::size(table)) return table[code];
  return &ErrSFTPOtherStatus;
}

bool IsStatus(const base::Error& err) {
  if (!err) return false;
  // Starts at 1 because entry 0 is null and must not be dereferenced; the upper bound has to
  // follow the table if it grows.
  for (uint32_t code = 1; code <= 8; code++) {
    if (err.Is(*SFTPStatusSentinel(code))) return true;
  }
  return err.Is(ErrSFTPOtherStatus);
}

bool IsSFTPReply(uint8_t t) {
  return t == FXP_STATUS || t == FXP_HANDLE || t == FXP_DATA || t == FXP_NAME || t == FXP_ATTRS ||
         t == FXP_EXTENDED_REPLY;
}

void SFTPPutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

uint32_t SFTPGetU32(const char* p) {
  // Read as unsigned bytes: where char is signed, a byte of 0x80 or more would otherwise widen to
  // a negative value and spoil the upper bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

SFTPPacket& SFTPPacket::Attrs(const SFTPAttrs& a) {
  // The extended bit is cleared because no pairs follow; left set, it would make the reader expect
  // a count. Flags of 0x5 give 4 + 8 + 4 = 16 bytes.
  U32(a.flags & ~SFTPAttrs::kExtended);
  if (a.flags & SFTPAttrs::kSize) U64(a.size);
  if (a.flags & SFTPAttrs::kUIDGID) U32(a.uid).U32(a.gid);
  if (a.flags & SFTPAttrs::kPermissions) U32(a.permissions);
  if (a.flags & SFTPAttrs::kACModTime) U32(a.atime).U32(a.mtime);
  return *this;
}

SFTPAttrs SFTPParser::Attrs() {
  SFTPAttrs a;
  a.flags = U32();
  if (a.flags & SFTPAttrs::kSize) a.size = U64();
  if (a.flags & SFTPAttrs::kUIDGID) {
    a.uid = U32();
    a.gid = U32();
  }
  if (a.flags & SFTPAttrs::kPermissions) a.permissions = U32();
  if (a.flags & SFTPAttrs::kACModTime) {
    a.atime = U32();
    a.mtime = U32();
  }
  if (a.flags & SFTPAttrs::kExtended) {
    uint32_t n = U32();
    // The count comes from the peer, so the loop also stops at the first read past the end instead
    // of running up to four billion times.
    for (uint32_t i = 0; i < n && ok_; i++) {
      Str();
      Str();
    }
  }
  return a;
}

base::Error SFTPSendAll(int fd, std::string_view head, std::string_view tail) {
  while (!head.empty() || !tail.empty()) {
    iovec iov[2];
    int n_iov = 0;
    if (!head.empty()) iov[n_iov++] = {const_cast<char*>(head.data()), head.size()};
    if (!tail.empty()) iov[n_iov++] = {const_cast<char*>(tail.data()), tail.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n_iov);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("sftp: write to server", "", errno);
    }
    size_t sent = static_cast<size_t>(n);
    // A short write may end in either part. With a head of 10 bytes and 30 sent, 10 come off the
    // head and 20 off the tail; with 4 sent, the tail stays whole.
    size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    tail.remove_prefix(sent - from_head);
  }
  return base::Error();
}

base::Error SFTPRecvAll(int fd, char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = ::recv(fd, buf + *got, n - *got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A peer that exits with our requests unread resets the stream: for
      // us that is its end like any other.
      if (errno == ECONNRESET) return base::Error();
      return base::PosixError("sftp: read from server", "", errno);
    }
    // Success does not mean a full buffer: callers compare *got with n to notice an early end.
    if (r == 0) return base::Error();
    *got += static_cast<size_t>(r);
  }
  return base::Error();
}

base::Error SFTPReadPacket(int fd, uint8_t* type, std::string* body, bool* eof) {
  *eof = false;
  char len_buf[4];
  size_t got;
  TRY(SFTPRecvAll(fd, len_buf, 4, &got));
  if (got == 0) {
    *eof = true;
    return base::Error();
  }
  if (got < 4) return base::Errorf("sftp: truncated packet: stream ended after %zu of 4 length bytes", got);
  uint32_t len = SFTPGetU32(len_buf);
  // Checked before the buffer is allocated, so a wrong length cannot demand up to 4 GiB.
  if (len > kSFTPMaxPacket) {
    return base::Errorf("sftp: packet of %u bytes exceeds the limit of %zu", len, kSFTPMaxPacket);
  }
  if (len < 1) return base::Error::New("sftp: empty packet");
  std::string buf(len, '\0');
  TRY(SFTPRecvAll(fd, buf.data(), len, &got));
  if (got < len) return base::Errorf("sftp: truncated packet: stream ended after %zu of %u bytes", got, len);
  *type = static_cast<uint8_t>(buf[0]);
  // The length counts the type byte, so a length of 5 leaves a body of 4 bytes.
  buf.erase(0, 1);
  *body = std::move(buf);
  return base::Error();
}

}  // namespace backend
