/*
 * Gives the process one cluster and each test its own bucket name, relay and client on top of it.
 * SharedCluster decides once, under a mutex, whether to attach or to start, and keeps the cluster
 * or the error for later callers. SetUp builds a test's objects on that cluster and TearDown takes
 * them down again, along with a private gateway that still runs. A cluster started here is stopped
 * by the test environment or the exit handler, whichever comes first; the other then finds Stop a
 * no-op.
 */
#include "tests/ceph_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "backend/layout.h"

namespace cephharness {

namespace {

// The mutex guards setting up and stopping the cluster, not its use: SharedCluster returns a bare
// pointer that tests keep after the lock is released. That works because `cluster` is assigned
// during the first call only and never reset.
struct Shared {
  std::mutex mu;
  bool tried = false;  // protected by mu
  std::string error;   // protected by mu
  std::unique_ptr<Cluster> cluster;
};

// Never destroyed: the cluster is stopped by the test environment below,
// by the exit handler, or else by its watchdog; no static destructor runs
// it after the GoogleTest objects are gone.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

void stopShared() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.cluster) s.cluster->Stop();
}

// Stops the process's own cluster once the tests are done, and removes its
// files unless a test failed.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    // An attached cluster belongs to the whole run, so neither its daemons nor its files are
    // touched here.
    if (!s.cluster || !s.cluster->owned()) return;
    const auto start = std::chrono::steady_clock::now();
    s.cluster->Stop();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::testing::UnitTest::GetInstance()->Passed()) {
      testutil::RemoveAll(s.cluster->dir());
      fprintf(stderr, "[ceph] cluster stopped in %.1f s\n", took);
    } else {
      fprintf(stderr, "[ceph] cluster stopped in %.1f s; its files and logs are kept in %s\n", took,
              s.cluster->dir().c_str());
    }
  }
};

std::string tempBase() {
  const char* t = getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

Cluster* SharedCluster(std::string* err) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.tried) {
    // Set before the attempt, so that a failure is final too: later calls go straight to the saved
    // error instead of waiting for another start in every test.
    s.tried = true;
    // A variable that is set but empty counts as unset, as TMPDIR does above.
    if (const char* dir = getenv("PELMAR_CEPH_DIR"); dir && *dir) {
      s.cluster = Cluster::Attach(dir, &s.error);
      if (!s.cluster) s.error += " (did the test ceph_cluster_start fail?)";
    } else {
      std::string tmpl = tempBase() + "/pelmar-ceph-XXXXXX";
      // mkdtemp replaces the X's in place, so tmpl must be a writable buffer and holds the real
      // directory name afterwards.
      if (!mkdtemp(tmpl.data())) {
        s.error = "mkdtemp " + tmpl + " failed";
      } else {
        const auto start = std::chrono::steady_clock::now();
        s.cluster = Cluster::Start(tmpl, &s.error);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s.cluster) {
          fprintf(stderr, "[ceph] cluster started in %.1f s in %s, gateway %s\n", took, tmpl.c_str(),
                  s.cluster->endpoint().c_str());
          ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());
          // Reaches the same Stop when the process calls exit() without getting to the
          // environment's TearDown.
          atexit(stopShared);
        }
      }
    }
  }
  *err = s.error;
  return s.cluster.get();
}

