// Whole-program benchmark of backups and restores on an S3 object store.
//
// Makes the backup benchmark's data set (files of 1 to 50 MiB adding up to
// --mib MiB, default 1024, plus --small files of 1 to 64 KiB, default 3000;
// PELMAR_BENCH_MIB and PELMAR_BENCH_SMALL as there) and starts a Ceph
// cluster of its own with bluestore (tests/ceph_cluster.h; memstore would
// hold every object written in the OSD's memory) in the temporary
// directory. Then, with the real binary, in one run:
//   - --rounds rounds (default 3), each a new backup into a fresh local
//     repository and into a fresh s3+http://127.0.0.1:PORT/bench/rN
//     repository on the gateway, the order alternating from round to round,
//     and a restore of each snapshot: the backup times and the ratio
//     local time / S3 time (goal >= 0.5), and the same ratio for restores;
//   - what the gateway takes without pelmar: the large files of the data
//     set PUT and fetched again with curl, 16 at a time (an upper bound);
//   - the same backup and restore through the tests' HTTP relay
//     (tests/http_relay.h) with --delay-ms milliseconds (default 20) added
//     to every reply: MiB/s (goal for the backup >= 60).
// Each repository is removed once restored from (the S3 one key by key),
// so that the disk holds about the data set, one repository and one
// restore at a time (and the OSD's store file, which keeps its high-water
// mark). It prints every round, the ranges
// over the rounds and a summary table; the exit status is 0 when every
// command succeeded, whether or not the goals were met.
//
// pelmar gets the S3 user's keys as AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY in its environment; its standard error goes to a
// file per run in the temporary directory, and the number of lines it
// wrote there (retries, warnings) is shown with each run.
//
// Usage: s3_bench [--mib=N] [--small=N] [--rounds=N] [--delay-ms=N]
//                 [--pelmar=PATH] [--keep]
//   --pelmar  the binary to measure (default: this build's pelmar)
//   --keep    leave the temporary directory (not the cluster) behind
// A short run: s3_bench --mib=64 --small=200 --rounds=2
// REQUIRES: ceph-mon, ceph-osd, radosgw, ceph-common, curl and s3cmd.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/harness.h"
#include "tests/ceph_cluster.h"
#include "tests/http_relay.h"
#include "tests/run_program.h"
#include "tests/s3_tool.h"

