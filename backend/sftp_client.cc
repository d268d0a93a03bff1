/*
 * Builds request packets, writes them to one socket and turns the replies back into results. Start
 * does the handshake on the calling thread and only then launches the reader, from there on the
 * sole receiver. The Send methods go through send, which files a promise in pending_ under a fresh
 * ID; the reader finds it by the reply's ID and fulfils it, and a Wait method decodes the body on
 * the caller's thread. ReadFull, WriteSyncClose and ReadDirs overlap many such pairs. mu_ guards
 * the bookkeeping and write_mu_ the outgoing bytes; they are never held together, so a blocked
 * writer cannot keep replies from being taken.
 */
#include "backend/sftp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "base/strings.h"

namespace backend {

base::Result<std::unique_ptr<SFTPClient>> SFTPClient::Start(int fd) {
  // From here on the client owns fd, so every early return below closes the socket through the
  // destructor.
  std::unique_ptr<SFTPClient> c(new SFTPClient(fd));
  // INIT has no request ID: the version sits in bytes 5 to 8, where send() would write one. That
  // is why the length is filled in by hand and the packet bypasses send().
  std::string init = SFTPPacket(FXP_INIT, false).U32(kSFTPVersion).Take();
  SFTPPutU32(init.data(), static_cast<uint32_t>(init.size() - 4));
  TRY(SFTPSendAll(fd, init, {}));

  uint8_t type = 0;
  std::string body;
  bool eof;
  TRY(SFTPReadPacket(fd, &type, &body, &eof));
  if (eof) return base::Error::New("sftp: connection closed before the server's version");
  if (type != FXP_VERSION) return base::Errorf("sftp: server answered INIT with packet type %u", type);
  SFTPParser in(body);
  uint32_t version = in.U32();
  if (!in.ok()) return base::Error::New("sftp: malformed VERSION reply");
  if (version != kSFTPVersion) {
    return base::Errorf("sftp: server speaks protocol version %u, not %u", version, kSFTPVersion);
  }
  // The rest of the body is pairs of extension name and data. The data is parsed only to step over
  // it; the name alone is kept.
  while (!in.done()) {
    std::string_view name = in.Str();
    in.Str();
    if (!in.ok()) return base::Error::New("sftp: malformed VERSION reply");
    c->extensions_.emplace(name);
  }

  // The thread must not start earlier: it would compete with the reads above for the VERSION
  // bytes, and extensions_ is later read without a lock. The raw pointer stays good because the
  // object does not move with its unique_ptr and the destructor joins the thread.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });

  if (c->HasExtension("limits@openssh.com")) {
    Pending p = c->send(SFTPPacket(FXP_EXTENDED).Str("limits@openssh.com").Take(), {}, "limits");
    ASSIGN_OR_RETURN(Pending::Reply r, c->await(p));
    if (r.type == FXP_EXTENDED_REPLY) {
      SFTPParser lim(r.body);
      uint64_t max_packet = lim.U64();
      uint64_t max_read = lim.U64();
      uint64_t max_write = lim.U64();
      if (!lim.ok()) return c->protocolError("limits", "malformed reply");
      // Zero means the server sets no limit of its own. A packet must hold
      // the request's header besides the data.
      auto pick = [max_packet](uint64_t v) {
        // With max_packet 34000 and a limit of 65536, n goes from 65536 to 34000 - 1024 = 32976.
        // With max_packet 262144 and a limit of 0, it starts at 262144 and ends at 261120. A
        // max_packet of 1024 or less, zero included, is ignored.
        uint64_t n = v ? std::min<uint64_t>(v, kMaxChunk) : kMaxChunk;
        if (max_packet > 1024) n = std::min<uint64_t>(n, max_packet - 1024);
        return static_cast<size_t>(std::max<uint64_t>(n, 1024));
      };
      c->read_chunk_ = pick(max_read);
      c->write_chunk_ = pick(max_write);
    } else if (r.type != FXP_STATUS) {
      return c->protocolError("limits", base::Sprintf("reply of type %u", r.type));
    }
    // A status reply: the server keeps its limits to itself.
  }
  return c;
}

SFTPClient::~SFTPClient() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown before this wakes a reader blocked in a receive, so the join can finish. The
  // descriptor is closed only afterwards; otherwise its number could be reused while the reader
  // still receives on it.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void SFTPClient::Shutdown() {
  {
    // The flag is set before the socket is half closed, so that the end of stream the server sends
    // in return is reported as an ordinary close and not as the server hanging up.
    std::lock_guard<std::mutex> lock(mu_);
    shut_down_ = true;
  }
  ::shutdown(fd_, SHUT_WR);
}

