// A backend that forwards every call to another one, with switches to make
// Create or Remove fail, for tests of code that must cope with a repository
// it cannot write.
#pragma once

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "backend/interface.h"
#include "base/error.h"

namespace testutil {

class ForwardingServer : public backend::Server {
 public:
  explicit ForwardingServer(backend::Server& inner) : inner_(inner) {}

  // When non-zero, Create fails with this errno for objects of type
  // `fail_type` (any type when empty).
  std::atomic<int> create_errno{0};
  std::string fail_type;
  std::atomic<int> creates{0};  // Create calls so far

  base::Error Close() override { return inner_.Close(); }
  base::Error Create(backend::Type t, std::string_view data, backend::ID* id) override {
    creates++;
    if (int e = create_errno.load(); e != 0 && (fail_type.empty() || fail_type == t)) {
      return base::PosixError("open", inner_.Location() + "/tmp/temp-1", e);
    }
    return inner_.Create(t, data, id);
  }
  base::Result<std::string> Get(backend::Type t, const backend::ID& id, uint64_t max_size) override {
    return inner_.Get(t, id, max_size);
  }
  base::Result<std::optional<uint64_t>> Size(backend::Type t, const backend::ID& id) override {
    return inner_.Size(t, id);
  }
  base::Result<backend::IDs> List(backend::Type t) override { return inner_.List(t); }
  std::string Location() const override { return inner_.Location(); }
  base::Error Remove(backend::Type t, const backend::ID& id) override { return inner_.Remove(t, id); }
  base::Result<bool> Test(backend::Type t, const backend::ID& id) override { return inner_.Test(t, id); }
  std::string VersionFile() const override { return inner_.VersionFile(); }
  base::Error Sync() override { return inner_.Sync(); }
  base::Result<std::vector<backend::TemporaryFile>> ListTemporary() override { return inner_.ListTemporary(); }
  base::Error RemoveTemporary(const std::string& name) override { return inner_.RemoveTemporary(name); }

 private:
  backend::Server& inner_;
};

}  // namespace testutil