namespace {

using bench::Clock;
using bench::kMiB;
using bench::seconds;

constexpr const char* kBucket = "bench";

// What must be undone however the run ends: exit() (from bench::die or a
// return from main) runs the handler below, which stops the relay and the
// cluster before the harness removes the work directory.
struct Fixture {
  std::unique_ptr<cephharness::Cluster> cluster;
  std::unique_ptr<httprelay::HttpRelay> relay;
};
Fixture* g_fixture = nullptr;

void cleanUp() {
  if (!g_fixture) return;
  g_fixture->relay.reset();
  if (g_fixture->cluster) g_fixture->cluster->Stop();
  g_fixture->cluster.reset();
  g_fixture = nullptr;
}

struct Run {
  int status = -1;
  double wall = 0;
  uint64_t maxrss_kib = 0;  // the child's peak resident memory
  std::string out;
  std::string err;  // the child's standard error
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs pelmar with `args` and KOLVAR_REPOSITORY=`repo` (the AWS_* variables
// are in this process's environment already), its standard output captured
// and its standard error in `errfile`.
Run runPelmar(const bench::Pelmar& pelmar, const std::string& repo, const std::vector<std::string>& args,
              const std::string& errfile) {
  testsupport::ProgramResult o =
      pelmar.Run(args, {.repo = repo, .err = testsupport::ProgramOptions::Err::kFile, .err_file = errfile});
  Run r;
  r.status = o.status;
  r.wall = o.wall;
  r.maxrss_kib = o.peak_rss_kib;
  r.out = std::move(o.out);
  r.err = o.status == -1 ? o.err : readFile(errfile);
  return r;
}

struct Bench {
  bench::Pelmar pelmar;
  std::string root;
  std::string data;
  uint64_t bytes = 0;
  uint64_t files = 0;
  int runs = 0;

  Run must(const std::string& repo, const std::vector<std::string>& args) {
    const std::string errfile = root + "/stderr-" + std::to_string(runs++) + "-" + args[0];
    Run r = runPelmar(pelmar, repo, args, errfile);
    if (r.status != 0) {
      bench::die(args[0] + " on " + repo + " failed with status " + std::to_string(r.status) + ":\n" + r.out +
                 r.err);
    }
    return r;
  }
};

struct Timing {
  double backup = 0, restore = 0;
  size_t backup_err_lines = 0, restore_err_lines = 0;
  uint64_t backup_rss_kib = 0, restore_rss_kib = 0;
};

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// The number of regular files below `dir` and their bytes.
bench::Dataset tally(const std::string& dir) {
  bench::Dataset d;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    d.files++;
    d.bytes += e.file_size();
  }
  return d;
}

// init (untimed), backup of the data set, restore of its snapshot into a
// new directory, checked against the data set by file count and bytes, and
// removed again.
Timing roundTrip(Bench& b, const std::string& repo) {
  b.must(repo, {"init"});
  Run backup = b.must(repo, {"backup", b.data});
  const std::string id = bench::snapshotID(backup.out);
  if (id.empty()) bench::die("no snapshot ID in:\n" + backup.out);
  const std::string target = b.root + "/restore";
  Run restore = b.must(repo, {"restore", id, target});
  const bench::Dataset got = tally(target);
  if (got.files != b.files || got.bytes != b.bytes) {
    bench::die("restore from " + repo + " gave " + std::to_string(got.files) + " files of " +
               std::to_string(got.bytes) + " bytes, not " + std::to_string(b.files) + " of " +
               std::to_string(b.bytes));
  }
  std::filesystem::remove_all(target);
  return {backup.wall, restore.wall, lines(backup.err), lines(restore.err), backup.maxrss_kib, restore.maxrss_kib};
}

// Calls fn(i) for every i below `count`, `width` calls at a time; fn
// returns "" or what went wrong. The first failure ends the process once
// the calls in flight are done.
template <typename F>
void parallelFor(size_t count, size_t width, F fn) {
  std::atomic<size_t> next{0};
  std::vector<std::string> failures(width);
  {
    std::vector<std::jthread> workers;
    for (std::string& failure : failures) {
      workers.emplace_back([&] {
        for (size_t i; failure.empty() && (i = next.fetch_add(1)) < count;) failure = fn(i);
      });
    }
  }
  for (const std::string& f : failures) {
    if (!f.empty()) bench::die(f);
  }
}

// Deletes every object below "PREFIX/" of the bench bucket, with eight
// DELETEs in flight (each is a curl process), and has the gateway collect
// the deleted objects' data at once: it otherwise keeps the tails of large
// objects for hours, and the OSD's store file would grow by the data set
// with every repository.
void removePrefix(const cephharness::Cluster& ceph, const testsupport::S3Tool& s3,
                  const std::string& prefix) {
  std::string err;
  const std::vector<std::string> keys = s3.List(kBucket, prefix + "/", &err);
  if (!err.empty()) bench::die("listing " + prefix + ": " + err);
  parallelFor(keys.size(), 8, [&](size_t i) -> std::string {
    testsupport::S3Tool::Reply r = s3.Request("DELETE", std::string("/") + kBucket + "/" + keys[i]);
    if (r.http == 204 || r.http == 200) return "";
    return "DELETE " + keys[i] + ": " + std::to_string(r.http) + " " + r.error;
  });
  testsupport::ProgramResult gc =
      testsupport::RunProgram({"radosgw-admin", "-c", ceph.dir() + "/ceph.conf", "-n", "client.rgw.a", "gc",
                               "process", "--include-all"});
  if (gc.status != 0) bench::die("radosgw-admin gc process: " + gc.err);
}

// The bytes the OSD's store file takes on the disk (it is sparse).
double storeGiB(const cephharness::Cluster& ceph) {
  struct stat st {};
  if (stat((ceph.dir() + "/osd/0/block").c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_blocks) * 512 / (1024.0 * kMiB);
}

// What the gateway takes without pelmar: the data set's large files PUT
// and then fetched with curl, `width` requests in flight. Each file is one
// object, larger than any pelmar stores, so this bounds from above what
// pelmar could reach. Returns the seconds of the PUTs and of the GETs.
std::pair<double, double> gatewayCeiling(const cephharness::Cluster& ceph, const testsupport::S3Tool& s3,
                                         const std::string& data, size_t width) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(data + "/big")) files.push_back(e.path().string());
  auto key = [&](size_t i) { return "ceiling/" + std::filesystem::path(files[i]).filename().string(); };
  const auto start = Clock::now();
  parallelFor(files.size(), width, [&](size_t i) { return s3.Put(kBucket, key(i), readFile(files[i])); });
  const double put = seconds(Clock::now() - start);
  const auto get_start = Clock::now();
  parallelFor(files.size(), width, [&](size_t i) -> std::string {
    testsupport::S3Tool::Reply r = s3.Request("GET", std::string("/") + kBucket + "/" + key(i));
    if (r.http == 200 && r.body.size() == std::filesystem::file_size(files[i])) return "";
    return "GET " + key(i) + ": " + std::to_string(r.http) + " " + r.error;
  });
  const double get = seconds(Clock::now() - get_start);
  removePrefix(ceph, s3, "ceiling");
  return {put, get};
}

double mibps(uint64_t bytes, double secs) { return static_cast<double>(bytes) / kMiB / secs; }

struct Range {
  double lo = 0, med = 0, hi = 0;
};
Range rangeOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int delay_ms = 20;
  bench::Harness h("s3_bench");
  const bench::DatasetArgs& set = h.DatasetOptions();
  h.options()
      .Add("--rounds", &rounds, "rounds of local and S3 backups and restores (default 3)")
      .Add("--delay-ms", &delay_ms, "milliseconds the relay adds to every reply (default 20)");
  if (std::string m = cephharness::Cluster::Missing(); !m.empty()) bench::die(m);
  h.Start(argc, argv);
  if (rounds < 1 || set.mib == 0) bench::die(h.options().Usage());

