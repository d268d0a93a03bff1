// SFTPClient: our side of an SFTP version 3 connection over a stream socket
// (the transport program's standard input and output, see sftp_process.h):
// the request engine over the packet codec of sftp_wire.h, which also
// declares the status errors and the file attributes of the calls below.
//
// Requests carry IDs, so any number of threads may have requests in flight
// on one connection. A caller sends its request whole under the write lock
// and then waits for its own reply; one reader thread reads every reply and
// hands it to the caller waiting for that ID. The Send* calls return a
// Pending at once, so that one caller can have many requests outstanding
// (the pipelined writes and reads below, several directory reads at once)
// and pay one round trip for all of them.
//
// Transfers are cut into packets of at most WriteChunk / ReadChunk bytes:
// 32 KiB, the size every server accepts, or what the server reports through
// "limits@openssh.com" (at most 256 KiB).
//
// Failures. A status reply of the server is not a connection failure: it
// comes back as an error annotated over one of the status sentinels below
// (IsStatus tells them apart) and the connection goes on. Anything else
// breaks the connection for good: end of stream or a read or write error, a
// reply longer than kMaxPacket or too short to hold its type and ID, a reply
// type that no request has, a reply to an ID nobody waits for, and a
// malformed reply body. Every waiting caller and every later call then gets
// the error that broke it (the first one wins), and the socket is shut down
// so that no thread stays blocked on it. No reply makes the client allocate
// more than kMaxPacket bytes at a time.
//
// Thread safety: all methods may be called from any number of threads at
// once, except that the destructor must not run while calls are in
// progress. A Pending belongs to the thread waiting for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/sftp_wire.h"
#include "base/error.h"

namespace backend {

struct SFTPDirEntry {
  std::string name;
  SFTPAttrs attrs;
};

class SFTPClient {
 public:
  // Open flags (pflags of OPEN).
  static constexpr uint32_t kRead = 0x01;
  static constexpr uint32_t kWrite = 0x02;
  static constexpr uint32_t kCreate = 0x08;
  static constexpr uint32_t kTruncate = 0x10;

  // Largest reply accepted, counted without the length field.
  static constexpr size_t kMaxPacket = kSFTPMaxPacket;
  // Transfer sizes without and with the server's limits.
  static constexpr size_t kDefaultChunk = 32 * 1024;
  static constexpr size_t kMaxChunk = 256 * 1024;

  using Handle = std::string;

  // One request's reply, not yet awaited. Dropping it unawaited drops the
  // reply when it comes (the request still runs on the server).
  class Pending {
   public:
    Pending() = default;
    bool valid() const { return reply_.valid(); }

   private:
    friend class SFTPClient;
    struct Reply {
      uint8_t type = 0;
      std::string body;     // after the type and the request ID
      base::Error err;      // set when the connection broke instead
      size_t data_len = 0;  // DATA received straight into the waiter's buffer
    };
    std::future<Reply> reply_;
    std::string what_;  // the operation and path, to annotate errors
  };

  // Takes the socket `fd` (closed by the destructor), sends INIT, reads the
  // server's VERSION and asks for its limits when it offers them. Errors:
  // the server closed the connection, sent something other than a version 3
  // VERSION reply, or the socket failed; the socket is closed then.
  static base::Result<std::unique_ptr<SFTPClient>> Start(int fd);

  // Shuts the socket down in both directions, waits for the reader thread
  // and closes the socket. Does not wait for replies still outstanding.
  ~SFTPClient();
  SFTPClient(const SFTPClient&) = delete;
  SFTPClient& operator=(const SFTPClient&) = delete;

  // Ends our direction of the stream: the server sees the end of its input
  // and normally exits. Replies already on their way are still taken; every
  // call after this fails.
  void Shutdown();

  // Whether the server announced the extension `name` in its VERSION reply.
  bool HasExtension(std::string_view name) const { return extensions_.count(std::string(name)) > 0; }
  // "fsync@openssh.com": FSYNC makes a file's data durable.
  bool HasFsync() const { return HasExtension("fsync@openssh.com"); }
  size_t ReadChunk() const { return read_chunk_; }
  size_t WriteChunk() const { return write_chunk_; }

  // The error that broke the connection; success while it works.
  base::Error Broken() const;

  // Requests, sent at once. `path` texts are sent as they are.
  Pending SendOpen(const std::string& path, uint32_t pflags);
  Pending SendClose(const Handle& h);
  Pending SendRead(const Handle& h, uint64_t offset, uint32_t len);
  Pending SendWrite(const Handle& h, uint64_t offset, std::string_view data);
  Pending SendLstat(const std::string& path);
  Pending SendStat(const std::string& path);
  Pending SendFstat(const Handle& h);
  Pending SendSetstat(const std::string& path, const SFTPAttrs& attrs);
  // SETSTAT of exactly the permission bits `mode`.
  Pending SendChmod(const std::string& path, uint32_t mode);
  Pending SendOpendir(const std::string& path);
  Pending SendReaddir(const Handle& h);
  Pending SendRemove(const std::string& path);
  Pending SendMkdir(const std::string& path);
  Pending SendRename(const std::string& from, const std::string& to);
  // REQUIRES: HasFsync().
  Pending SendFsync(const Handle& h);