base::Error SFTPClient::Broken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

void SFTPClient::readLoop() {
  // An error converts to true, so the loop ends at the first failure. By then the connection is
  // marked broken and send() takes no new waiters.
  while (!readReply()) {
  }
}

base::Error SFTPClient::readReply() {
  // The waiter taken out of pending_ while its reply is read: fail() no
  // longer sees it, so it is answered here whatever happens.
  std::optional<Waiter> current;
  base::Error err = receive(&current);
  if (err) {
    fail(err);
    // fail() has run already, so Broken() is certain to hold an error. It may be an earlier one
    // than err, for example when a caller's protocolError shut the socket down under this read.
    if (current) current->promise.set_value(Pending::Reply{0, {}, Broken(), 0});
  }
  return err;
}

base::Error SFTPClient::receive(std::optional<Waiter>* current) {
  char head[5];
  size_t got;
  TRY(SFTPRecvAll(fd_, head, 4, &got));
  // Only between two packets can the stream end without being truncated; this still breaks the
  // connection, but with a message that says which side ended it.
  if (got == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    return base::Error::New(shut_down_ ? "sftp: connection closed" : "sftp: server closed the connection");
  }
  if (got < 4) return base::Errorf("sftp: truncated packet: stream ended after %zu of 4 length bytes", got);
  const uint32_t len = SFTPGetU32(head);
  if (len > kMaxPacket) return base::Errorf("sftp: packet of %u bytes exceeds the limit of %zu", len, kMaxPacket);
  if (len < kSFTPMinReply) return base::Errorf("sftp: reply of %u bytes is too short", len);
  TRY(SFTPRecvAll(fd_, head, 5, &got));
  if (got < 5) return base::Errorf("sftp: truncated packet: stream ended after %zu of %u bytes", got, len);
  const uint8_t type = static_cast<uint8_t>(head[0]);
  const uint32_t id = SFTPGetU32(head + 1);
  if (!IsSFTPReply(type)) return base::Errorf("sftp: unexpected packet type %u", type);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      // Taking the waiter out of the map makes the reader the only one able to answer it. While
      // bytes are being received into w.dest, a concurrent fail() therefore cannot release the
      // caller that owns the buffer.
      current->emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  // Dropping a Pending does not remove its waiter, so the reply to a CLOSE nobody awaits is still
  // matched above and does not end up here.
  if (!*current) return base::Errorf("sftp: reply to unknown request %u", id);
  Waiter& w = **current;

  size_t done = kSFTPMinReply;
  auto truncated = [&done, len] {
    return base::Errorf("sftp: truncated packet: stream ended after %zu of %u bytes", done, len);
  };
  // A DATA reply too short for its own length field takes the general path below and arrives with
  // a body, or with no data length, which waitDataInto rejects.
  if (type == FXP_DATA && w.dest && len >= kSFTPMinReply + 4) {
    char n_buf[4];
    TRY(SFTPRecvAll(fd_, n_buf, 4, &got));
    done += got;
    if (got < 4) return truncated();
    const uint32_t n = SFTPGetU32(n_buf);
    // The inner length must agree with the packet: 1000 data bytes come in a packet of len 5 + 4 +
    // 1000 = 1009. Both tests come before the receive, since n is the server's word and w.dest has
    // room for w.cap bytes only.
    if (n != len - kSFTPMinReply - 4 || n > w.cap) return base::Error::New("sftp: malformed DATA reply from server");
    TRY(SFTPRecvAll(fd_, w.dest, n, &got));
    done += got;
    if (got < n) return truncated();
    w.promise.set_value(Pending::Reply{type, {}, {}, n});
    current->reset();
    return base::Error();
  }
  std::string body;
  // The size is given to the operation by capture: libstdc++ 12 passes it
  // the capacity instead.
  const size_t body_len = len - kSFTPMinReply;
  body.resize_and_overwrite(body_len, [body_len](char*, size_t) { return body_len; });
  TRY(SFTPRecvAll(fd_, body.data(), body.size(), &got));
  done += got;
  if (got < body.size()) return truncated();
  w.promise.set_value(Pending::Reply{type, std::move(body), {}, 0});
  current->reset();
  return base::Error();
}