  static Fixture fixture;
  g_fixture = &fixture;
  atexit(cleanUp);

  Bench b;
  b.pelmar = h.pelmar();
  b.root = h.work().path();
  b.data = b.root + "/data";
  printf("pelmar: %s\n", b.pelmar.binary().c_str());
  printf("data set: %llu MiB in files of 1-50 MiB, %d files of 1-64 KiB, in %s\n",
         static_cast<unsigned long long>(set.mib), set.small, b.data.c_str());
  fflush(stdout);
  // The backup benchmark's seed: the same set for the same sizes.
  const bench::Dataset ds = bench::makeDataset(b.data, set.mib * kMiB, set.small, 0x9E3779B97F4A7C15ULL);
  b.bytes = ds.bytes;
  b.files = ds.files;
  sync();
  printf("data set: %.1f MiB in %llu files\n", static_cast<double>(b.bytes) / kMiB,
         static_cast<unsigned long long>(b.files));

  std::string err;
  // The OSD's store is a sparse file whose allocator moves on through it
  // rather than reuse freed space until it reaches the end, so its size
  // bounds what it takes on the disk: three data sets (one repository at a
  // time, room to spare), unless PELMAR_CEPH_BLUESTORE_BYTES says otherwise.
  const uint64_t store_bytes = std::max<uint64_t>(2048 * kMiB, 3 * b.bytes);
  setenv("PELMAR_CEPH_BLUESTORE_BYTES", std::to_string(store_bytes).c_str(), 0);
  const auto ceph_start = Clock::now();
  fixture.cluster = cephharness::Cluster::Start(b.root + "/ceph", &err, "bluestore");
  if (!fixture.cluster) bench::die("starting the Ceph cluster: " + err);
  const cephharness::Cluster& ceph = *fixture.cluster;
  printf("ceph (bluestore, store file of %s bytes) gateway on %s, started in %.1f s\n",
         getenv("PELMAR_CEPH_BLUESTORE_BYTES"), ceph.endpoint().c_str(), seconds(Clock::now() - ceph_start));
  fflush(stdout);
  // Deleted objects' data may be collected at once (the default keeps it
  // two hours); the gateway reads this when it deletes.
  testsupport::ProgramResult conf = testsupport::RunProgram(
      {"ceph", "-c", ceph.dir() + "/ceph.conf", "config", "set", "client.rgw.a", "rgw_gc_obj_min_wait", "0"});
  if (conf.status != 0) bench::die("ceph config set: " + conf.err);
  setenv("AWS_ACCESS_KEY_ID", ceph.access_key().c_str(), 1);
  setenv("AWS_SECRET_ACCESS_KEY", ceph.secret_key().c_str(), 1);
  const testsupport::S3Tool s3(ceph.endpoint(), ceph.access_key(), ceph.secret_key(), b.root + "/s3tool");

