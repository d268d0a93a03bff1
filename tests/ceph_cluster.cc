/*
 * Drives a cluster by running the script at CEPH_CLUSTER_SCRIPT as a child program and reading
 * back the files it leaves in the cluster's directory. Start and Attach both end in readEnv, which
 * fills in the endpoint, port and keys; when one of the three strings is missing the caller gets
 * null and a message. The owned flag, fixed at construction, decides whether Stop, and so the
 * destructor, does anything.
 */
#include "tests/ceph_cluster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/run_program.h"

namespace cephharness {

namespace {

// A file that cannot be opened reads as "", just like an empty one. readEnv and GatewayPort build
// on that: they test for missing content, not for a failed open.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string failure(const testsupport::ProgramResult& r) {
  // Stdout counts only when stderr is wholly empty. Output made of newlines alone is trimmed to
  // nothing and gives the exit status instead.
  std::string msg = r.err.empty() ? r.out : r.err;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg.empty() ? "ceph-cluster.sh exited with status " + std::to_string(r.status) : msg;
}

}  // namespace

std::string Cluster::Missing() {
  for (const char* p : {"/usr/bin/ceph-mon", "/usr/bin/ceph-osd", "/usr/bin/radosgw", "/usr/bin/radosgw-admin",
                        "/usr/bin/ceph", "/usr/bin/monmaptool"}) {
    if (access(p, X_OK) != 0) {
      return std::string(p) +
             " is not installed: the S3 tests run a Ceph cluster (scripts/deps.sh installs ceph-mon ceph-osd "
             "radosgw ceph-common)";
    }
  }
  for (const char* p : {"/usr/bin/curl", "/usr/bin/s3cmd"}) {
    if (access(p, X_OK) != 0) return std::string(p) + " is not installed (scripts/deps.sh installs it)";
  }
  return "";
}

std::unique_ptr<Cluster> Cluster::Start(const std::string& dir, std::string* err, const std::string& store) {
  if (std::string m = Missing(); !m.empty()) {
    *err = m;
    return nullptr;
  }
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> argv = {CEPH_CLUSTER_SCRIPT, "start", dir, "--watch", std::to_string(getpid())};
  if (!store.empty()) {
    argv.push_back("--store");
    argv.push_back(store);
  }
  testsupport::ProgramResult r = testsupport::RunProgram(argv);
  if (r.status != 0) {
    *err = "cannot start the Ceph cluster in " + dir + ": " + failure(r);
    return nullptr;
  }
  // From here on the object owns the running cluster, so the null return below, when readEnv
  // fails, also stops it through the destructor.
  std::unique_ptr<Cluster> c(new Cluster(dir, true));
  *err = c->readEnv();
  if (!err->empty()) return nullptr;
  return c;
}

std::unique_ptr<Cluster> Cluster::Attach(const std::string& dir, std::string* err) {
  // Not owned: dropping this object after a failed readEnv leaves the other process's cluster
  // alone.
  std::unique_ptr<Cluster> c(new Cluster(dir, false));
  *err = c->readEnv();
  if (!err->empty()) return nullptr;
  return c;
}

std::string Cluster::readEnv() {
  const std::string env = readFile(dir_ + "/env");
  std::istringstream in(env);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may hold more of them: "K=ab=" gives "ab=".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "CEPH_S3_ENDPOINT") endpoint_ = v;
    if (k == "CEPH_S3_ACCESS_KEY") access_key_ = v;
    if (k == "CEPH_S3_SECRET_KEY") secret_key_ = v;
  }
  if (endpoint_.empty() || access_key_.empty() || secret_key_.empty()) {
    return "no running Ceph cluster in " + dir_ + " (" + dir_ + "/env is missing or incomplete)";
  }
  port_ = atoi(endpoint_.c_str() + endpoint_.rfind(':') + 1);
  return "";
}

Cluster::~Cluster() { Stop(); }

void Cluster::Stop() {
  if (!owned_ || stopped_) return;
  // Set before the script runs, so that an explicit Stop followed by the destructor runs it once.
  stopped_ = true;
  testsupport::RunProgram({CEPH_CLUSTER_SCRIPT, "stop", dir_, "--kill"});
}

std::string Cluster::StartGateway(const std::string& name) {
  testsupport::ProgramResult r = testsupport::RunProgram({CEPH_CLUSTER_SCRIPT, "start-gateway", dir_, name});
  return r.status == 0 ? "" : failure(r);
}

std::string Cluster::StopGateway(const std::string& name) {
  testsupport::ProgramResult r = testsupport::RunProgram({CEPH_CLUSTER_SCRIPT, "stop-gateway", dir_, name});
  return r.status == 0 ? "" : failure(r);
}

int Cluster::GatewayPort(const std::string& name) const {
  const std::string p = readFile(dir_ + "/gw-" + name + ".port");
  return p.empty() ? -1 : atoi(p.c_str());
}

}  // namespace cephharness