// May be called from any thread and more than once. After the first call pending_ stays empty,
// because send() checks broken_ under the same lock before it adds a waiter; a later call finds
// nobody left to wake.
void SFTPClient::fail(const base::Error& err) {
  std::unordered_map<uint32_t, Waiter> waiters;
  base::Error cause;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken_) broken_ = err;
    cause = broken_;
    waiters.swap(pending_);
  }
  // Wakes a writer blocked on a full socket and the reader.
  ::shutdown(fd_, SHUT_RDWR);
  // The promises are fulfilled after mu_ is released. The swap has already made this call their
  // only owner, so none is answered twice.
  for (auto& [id, w] : waiters) w.promise.set_value(Pending::Reply{0, {}, cause, 0});
}

SFTPClient::Pending SFTPClient::send(std::string head, std::string_view tail, std::string what, char* dest,
                                     size_t cap) {
  Pending p;
  p.what_ = std::move(what);
  Waiter waiter{std::promise<Pending::Reply>(), dest, cap};
  p.reply_ = waiter.promise.get_future();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A refused request still returns a valid Pending, with its reply already set. Callers thus
    // learn of the failure in the Wait call and need no check after sending.
    base::Error refused = broken_;
    if (!refused && shut_down_) refused = base::Error::New("sftp: connection closed");
    if (refused) {
      waiter.promise.set_value(Pending::Reply{0, {}, refused, 0});
      return p;
    }
    // IDs wrap after 2^32 requests; one still waiting is skipped.
    do {
      id = next_id_++;
    } while (pending_.count(id));
    // Registered before the first byte goes out: the reply may arrive before SFTPSendAll returns,
    // and without a waiter it would count as a reply to an unknown request and break the
    // connection.
    pending_.emplace(id, std::move(waiter));
  }
  // The length counts what follows the 4 length bytes, tail included. The ID goes to offset 5,
  // after the length and the type byte.
  SFTPPutU32(head.data(), static_cast<uint32_t>(head.size() - 4 + tail.size()));
  SFTPPutU32(head.data() + 5, id);
  base::Error err;
  {
    // Held for the whole packet, so that packets of different threads do not interleave. If
    // sending fails, the fail() below also answers this request's own waiter, and the error
    // reaches the caller through p.
    std::lock_guard<std::mutex> lock(write_mu_);
    err = SFTPSendAll(fd_, head, tail);
  }
  // A packet cut off half way leaves the stream unusable.
  if (err) fail(err);
  return p;
}

base::Result<SFTPClient::Pending::Reply> SFTPClient::await(Pending& p) {
  // Blocks until the reader or fail() fulfils the promise. get() empties the future, which is why
  // a Pending can be awaited only once.
  Pending::Reply r = p.reply_.get();
  if (r.err) return base::Annotate(r.err, p.what_);
  return r;
}

base::Error SFTPClient::protocolError(const std::string& what, const std::string& problem) {
  base::Error err = base::Errorf("sftp: %s from server", problem.c_str());
  fail(err);
  // Whoever broke it first, the caller sees the reason its own call failed.
  return base::Annotate(err, what);
}

base::Error SFTPClient::statusOf(const Pending::Reply& r, const std::string& what) {
  SFTPParser in(r.body);
  uint32_t code = in.U32();
  if (!in.ok()) return protocolError(what, "malformed STATUS reply");
  // The message and language tag that follow are not used; some servers
  // leave them out.
  if (code == 0) return base::Error();
  // The annotation keeps the sentinel underneath, which lets callers test for it with Is(), as
  // WaitData does for end of file.
  return base::Annotate(*SFTPStatusSentinel(code), what);
}