void CephTest::SetUp() {
  tmp_ = std::make_unique<testutil::TempDir>();
  std::string err;
  cluster_ = SharedCluster(&err);
  // A failed assertion leaves SetUp with relay_ and s3_ still null. GoogleTest runs TearDown all
  // the same, which copes: resetting a null pointer does nothing, and private_running_ is false,
  // so cluster_ is not used.
  ASSERT_NE(nullptr, cluster_) << err;

  // Lower-case letters, digits and dashes, at most 63 characters, unique
  // in this run and the next.
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::string clean;
  for (char c : name) {
    // A run of other characters becomes one dash, and none is put in front:
    // "CephTest-Backup__Restore" gives "cephtest-backup-restore".
    if (isalnum(static_cast<unsigned char>(c))) {
      clean += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    } else if (!clean.empty() && clean.back() != '-') {
      clean += '-';
    }
  }
  // The pid tells apart processes running side by side, the counter the tests of one process, and
  // the clock's last digits runs in which a pid comes round again.
  const std::string suffix = "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 100000);
  // Only the readable part is cut, never the suffix that makes the name unique. With the 14
  // characters of "-12345-7-54321" it keeps 63 - 2 - 14 = 47, and 2 + 47 + 14 is 63 again. A dash
  // left at the cut is dropped below, since the suffix brings its own.
  clean = "t-" + clean.substr(0, 63 - 2 - suffix.size());
  while (clean.back() == '-') clean.pop_back();
  bucket_ = clean + suffix;

  const size_t colon = cluster_->endpoint().rfind(':');
  relay_ = httprelay::HttpRelay::Start(cluster_->endpoint().substr(0, colon), cluster_->port(), &err);
  ASSERT_NE(nullptr, relay_) << err;
  s3_ = std::make_unique<testsupport::S3Tool>(cluster_->endpoint(), cluster_->access_key(), cluster_->secret_key(),
                                              tmp_->path() + "/.s3tool");
}

void CephTest::TearDown() {
  // The relay goes first, while the gateway behind it is still up.
  relay_.reset();
  if (private_running_) {
    const std::string err = cluster_->StopGateway(private_name_);
    EXPECT_EQ("", err);
    private_running_ = false;
  }
  // The client was given a path inside tmp_, so it goes before that directory does.
  s3_.reset();
  tmp_.reset();
}

std::string CephTest::LocationAt(const std::string& endpoint, const std::string& prefix) const {
  return "s3+http://" + endpoint + "/" + bucket_ + (prefix.empty() ? "" : "/" + prefix);
}

std::string CephTest::PrivateLocation(const std::string& prefix) { return LocationAt(PrivateEndpoint(), prefix); }

std::map<std::string, std::string> CephTest::S3Env() const {
  return {{"AWS_ACCESS_KEY_ID", cluster_->access_key()}, {"AWS_SECRET_ACCESS_KEY", cluster_->secret_key()}};
}

testutil::RunOptions CephTest::PelmarEnv(const std::string& location) const {
  testutil::RunOptions o = e2e::RepoEnv(location);
  for (const auto& [k, v] : S3Env()) o.env[k] = v;
  return o;
}

testutil::RunResult CephTest::Pelmar(const std::string& location, const std::vector<std::string>& args) const {
  return testutil::RunPelmar(args, PelmarEnv(location));
}

std::string CephTest::DownloadRepository(const std::string& prefix, const std::string& dir) {
  if (std::string err = s3_->Download(bucket_, prefix, dir); !err.empty()) return err;
  for (const char* name : backend::kRepoDirs) {
    const std::string path = dir + "/" + name;
    // Directories that held objects were already made by the download, hence EEXIST is fine.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "mkdir " + path + ": " + strerror(errno);
  }
  return "";
}

std::string CephTest::UploadRepository(const std::string& dir, const std::string& prefix) {
  return s3_->Upload(dir, bucket_, prefix);
}

// The name is set before StartPrivateGateway is called, because that function calls back here
// while the name is empty; the order is what ends the recursion. In process 4321 the first name is
// "p4321x0". The name stays set if the start fails, so later calls only look up the port and do
// not try again.
std::string CephTest::PrivateEndpoint() {
  if (private_name_.empty()) {
    static std::atomic<int> counter{0};
    private_name_ = "p" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    const std::string err = StartPrivateGateway();
    if (!err.empty()) ADD_FAILURE() << "private gateway: " << err;
  }
  return "127.0.0.1:" + std::to_string(cluster_->GatewayPort(private_name_));
}

std::string CephTest::StopPrivateGateway() {
  if (private_name_.empty()) return "no private gateway was started";
  // Tells TearDown that there is nothing left to stop; an error from the stop goes to the caller
  // instead.
  private_running_ = false;
  return cluster_->StopGateway(private_name_);
}

std::string CephTest::StartPrivateGateway() {
  // A first start goes through PrivateEndpoint, which picks the name and then calls this function
  // again to do the work below.
  if (private_name_.empty()) {
    PrivateEndpoint();
    return "";
  }
  std::string err = cluster_->StartGateway(private_name_);
  if (err.empty()) private_running_ = true;
  return err;
}

}  // namespace cephharness
