// SFTP: a repository in a directory on another host. A transport program
// (for a location sftp://host/dir the front end starts "ssh host -s sftp")
// carries an SFTP version 3 connection on its standard input and output;
// this backend speaks it through SFTPClient (sftp_client.h).
//
// The layout is Local's (doc/repository_format.md), so that either backend
// opens a repository the other made. What differs (doc/sftp.md): the
// version file written here holds the number without a line feed ("1");
// temporary files are
// named "temp-" and 20 random hex digits and are made without requested
// permissions, so the server's defaults apply; directories made here get
// mode 0700 by an explicit permission change.
//
// Durability: where the server offers "fsync@openssh.com", every object is
// flushed before it is renamed into place (the FSYNC travels with the
// object's writes), and Sync() flushes every directory that received an
// object since the last Sync, so that after Sync both the objects and
// their names survive a crash, as Local's Sync promises. Without the
// extension nothing can be flushed explicitly; SyncsObjects() says so, and
// Sync succeeds without effect.
//
// Round trips. Create: three (the presence test together with the creation
// of the temporary file; the writes, the flush and the close; the rename),
// and two more the first time an object lands in a fan-out directory that
// does not exist yet (its MKDIR; its permission change together with the
// second rename). Get: two. Test and Size: one. List of "data" or "tree":
// one, then up to 16 fan-out directories read at a time. Fan-out
// directories that received an object are remembered for the life of the
// connection.
//
// Thread safety: all operations may run concurrently from any number of
// threads; they share the one connection, which takes concurrent requests.
// Close must be the last call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/interface.h"
#include "backend/sftp_client.h"
#include "backend/sftp_process.h"

namespace backend {

class SFTP final : public Server {
 public:
  // Without Close: ends the connection and the child (SIGTERM) without
  // waiting for anything else.
  ~SFTP() override;

  // Ends the connection (an error of that is not reported), then waits for
  // the child to exit and returns the wait's error, such as a non-zero exit
  // status.
  base::Error Close() override;

  // Errors, annotated with the failed step: "test for presence",
  // "create tempfile", "writing data to tempfile", "sync tempfile",
  // "close tempfile", "rename file". A step that fails after the
  // temporary file was made removes it again, as far as the connection
  // still allows. An object found present, before the
  // store or by a rename that a concurrent store of the same object won,
  // gives the ID and ErrAlreadyPresent.
  base::Error Create(Type t, std::string_view data, ID* id) override;

  // The whole object, checked against its ID, refusing an object of more
  // than max_size bytes by its stored size before any of it is read. A
  // missing object gives ErrNotFound annotated with its path.
  base::Result<std::string> Get(Type t, const ID& id, uint64_t max_size) override;
  // The stored size of the object; nullopt when it does not exist (and for
  // the absent ID).
  base::Result<std::optional<uint64_t>> Size(Type t, const ID& id) override;

  // IDs in the order the server lists them. Any directory read error ends
  // the listing with that error: a missing type directory, or a plain file
  // directly in data or trees.
  base::Result<IDs> List(Type t) override;
  // The listing with the sizes READDIR gives along with the names.
  base::Result<std::vector<std::pair<ID, uint64_t>>> ListWithSizes(Type t) override;
  bool ListsSizesCheaply() const override { return true; }
  std::string Location() const override { return p_; }
  // A missing object gives ErrNotFound annotated with its path.
  base::Error Remove(Type t, const ID& id) override;
  // Renamed to damaged/<type directory>/<ID> (layout.h), made where
  // missing, never over a file there. A missing object gives ErrNotFound
  // annotated with its path.
  base::Error SetAside(Type t, const ID& id) override;
  // Any status reply of the server to the open (missing, permission denied,
  // a general failure) is false; only a broken connection is an error.
  base::Result<bool> Test(Type t, const ID& id) override;
  std::string VersionFile() const override { return version_file_; }
  // Flushes the directories that received objects since the last Sync (see
  // above). A server that cannot open or flush directories leaves the names
  // to its own schedule; the objects themselves were flushed by Create.
  base::Error Sync() override;