base::Error SFTPClient::WaitStatus(Pending p) {
  ASSIGN_OR_RETURN(Pending::Reply r, await(p));
  if (r.type != FXP_STATUS) return protocolError(p.what_, base::Sprintf("reply of type %u instead of STATUS", r.type));
  return statusOf(r, p.what_);
}

base::Result<SFTPClient::Handle> SFTPClient::WaitHandle(Pending p) {
  ASSIGN_OR_RETURN(Pending::Reply r, await(p));
  if (r.type == FXP_STATUS) {
    // A status in place of a handle can only mean failure. Success here would leave the caller
    // without a handle, so it is treated as a broken protocol.
    base::Error err = statusOf(r, p.what_);
    if (!err) return protocolError(p.what_, "success status instead of a handle");
    return err;
  }
  if (r.type != FXP_HANDLE) return protocolError(p.what_, base::Sprintf("reply of type %u instead of HANDLE", r.type));
  SFTPParser in(r.body);
  std::string_view h = in.Str();
  // Protocol version 3 limits handles to 256 bytes. The handle is opaque and may hold any bytes,
  // so it is copied whole and never interpreted.
  if (!in.ok() || !in.done() || h.empty() || h.size() > 256) return protocolError(p.what_, "malformed HANDLE reply");
  return std::string(h);
}

base::Result<SFTPAttrs> SFTPClient::WaitAttrs(Pending p) {
  ASSIGN_OR_RETURN(Pending::Reply r, await(p));
  if (r.type == FXP_STATUS) {
    base::Error err = statusOf(r, p.what_);
    if (!err) return protocolError(p.what_, "success status instead of attributes");
    return err;
  }
  if (r.type != FXP_ATTRS) return protocolError(p.what_, base::Sprintf("reply of type %u instead of ATTRS", r.type));
  SFTPParser in(r.body);
  SFTPAttrs a = in.Attrs();
  if (!in.ok()) return protocolError(p.what_, "malformed ATTRS reply");
  return a;
}

base::Result<std::string> SFTPClient::WaitData(Pending p) {
  ASSIGN_OR_RETURN(Pending::Reply r, await(p));
  if (r.type == FXP_STATUS) {
    base::Error err = statusOf(r, p.what_);
    if (!err) return protocolError(p.what_, "success status instead of data");
    if (err.Is(ErrSFTPEOF)) return std::string();
    return err;
  }
  if (r.type != FXP_DATA) return protocolError(p.what_, base::Sprintf("reply of type %u instead of DATA", r.type));
  SFTPParser in(r.body);
  std::string_view data = in.Str();
  if (!in.ok()) return protocolError(p.what_, "malformed DATA reply");
  return std::string(data);
}

// Counterpart of WaitData for sendReadInto: the bytes are already in the caller's buffer and only
// their number comes back. Zero is kept for end of file, so a DATA reply carrying no bytes is
// refused; ReadFull would take it for the end and cut the file short.
base::Result<size_t> SFTPClient::waitDataInto(Pending p) {
  ASSIGN_OR_RETURN(Pending::Reply r, await(p));
  if (r.type == FXP_STATUS) {
    base::Error err = statusOf(r, p.what_);
    if (!err) return protocolError(p.what_, "success status instead of data");
    if (err.Is(ErrSFTPEOF)) return size_t{0};
    return err;
  }
  if (r.type != FXP_DATA) return protocolError(p.what_, base::Sprintf("reply of type %u instead of DATA", r.type));
  // A DATA reply too short to hold its length came without the buffer.
  if (!r.body.empty() || r.data_len == 0) return protocolError(p.what_, "malformed DATA reply");
  return r.data_len;
}

