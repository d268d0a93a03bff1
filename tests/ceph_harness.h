// GoogleTest support for tests against a real S3 store: a Ceph cluster
// (tests/ceph_cluster.h) with its gateway on 127.0.0.1, an HTTP relay in
// front of it for faults (tests/http_relay.h), and an S3 client that is not
// pelmar (tests/s3_tool.h).
//
// One cluster serves the whole test process. Under ctest the test files
// labelled "// Label: ceph" share one cluster for the whole run: the
// fixture test ceph_cluster_start starts it, ceph_cluster_stop stops it,
// and PELMAR_CEPH_DIR names its directory. A test binary run by hand
// starts its own on first use (about 3 s, more on a busy machine; test runs
// filtered to other suites pay nothing) and stops it when the tests end,
// also when some failed (its files are then kept for their logs); should
// the process die instead, the cluster's watchdog stops it.
// If the Ceph programs are missing, every test of the fixture fails with a
// message that says which and how to install them.
//
// A test derives from CephTest and writes, for example:
//
//   TEST_F(CephTest, BackupRestore) {
//     auto r = Pelmar(Location(), {"init"});           // s3+http://127.0.0.1:P/<fresh bucket>/repo
//     relay().SetSlowDown(httprelay::Share::Every(5));
//     r = Pelmar(RelayLocation(), {"backup", src});    // the same bucket, through the relay
//     ASSERT_EQ("", DownloadRepository("repo", local));  // a copy pelmar did not make
//   }
//
// bucket() is fresh for every test and not created (pelmar init makes it;
// s3().MakeBucket does too). The gateway that Location() names is shared
// with the other tests of the run and must stay up; a test that stops its
// gateway uses a private one: PrivateLocation(), StopPrivateGateway(),
// StartPrivateGateway() (same port, same objects).
//
// Thread safety: a fixture is used by its test's thread; relay() may be
// reconfigured while a child process talks through it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/ceph_cluster.h"
#include "tests/e2e_util.h"
#include "tests/http_relay.h"
#include "tests/s3_tool.h"
#include "tests/test_util.h"

namespace cephharness {

// The cluster of this process, started on the first call (or attached to,
// under ctest). Null with *err set when there is none; later calls give
// the same answer without trying again.
Cluster* SharedCluster(std::string* err);

class CephTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Cluster& cluster() { return *cluster_; }
  // A bucket name no other test uses (not created).
  const std::string& bucket() const { return bucket_; }

  // "s3+http://GATEWAY/BUCKET/PREFIX" (no "/PREFIX" when it is empty) with
  // the shared gateway, the relay, a private gateway, or any endpoint.
  std::string Location(const std::string& prefix = "repo") const { return LocationAt(cluster_->endpoint(), prefix); }
  std::string RelayLocation(const std::string& prefix = "repo") const {
    return LocationAt(relay_->endpoint(), prefix);
  }
  std::string PrivateLocation(const std::string& prefix = "repo");
  std::string LocationAt(const std::string& endpoint, const std::string& prefix) const;

  // The relay in front of the shared gateway, started for each test with
  // no faults.
  httprelay::HttpRelay& relay() { return *relay_; }

  // AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY of the cluster's user.
  std::map<std::string, std::string> S3Env() const;
  // What pelmar needs to open `location`: the repository, the password of
  // e2e::kPassword and S3Env().
  testutil::RunOptions PelmarEnv(const std::string& location) const;
  // Runs pelmar with PelmarEnv(location).
  testutil::RunResult Pelmar(const std::string& location, const std::vector<std::string>& args) const;

  // A client that is not pelmar, on the shared gateway.
  testsupport::S3Tool& s3() { return *s3_; }

  // Copies the repository below `prefix` of bucket() into the directory
  // `dir` with s3cmd, then makes the repository directories that held no
  // object (a bucket has no empty directories), so that the copy opens as
  // a local repository. "" or the error.
  std::string DownloadRepository(const std::string& prefix, const std::string& dir);
  // Copies the files of the local repository `dir` below `prefix` of
  // bucket() with s3cmd. "" or the error.
  std::string UploadRepository(const std::string& dir, const std::string& prefix);

  // A gateway for this test alone on the same cluster, started on first
  // use; "127.0.0.1:PORT". Stopped at the end of the test. The functions
  // give "" or an error.
  std::string PrivateEndpoint();
  std::string StopPrivateGateway();
  std::string StartPrivateGateway();

  testutil::TempDir& tmp() { return *tmp_; }

 private:
  Cluster* cluster_ = nullptr;
  std::string bucket_;
  std::unique_ptr<testutil::TempDir> tmp_;
  std::unique_ptr<httprelay::HttpRelay> relay_;
  std::unique_ptr<testsupport::S3Tool> s3_;
  std::string private_name_;  // "" until a private gateway is started
  bool private_running_ = false;
};

}  // namespace cephharness
