// MemoryServer: a repository in memory, for unit tests that need a backend
// but not a disk. It keeps the contract of Local (backend/local.h) for
// every call a test can tell apart: Create names an object by its SHA-256
// and refuses to replace one (ErrAlreadyPresent, with the ID set); Get
// refuses the absent ID, objects larger than asked for (with Local's text)
// and bytes that do not match their name (ErrWrongData); Size and Test say
// "not there" as a value; List and ListWithSizes give ascending IDs; a
// missing object is an error IsNotFound recognises; temporary files are
// listed and removed by name as ListTemporary gives them.
//
// Beyond Local, a test can damage an object (Put), plant temporary files
// (AddTemporary) and see what the backend holds, what it set aside and how
// often it was synced.
//
// Thread safety: every method may be called from any number of threads at
// once (one lock over all the state).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"

namespace testutil {

class MemoryServer : public backend::Server {
 public:
  explicit MemoryServer(std::string location = "memory") : location_(std::move(location)) {}

  base::Error Close() override { return base::Error(); }
  base::Error Create(backend::Type t, std::string_view data, backend::ID* id) override;
  base::Result<std::string> Get(backend::Type t, const backend::ID& id, uint64_t max_size) override;
  base::Result<backend::IDs> List(backend::Type t) override;
  std::string Location() const override { return location_; }
  base::Error Remove(backend::Type t, const backend::ID& id) override;
  base::Result<bool> Test(backend::Type t, const backend::ID& id) override;
  base::Result<std::optional<uint64_t>> Size(backend::Type t, const backend::ID& id) override;
  base::Result<std::vector<std::pair<backend::ID, uint64_t>>> ListWithSizes(backend::Type t) override;
  std::string VersionFile() const override { return "1\n"; }
  // Temporary files in the order of their names.
  base::Result<std::vector<backend::TemporaryFile>> ListTemporary() override;
  // Refuses, as Local does, a name whose last part does not begin with
  // "temp-"; one that is not there is not found.
  base::Error RemoveTemporary(const std::string& name) override;
  // Keeps the bytes apart, as SetAsideBytes gives them.
  base::Error SetAside(backend::Type t, const backend::ID& id) override;
  base::Error Sync() override;

  // Stores `bytes` under `id` as they are, replacing what is there: a
  // damaged or foreign object when they do not hash to `id`.
  void Put(backend::Type t, const backend::ID& id, std::string bytes);
  // A temporary file as a killed store leaves one behind.
  void AddTemporary(backend::TemporaryFile file);
  // The number of objects of type t.
  size_t Count(backend::Type t) const;
  // The copies of object `id` set aside so far, oldest first.
  std::vector<std::string> SetAsideBytes(backend::Type t, const backend::ID& id) const;
  // Sync calls so far.
  int Syncs() const;

 private:
  // The bytes stored under id, or null. REQUIRES: mu_ held.
  const std::string* find(backend::Type t, const backend::ID& id) const;

  const std::string location_;
  mutable std::mutex mu_;
  // Objects by type text and ID; protected by mu_.
  std::map<std::string, std::map<backend::ID, std::string>, std::less<>> objects_;
  std::map<std::string, backend::TemporaryFile> temporary_;  // by name; protected by mu_
  // Objects set aside, by type text and ID; protected by mu_.
  std::map<std::string, std::map<backend::ID, std::vector<std::string>>, std::less<>> aside_;
  int syncs_ = 0;                                            // protected by mu_
};

}  // namespace testutil