base::Result<std::vector<SFTPDirEntry>> SFTPClient::WaitName(Pending p) {
  ASSIGN_OR_RETURN(Pending::Reply r, await(p));
  if (r.type == FXP_STATUS) {
    base::Error err = statusOf(r, p.what_);
    if (!err) return protocolError(p.what_, "success status instead of names");
    if (err.Is(ErrSFTPEOF)) return std::vector<SFTPDirEntry>();
    return err;
  }
  if (r.type != FXP_NAME) return protocolError(p.what_, base::Sprintf("reply of type %u instead of NAME", r.type));
  SFTPParser in(r.body);
  // With 30 bytes left after the count, at most 30 / 12 = 2 entries fit, so a count of 3 is
  // refused before anything is reserved.
  uint32_t count = in.U32();
  // Each entry takes at least 12 bytes (two empty strings and the flags):
  // a count beyond that is a lie, not a reason to reserve memory.
  if (!in.ok() || count > in.left() / 12) return protocolError(p.what_, "malformed NAME reply");
  std::vector<SFTPDirEntry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    SFTPDirEntry e;
    e.name = std::string(in.Str());
    in.Str();  // the long name, meant for people
    e.attrs = in.Attrs();
    if (!in.ok()) return protocolError(p.what_, "malformed NAME reply");
    entries.push_back(std::move(e));
  }
  // A reply with no entries at all would make a reader loop forever.
  if (entries.empty()) return protocolError(p.what_, "NAME reply without entries");
  return entries;
}

SFTPClient::Pending SFTPClient::SendOpen(const std::string& path, uint32_t pflags) {
  // The last zero is an attribute block with no flags set: no permissions are requested for a file
  // this creates.
  return send(SFTPPacket(FXP_OPEN).Str(path).U32(pflags).U32(0).Take(), {}, "open " + path);
}

SFTPClient::Pending SFTPClient::SendClose(const Handle& h) { return send(SFTPPacket(FXP_CLOSE).Str(h).Take(), {}, "close"); }

SFTPClient::Pending SFTPClient::SendRead(const Handle& h, uint64_t offset, uint32_t len) {
  return send(SFTPPacket(FXP_READ).Str(h).U64(offset).U32(len).Take(), {}, "read");
}

SFTPClient::Pending SFTPClient::sendReadInto(const Handle& h, uint64_t offset, uint32_t len, char* dest) {
  // len is both the amount asked for and the waiter's capacity, so a server that returns more than
  // was requested fails the check in receive().
  return send(SFTPPacket(FXP_READ).Str(h).U64(offset).U32(len).Take(), {}, "read", dest, len);
}

// The header ends with the length of the data and the data follows as the tail; together they form
// one protocol string. The buffer is needed only until this returns, because send() writes the
// packet out before it comes back.
SFTPClient::Pending SFTPClient::SendWrite(const Handle& h, uint64_t offset, std::string_view data) {
  // The data goes out from the caller's buffer; only the header is built.
  return send(SFTPPacket(FXP_WRITE).Str(h).U64(offset).U32(static_cast<uint32_t>(data.size())).Take(), data, "write");
}

SFTPClient::Pending SFTPClient::SendLstat(const std::string& path) {
  return send(SFTPPacket(FXP_LSTAT).Str(path).Take(), {}, "lstat " + path);
}

SFTPClient::Pending SFTPClient::SendStat(const std::string& path) {
  return send(SFTPPacket(FXP_STAT).Str(path).Take(), {}, "stat " + path);
}

SFTPClient::Pending SFTPClient::SendFstat(const Handle& h) { return send(SFTPPacket(FXP_FSTAT).Str(h).Take(), {}, "fstat"); }

SFTPClient::Pending SFTPClient::SendSetstat(const std::string& path, const SFTPAttrs& a) {
  return send(SFTPPacket(FXP_SETSTAT).Str(path).Attrs(a).Take(), {}, "chmod " + path);
}

SFTPClient::Pending SFTPClient::SendOpendir(const std::string& path) {
  return send(SFTPPacket(FXP_OPENDIR).Str(path).Take(), {}, "opendir " + path);
}

SFTPClient::Pending SFTPClient::SendReaddir(const Handle& h) {
  return send(SFTPPacket(FXP_READDIR).Str(h).Take(), {}, "readdir");
}