  auto s3Location = [&](const std::string& endpoint, const std::string& prefix) {
    return "s3+http://" + endpoint + "/" + kBucket + "/" + prefix;
  };

  std::vector<Timing> local, remote;
  for (int i = 0; i < rounds; i++) {
    const std::string prefix = "r" + std::to_string(i);
    const std::string local_repo = b.root + "/local-" + prefix;
    Timing l, s;
    // Alternate the order, so that neither side always runs on a cache the
    // other warmed or behind writes the other left to the disk.
    auto runLocal = [&] {
      l = roundTrip(b, local_repo);
      std::filesystem::remove_all(local_repo);
    };
    auto runS3 = [&] {
      s = roundTrip(b, s3Location(ceph.endpoint(), prefix));
      removePrefix(ceph, s3, prefix);
    };
    if (i % 2 == 0) {
      runLocal();
      runS3();
    } else {
      runS3();
      runLocal();
    }
    local.push_back(l);
    remote.push_back(s);
    printf(
        "round %d (%s first): backup local %.2f s, s3 %.2f s, local/s3 %.2f; "
        "restore local %.2f s, s3 %.2f s, local/s3 %.2f; stderr lines s3 %zu/%zu; store %.1f GiB; "
        "peak RSS MiB backup local %llu, s3 %llu, restore local %llu, s3 %llu\n",
        i + 1, i % 2 == 0 ? "local" : "s3", l.backup, s.backup, l.backup / s.backup, l.restore, s.restore,
        l.restore / s.restore, s.backup_err_lines, s.restore_err_lines, storeGiB(ceph),
        static_cast<unsigned long long>(l.backup_rss_kib / 1024), static_cast<unsigned long long>(s.backup_rss_kib / 1024),
        static_cast<unsigned long long>(l.restore_rss_kib / 1024),
        static_cast<unsigned long long>(s.restore_rss_kib / 1024));
    fflush(stdout);
  }

