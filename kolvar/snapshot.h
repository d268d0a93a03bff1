// Snapshot: the record of one backup run, stored as a compressed, sealed
// "snapshot" object and known by that object's storage name.
//
// Thread safety: a record is made or loaded on one thread and read-only
// afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/id.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "kolvar/bloblist.h"

namespace kolvar {

class Snapshot {
 public:
  base::Time Time;
  backend::ID Parent;   // storage name of the parent snapshot, if any
  backend::ID Content;  // plaintext ID of the top tree
  backend::ID Map;      // storage name of the map
  std::string Dir;
  std::string Hostname;
  std::string Username;
  std::string UID;
  std::string GID;
  // The snapshot's blob list, attached by ContentHandler::LoadSnapshot.
  std::shared_ptr<BlobList> bl;

  // "<Snapshot \"dir\" at 2019-01-17 15:04:05.5 +0100 CET>"
  std::string String() const;
  const backend::ID& ID() const { return id_; }
  void set_id(const backend::ID& id) { id_ = id; }

  std::string MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view json);

 private:
  backend::ID id_;
};

// Meant for tests only: when this environment variable holds an RFC 3339
// time, NewSnapshot dates its record with that time instead of now, so that
// tests can make snapshots of chosen times (retention policies are about
// times). A value that does not parse is ignored. Nothing else reads it.
inline constexpr const char* kTestSnapshotTimeVariable = "PELMAR_TEST_SNAPSHOT_TIME";

// A new record for `dir` (made absolute and cleaned), now (see above), this
// host and user.
std::shared_ptr<Snapshot> NewSnapshot(const std::string& dir);

// Loading a record goes through the content handler: LoadSnapshot there
// (contenthandler.h).

}  // namespace kolvar