SFTPClient::Pending SFTPClient::SendRemove(const std::string& path) {
  return send(SFTPPacket(FXP_REMOVE).Str(path).Take(), {}, "remove " + path);
}

SFTPClient::Pending SFTPClient::SendMkdir(const std::string& path) {
  return send(SFTPPacket(FXP_MKDIR).Str(path).U32(0).Take(), {}, "mkdir " + path);
}

SFTPClient::Pending SFTPClient::SendRename(const std::string& from, const std::string& to) {
  return send(SFTPPacket(FXP_RENAME).Str(from).Str(to).Take(), {}, "rename " + from + " " + to);
}

SFTPClient::Pending SFTPClient::SendFsync(const Handle& h) {
  return send(SFTPPacket(FXP_EXTENDED).Str("fsync@openssh.com").Str(h).Take(), {}, "fsync");
}

SFTPClient::Pending SFTPClient::SendChmod(const std::string& path, uint32_t mode) {
  SFTPAttrs a;
  a.flags = SFTPAttrs::kPermissions;
  // Drops the file type bits of a full mode, such as 0100600 to 0600, and keeps setuid, setgid and
  // sticky. With only kPermissions flagged, size, owner and times are left alone.
  a.permissions = mode & 07777;
  return SendSetstat(path, a);
}

base::Result<std::string> SFTPClient::ReadFull(const Handle& h, uint64_t size, size_t window) {
  struct Piece {
    uint64_t offset;
    uint32_t len;
    Pending p;
  };
  std::string out;
  try {
    // Every byte kept is written by a reply before it is read.
    const size_t n = static_cast<size_t>(size);
    out.resize_and_overwrite(n, [n](char*, size_t) { return n; });
  } catch (const std::exception&) {
    return base::Errorf("read: %llu bytes do not fit in memory", static_cast<unsigned long long>(size));
  }
  // With size 100000 and 32768-byte chunks, READs go out at 0, 32768, 65536 and 98304. If the file
  // holds only 70000 bytes, the third returns 4464 and its remaining 28304 are asked again at
  // 70000; the fourth finds end of file and lowers end to 98304, then the repeated one lowers it
  // to 70000, the final size.
  uint64_t end = size;  // lowered where the file turns out to end
  uint64_t next = 0;
  std::deque<Piece> todo;  // ranges asked again after a short read
  std::deque<Piece> flying;
  base::Error first;
  window = std::max<size_t>(window, 1);
  for (;;) {
    while (!first && flying.size() < window) {
      Piece piece;
      if (!todo.empty()) {
        piece = std::move(todo.front());
        todo.pop_front();
        // The end was found before this remainder, so asking for it would be a wasted round trip.
        if (piece.offset >= end) continue;
      } else if (next < end) {
        piece.offset = next;
        piece.len = static_cast<uint32_t>(std::min<uint64_t>(read_chunk_, end - next));
        next += piece.len;
      } else {
        break;
      }
      // The reader writes through this pointer later, so `out` must not be resized or moved until
      // `flying` is empty.
      piece.p = sendReadInto(h, piece.offset, piece.len, out.data() + piece.offset);
      flying.push_back(std::move(piece));
    }
    if (flying.empty()) break;
    // Every request in flight is awaited, also after a failure: the reader
    // may be writing into `out`.
    Piece piece = std::move(flying.front());
    flying.pop_front();
    base::Result<size_t> n = waitDataInto(std::move(piece.p));
    if (first) continue;
    if (!n.ok()) {
      first = n.error();
      continue;
    }
    if (*n == 0) {
      // Replies past the end can arrive in any order of offsets, hence the minimum. Bytes beyond
      // the final end are cut off by the resize.
      end = std::min(end, piece.offset);
      continue;
    }
    if (*n < piece.len) todo.push_back(Piece{piece.offset + *n, static_cast<uint32_t>(piece.len - *n), {}});
  }
  if (first) return first;
  out.resize(static_cast<size_t>(end));
  return out;
}