  uint64_t big_bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.data + "/big")) big_bytes += e.file_size();
  const auto [ceiling_put, ceiling_get] = gatewayCeiling(ceph, s3, b.data, 16);
  printf(
      "gateway alone (curl, 16 requests in flight, the large files as whole objects): PUT %.1f MiB/s, "
      "GET %.1f MiB/s\n",
      mibps(big_bytes, ceiling_put), mibps(big_bytes, ceiling_get));
  fflush(stdout);

  fixture.relay = httprelay::HttpRelay::Start("127.0.0.1", ceph.port(), &err);
  if (!fixture.relay) bench::die("starting the relay: " + err);
  fixture.relay->SetDelay(std::chrono::milliseconds(delay_ms));
  const Timing slow = roundTrip(b, s3Location(fixture.relay->endpoint(), "slow"));
  const httprelay::Counters rc = fixture.relay->counters();
  fixture.relay.reset();
  removePrefix(ceph, s3, "slow");
  printf(
      "through the relay, %d ms on every reply: backup %.2f s, restore %.2f s; %llu connections, "
      "%llu requests; stderr lines %zu/%zu\n",
      delay_ms, slow.backup, slow.restore, static_cast<unsigned long long>(rc.connections),
      static_cast<unsigned long long>(rc.requests), slow.backup_err_lines, slow.restore_err_lines);

  std::vector<double> lb, sb, lr, sr, bratio, rratio;
  for (size_t i = 0; i < local.size(); i++) {
    lb.push_back(local[i].backup);
    sb.push_back(remote[i].backup);
    lr.push_back(local[i].restore);
    sr.push_back(remote[i].restore);
    bratio.push_back(local[i].backup / remote[i].backup);
    rratio.push_back(local[i].restore / remote[i].restore);
  }

  const std::string slow_name = "s3, relay +" + std::to_string(delay_ms) + " ms";
  printf("\n%.1f MiB, %llu files; %d round(s); times: median [min - max]\n",
         static_cast<double>(b.bytes) / kMiB, static_cast<unsigned long long>(b.files), rounds);
  printf("%-10s %-22s %24s %10s\n", "", "where", "seconds", "MiB/s");
  auto row = [&](const char* op, const std::string& where, const std::vector<double>& t) {
    const Range r = rangeOf(t);
    char secs[64];
    snprintf(secs, sizeof secs, "%.2f [%.2f - %.2f]", r.med, r.lo, r.hi);
    printf("%-10s %-22s %24s %10.1f\n", op, where.c_str(), secs, mibps(b.bytes, r.med));
  };
  row("backup", "local", lb);
  row("backup", "s3 (gateway)", sb);
  row("backup", slow_name, {slow.backup});
  row("restore", "local", lr);
  row("restore", "s3 (gateway)", sr);
  row("restore", slow_name, {slow.restore});
  const Range br = rangeOf(bratio), rr = rangeOf(rratio);
  printf("backup  local/s3 time: %.2f [%.2f - %.2f] (goal >= 0.5)\n", br.med, br.lo, br.hi);
  printf("backup  through the relay, %d ms per reply: %.1f MiB/s (goal >= 60)\n", delay_ms,
         mibps(b.bytes, slow.backup));
  printf("restore local/s3 time: %.2f [%.2f - %.2f]\n", rr.med, rr.lo, rr.hi);
  printf("restore through the relay, %d ms per reply: %.1f MiB/s\n", delay_ms, mibps(b.bytes, slow.restore));
  printf("gateway alone: PUT %.1f MiB/s, GET %.1f MiB/s\n", mibps(big_bytes, ceiling_put),
         mibps(big_bytes, ceiling_get));
  fflush(stdout);
  bench::Report& report = h.report();
  report.Figure("backup local/s3 time, median", br.med, "", bench::AtLeast(0.5));
  report.Figure("backup through the relay, " + std::to_string(delay_ms) + " ms per reply",
                mibps(b.bytes, slow.backup), "MiB/s", bench::AtLeast(60), 1);
  report.Figure("restore local/s3 time, median", rr.med, "");
  report.Figure("restore through the relay, " + std::to_string(delay_ms) + " ms per reply",
                mibps(b.bytes, slow.restore), "MiB/s", {}, 1);
  return h.Finish();
}
