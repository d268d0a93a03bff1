// ServerWrapper: a Server that forwards every call, the optional ones with
// defaults included, to another one. Code that guards or counts what goes to
// a backend (the backup's lock check) and tests (to fail a store, count
// listings, hide a type) derive from it and override only the calls they
// change.
//
// Thread safety: as the wrapped server's; the wrapper adds no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/interface.h"

namespace backend {

class ServerWrapper : public Server {
 public:
  // `target` must outlive the wrapper.
  explicit ServerWrapper(Server& target) : t_(target) {}

  base::Error Close() override { return t_.Close(); }
  base::Error Create(Type t, std::string_view data, ID* id) override { return t_.Create(t, data, id); }
  base::Result<std::string> Get(Type t, const ID& id, uint64_t max_size) override {
    return t_.Get(t, id, max_size);
  }
  base::Result<IDs> List(Type t) override { return t_.List(t); }
  std::string Location() const override { return t_.Location(); }
  base::Error Remove(Type t, const ID& id) override { return t_.Remove(t, id); }
  base::Result<bool> Test(Type t, const ID& id) override { return t_.Test(t, id); }
  base::Result<std::optional<uint64_t>> Size(Type t, const ID& id) override { return t_.Size(t, id); }
  base::Result<std::vector<std::pair<ID, uint64_t>>> ListWithSizes(Type t) override {
    return t_.ListWithSizes(t);
  }
  bool ListsSizesCheaply() const override { return t_.ListsSizesCheaply(); }
  int InFlight() const override { return t_.InFlight(); }
  std::string VersionFile() const override { return t_.VersionFile(); }
  base::Error SetAside(Type t, const ID& id) override { return t_.SetAside(t, id); }
  base::Result<std::vector<TemporaryFile>> ListTemporary() override { return t_.ListTemporary(); }
  base::Error RemoveTemporary(const std::string& name) override { return t_.RemoveTemporary(name); }
  base::Error Sync() override { return t_.Sync(); }

 protected:
  Server& target() const { return t_; }

 private:
  Server& t_;
};

}  // namespace backend