SFTPClient::WriteOutcome SFTPClient::WriteSyncClose(const Handle& h, std::string_view data, bool sync) {
  std::vector<Pending> writes;
  writes.reserve(data.size() / write_chunk_ + 1);
  // 100000 bytes in chunks of 32768 make four WRITEs, the last of 1696 bytes. Empty data makes
  // none, and only the FSYNC and the CLOSE are sent.
  for (size_t off = 0; off < data.size(); off += write_chunk_) {
    writes.push_back(SendWrite(h, off, data.substr(off, write_chunk_)));
  }
  // Requests on one handle are carried out in the order they were sent: the
  // FSYNC covers every WRITE before it, and the CLOSE comes last.
  Pending fsync;
  if (sync) fsync = SendFsync(h);
  Pending close = SendClose(h);
  WriteOutcome o;
  // Every reply is awaited even after a failure, and the error kept is that of the lowest failing
  // offset. The three results stay apart so that the caller can name the step that failed.
  for (Pending& w : writes) {
    base::Error err = WaitStatus(std::move(w));
    if (err && !o.write) o.write = err;
  }
  if (sync) o.sync = WaitStatus(std::move(fsync));
  o.close = WaitStatus(std::move(close));
  return o;
}

base::Result<std::vector<SFTPDirEntry>> SFTPClient::ReadDir(const std::string& path) {
  ASSIGN_OR_RETURN(auto all, ReadDirs({path}, 1));
  return std::move(all[0]);
}

base::Result<std::vector<std::vector<SFTPDirEntry>>> SFTPClient::ReadDirs(const std::vector<std::string>& paths,
                                                                        size_t window) {
  std::vector<std::vector<SFTPDirEntry>> out(paths.size());
  struct Step {
    size_t dir;
    bool opening;  // waiting for OPENDIR's handle, else for a READDIR batch
    Handle h;
    Pending p;
  };
  std::deque<Step> flying;
  size_t next = 0;
  base::Error first;
  window = std::max<size_t>(window, 1);
  for (;;) {
    // A directory keeps a single step in `flying` from its OPENDIR to its CLOSE, so the queue
    // length is the number of directories being read. After an error no new ones are opened and
    // the loop only drains what is left.
    while (!first && flying.size() < window && next < paths.size()) {
      flying.push_back(Step{next, true, {}, SendOpendir(paths[next])});
      next++;
    }
    if (flying.empty()) break;
    // Each directory has one request out at a time; taking them in turn
    // keeps up to `window` round trips overlapping.
    Step s = std::move(flying.front());
    flying.pop_front();
    if (s.opening) {
      base::Result<Handle> h = WaitHandle(std::move(s.p));
      if (first) {
        // Another directory failed while this OPENDIR was on its way. The handle it brought must
        // still be closed, or it would stay open on the server for the life of the connection.
        if (h.ok()) (void)SendClose(*h);
        continue;
      }
      if (!h.ok()) {
        first = h.error();
        continue;
      }
      s.h = *h;
      s.opening = false;
      Pending readdir = SendReaddir(s.h);
      // SendReaddir knows only the handle, so the path is put into the label here, for the error
      // message of WaitName.
      readdir.what_ = "readdir " + paths[s.dir];
      s.p = std::move(readdir);
      flying.push_back(std::move(s));
      continue;
    }
    base::Result<std::vector<SFTPDirEntry>> batch = WaitName(std::move(s.p));
    // An empty batch is the normal end of the directory. All three cases retire the step and close
    // its handle, and dropping it from the queue makes room for the next path.
    if (first || !batch.ok() || batch->empty()) {
      (void)SendClose(s.h);  // the reply is not awaited
      if (!first && !batch.ok()) first = batch.error();
      continue;
    }
    for (SFTPDirEntry& e : *batch) {
      if (e.name == "." || e.name == "..") continue;
      out[s.dir].push_back(std::move(e));
    }
    Pending readdir = SendReaddir(s.h);
    readdir.what_ = "readdir " + paths[s.dir];
    s.p = std::move(readdir);
    flying.push_back(std::move(s));
  }
  if (first) return first;
  return out;
}

}  // namespace backend
