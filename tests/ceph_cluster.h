// A throwaway Ceph cluster with its S3 gateway on 127.0.0.1, run by
// scripts/ceph-cluster.sh: one monitor, one OSD and gateway "a", with all
// their files in one directory and an S3 user whose access key and secret
// are made up for it. Further gateways on the same cluster (each with a
// port of its own) can be started and stopped on their own, for tests that
// cut the store off in the middle of something without disturbing others
// using gateway "a".
//
// A cluster started here is watched: should this process end without
// stopping it (a crash, a signal, an exit with no destructors), the
// script's watchdog stops it within a fraction of a second. One attached to
// (started by someone else, e.g. the test run's fixture) is never stopped
// here.
//
// It needs nothing of GoogleTest, so that the benchmarks use it too.
//
// Thread safety: the accessors are plain reads; StartGateway and
// StopGateway may be called from several threads for different names.
#pragma once

#include <memory>
#include <string>

namespace cephharness {

class Cluster {
 public:
  // Why no cluster can run here (a missing program, with the package that
  // has it); empty when all are present.
  static std::string Missing();

  // Starts a cluster in `dir` (made if missing; it must not already hold
  // one). `store` is "memstore" (quick, for tests) or "bluestore" (steady
  // for long benchmarks); empty: the script's default. Null with *err set
  // (the script's message) when it fails.
  static std::unique_ptr<Cluster> Start(const std::string& dir, std::string* err, const std::string& store = "");

  // Uses a running cluster that another process started in `dir`.
  static std::unique_ptr<Cluster> Attach(const std::string& dir, std::string* err);

  // Stops the cluster when it was started here.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Stops every daemon now (SIGKILL, the objects are thrown away); a no-op
  // for an attached cluster or a second call.
  void Stop();

  const std::string& dir() const { return dir_; }
  // "127.0.0.1:PORT" of gateway "a".
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  bool owned() const { return owned_; }

  // Starts gateway `name` (a new name gets a free port; a gateway started
  // again keeps its port) and waits until it answers. "" or the error.
  std::string StartGateway(const std::string& name);
  // Stops gateway `name` (SIGTERM, then SIGKILL after a timeout).
  std::string StopGateway(const std::string& name);
  // The port of gateway `name`, -1 when it never ran.
  int GatewayPort(const std::string& name) const;

 private:
  Cluster(std::string dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}
  std::string readEnv();

  const std::string dir_;
  const bool owned_;
  bool stopped_ = false;
  std::string endpoint_, access_key_, secret_key_;
  int port_ = -1;
};

}  // namespace cephharness