  // Waiting for a reply of the kind the request gives. A status error is
  // annotated with the request's operation and path ("lstat /x: no such
  // file"), a connection failure too. A reply of another kind breaks the
  // connection. REQUIRES: p.valid(); each Pending is waited for once.
  base::Error WaitStatus(Pending p);
  base::Result<Handle> WaitHandle(Pending p);
  base::Result<SFTPAttrs> WaitAttrs(Pending p);
  // The bytes read; empty at end of file.
  base::Result<std::string> WaitData(Pending p);
  // One batch of directory entries; an empty batch at the end of the
  // directory.
  base::Result<std::vector<SFTPDirEntry>> WaitName(Pending p);

  // Blocking forms of single requests.
  base::Result<SFTPAttrs> Lstat(const std::string& path) { return WaitAttrs(SendLstat(path)); }
  base::Result<SFTPAttrs> Stat(const std::string& path) { return WaitAttrs(SendStat(path)); }
  base::Result<Handle> Open(const std::string& path, uint32_t pflags) { return WaitHandle(SendOpen(path, pflags)); }
  base::Error Close(const Handle& h) { return WaitStatus(SendClose(h)); }
  base::Error Mkdir(const std::string& path) { return WaitStatus(SendMkdir(path)); }
  base::Error Chmod(const std::string& path, uint32_t mode) { return WaitStatus(SendChmod(path, mode)); }
  base::Error Rename(const std::string& from, const std::string& to) { return WaitStatus(SendRename(from, to)); }
  base::Error Remove(const std::string& path) { return WaitStatus(SendRemove(path)); }

  // Reads up to `size` bytes from offset 0 with up to `window` READs
  // outstanding; stops at end of file, so a shorter file gives fewer bytes.
  // Short reads are asked again for the rest.
  base::Result<std::string> ReadFull(const Handle& h, uint64_t size, size_t window = 16);

  struct WriteOutcome {
    base::Error write;  // the first failed WRITE
    base::Error sync;   // FSYNC, when asked for
    base::Error close;  // CLOSE
  };
  // Writes `data` from offset 0, then FSYNC when `sync`, then CLOSE of the
  // handle, which is closed whatever happens to the writes. All requests are
  // sent before the first reply is awaited: one round trip for the lot.
  WriteOutcome WriteSyncClose(const Handle& h, std::string_view data, bool sync);

  // All entries of the directory, "." and ".." left out, in the server's
  // order. The directory handle is closed on every path.
  base::Result<std::vector<SFTPDirEntry>> ReadDir(const std::string& path);
  // ReadDir of every path with up to `window` directories read at once;
  // the results in the order of `paths`. The first error ends it all.
  base::Result<std::vector<std::vector<SFTPDirEntry>>> ReadDirs(const std::vector<std::string>& paths,
                                                              size_t window = 16);

 private:
  explicit SFTPClient(int fd) : fd_(fd) {}

  // Someone waiting for a reply. A DATA reply to a waiter with a buffer is
  // received straight into it (at most `cap` bytes): no copy on the way.
  struct Waiter {
    std::promise<Pending::Reply> promise;
    char* dest = nullptr;
    size_t cap = 0;
  };

  // Puts the request ID into the packet `head` (its length field still
  // empty), sends it followed by `tail`, and registers the waiter first.
  // REQUIRES: `dest`, when given, stays valid until the reply is awaited.
  Pending send(std::string head, std::string_view tail, std::string what, char* dest = nullptr,
               size_t cap = 0);
  // One reply off the socket, handed to its waiter; an error breaks the
  // connection.
  base::Error readReply();
  // The reading of one reply; *current is the waiter taken for it.
  base::Error receive(std::optional<Waiter>* current);
  // A READ whose data lands in dest; the reply gives the number of bytes.
  Pending sendReadInto(const Handle& h, uint64_t offset, uint32_t len, char* dest);
  base::Result<size_t> waitDataInto(Pending p);
  void readLoop();
  // Breaks the connection with `err` unless it is broken already, and
  // wakes every waiter.
  void fail(const base::Error& err);
  // A protocol error (malformed or unexpected reply): breaks the connection.
  base::Error protocolError(const std::string& what, const std::string& problem);
  base::Error statusOf(const Pending::Reply& r, const std::string& what);
  // The reply of a Pending, or the error that broke the connection.
  base::Result<Pending::Reply> await(Pending& p);

  const int fd_;
  std::unordered_set<std::string> extensions_;  // set before the reader starts
  size_t read_chunk_ = kDefaultChunk;
  size_t write_chunk_ = kDefaultChunk;
  std::thread reader_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Waiter> pending_;  // protected by mu_
  uint32_t next_id_ = 1;                                                // protected by mu_
  base::Error broken_;                                                  // protected by mu_
  bool shut_down_ = false;                                              // protected by mu_

  std::mutex write_mu_;  // one packet at a time on the socket
};

}  // namespace backend