  // Whether the server can make objects durable ("fsync@openssh.com").
  bool SyncsObjects() const { return durable_; }

  std::string dirname(Type t, const ID& id) const;
  std::string filename(Type t, const ID& id) const;

  // Makes dir and its missing parents (parents with mode 0700), then sets
  // dir's permission bits to `mode`. An existing directory is left as it
  // is. Errors: "mkdirAll(DIR): entry exists but is not a directory",
  // "mkdirAll(DIR): unable to create directories: PARENT_ERR, MKDIR_ERR"
  // ("<nil>" for a step that did not fail), or the permission change's
  // error. Appends the directories it made to *made when not null.
  base::Error mkdirAll(const std::string& dir, uint32_t mode, std::vector<std::string>* made = nullptr);

 private:
  friend base::Result<std::unique_ptr<SFTP>> OpenSFTP(const std::string&, const std::string&,
                                                      const std::vector<std::string>&);
  friend base::Result<std::unique_ptr<SFTP>> CreateSFTP(const std::string&, const std::string&,
                                                        const std::vector<std::string>&,
                                                        const std::function<base::Error(Server&)>&, uint32_t);
  friend std::unique_ptr<SFTP> start_client(const std::string& program, const std::vector<std::string>& args);

  SFTP(std::unique_ptr<ChildProcess> cmd, std::unique_ptr<SFTPClient> c);

  base::Error renameFile(const std::string& oldname, Type t, const ID& id);
  // Calls `use` with every object of type t the listing names, and the
  // attributes READDIR gave with it.
  base::Error eachEntry(Type t, const std::function<void(const ID&, const SFTPAttrs&)>& use);
  // Flushes each directory; see Sync.
  base::Error syncDirs(const std::set<std::string>& dirs);
  void markDirty(const std::string& dir);

  std::unique_ptr<ChildProcess> cmd_;
  std::unique_ptr<SFTPClient> c_;
  std::string p_;             // repository directory on the far side, exactly as given
  std::string version_file_;  // set once by OpenSFTP
  const bool durable_;

  std::mutex mu_;
  std::set<std::string> dirty_;      // directories with unflushed names; protected by mu_
  std::set<std::string> known_;      // fan-out directories known to exist; protected by mu_
  bool dir_sync_ = true;             // the server flushes directories; protected by mu_
};

// Starts `program` with `args` as the transport and opens the repository
// in dir on the far side: checks its directories and reads its version file
// (not judged here; see VersionFile). A child that cannot be started, or an
// SFTP connection that cannot be set up, ends the program: one log line
// with the error (base/log.h) and exit status 1. Errors: "%s does not
// exist" for the first missing directory, "unable to read version file:
// %v\n", or the read or close error of the version file unchanged (an
// empty file is no error here). The child is left running on an error
// until the result is dropped.
base::Result<std::unique_ptr<SFTP>> OpenSFTP(const std::string& dir, const std::string& program,
                                             const std::vector<std::string>& args);

// Starts the transport and makes a new repository in dir (missing parents
// included): the directories, then whatever `fill` (when set) stores through
// the new backend, such as the first key file, then the version file, which
// marks the repository complete and holds `version` in decimal (the
// engine's choice, kolvar/repository_format.h; 1 unless given). Ends that
// connection and its child, then opens the repository with OpenSFTP and a
// second child. Fatal start-up failures as OpenSFTP. Errors: "version file
// already exists", "dir %s already exists", mkdirAll's errors, fill's, the
// version file's errors, the first child's exit status.
base::Result<std::unique_ptr<SFTP>> CreateSFTP(const std::string& dir, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::function<base::Error(Server&)>& fill = nullptr,
                                               uint32_t version = 1);

}  // namespace backend
