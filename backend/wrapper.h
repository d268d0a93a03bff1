// ServerWrapper: a Server that forwards every call to another one. Tests
// derive from it and override only the calls they change (to fail a store,
// count listings, hide a type); benchmarks and tests wrap a real backend in
// LatencyServer to run the engine as if the repository were across a slow
// link.
//
// Thread safety: as the wrapped server's; the wrappers here add no state
// but LatencyServer's fixed delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
  base::Error Sync() override { return t_.Sync(); }

 protected:
  Server& target() const { return t_; }

 private:
  Server& t_;
};

// Waits `round_trip` before each call that would cross a network (all but
// Location and VersionFile), as a remote repository's round trip would. Calls
// from several threads wait at the same time, as requests in flight on one
// connection do.
class LatencyServer : public ServerWrapper {
 public:
  LatencyServer(Server& target, std::chrono::microseconds round_trip)
      : ServerWrapper(target), rtt_(round_trip) {}

  base::Error Close() override { return wait(), ServerWrapper::Close(); }
  base::Error Create(Type t, std::string_view data, ID* id) override {
    return wait(), ServerWrapper::Create(t, data, id);
  }
  base::Result<std::string> Get(Type t, const ID& id, uint64_t max_size) override {
    return wait(), ServerWrapper::Get(t, id, max_size);
  }
  base::Result<IDs> List(Type t) override { return wait(), ServerWrapper::List(t); }
  base::Error Remove(Type t, const ID& id) override { return wait(), ServerWrapper::Remove(t, id); }
  base::Result<bool> Test(Type t, const ID& id) override { return wait(), ServerWrapper::Test(t, id); }
  base::Result<std::optional<uint64_t>> Size(Type t, const ID& id) override {
    return wait(), ServerWrapper::Size(t, id);
  }
  base::Error Sync() override { return wait(), ServerWrapper::Sync(); }
  base::Result<std::vector<std::pair<ID, uint64_t>>> ListWithSizes(Type t) override {
    return wait(), ServerWrapper::ListWithSizes(t);
  }

 private:
  void wait() const { std::this_thread::sleep_for(rtt_); }

  const std::chrono::microseconds rtt_;
};

}  // namespace backend
