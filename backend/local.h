// Local: a repository in a directory of the local file system.
//
// Layout below the repository directory: version, data/XX/NAME,
// trees/XX/NAME, snapshots/NAME, maps/NAME, locks/NAME, keys/NAME and tmp/
// (see doc/repository_format.md). Objects are written to a temporary file in
// tmp and renamed into place, so no reader ever sees a partial object.
//
// Thread safety: Local keeps no mutable state; all operations may run
// concurrently.
#pragma once

#include <memory>
#include <string>

#include "backend/interface.h"

namespace backend {

class Local final : public Server {
 public:
  base::Error Close() override;
  base::Error Create(Type t, std::string_view data, ID* id) override;
  base::Result<std::string> Get(Type t, const ID& id) override;
  base::Result<IDs> List(Type t) override;
  std::string Location() const override { return p_; }
  base::Error Remove(Type t, const ID& id) override;
  base::Result<bool> Test(Type t, const ID& id) override;
  uint32_t Version() const override { return ver_; }
  base::Error Sync() override;

  // Directory of type t, with the fan-out subdirectory for "data" and "tree"
  // when id is present.
  std::string dirname(Type t, const ID& id) const;
  // dirname joined with the text form of id.
  std::string filename(Type t, const ID& id) const;

 private:
  friend base::Result<std::unique_ptr<Local>> OpenLocal(const std::string& dir);
  Local(std::string p, uint32_t ver) : p_(std::move(p)), ver_(ver) {}

  const std::string p_;  // repository directory exactly as given
  const uint32_t ver_;
};

// Opens the existing repository in dir.
base::Result<std::unique_ptr<Local>> OpenLocal(const std::string& dir);

// Makes a new repository in dir (missing parents included; an existing empty
// directory is fine), makes it durable, then opens it.
base::Result<std::unique_ptr<Local>> CreateLocal(const std::string& dir);

}  // namespace backend
