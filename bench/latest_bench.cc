// Benchmark of "latest" as the parent of a backup.
//
// Makes the backup benchmark's data set (PELMAR_BENCH_MIB MiB of files of 1
// to 50 MiB, default 1024, and PELMAR_BENCH_SMALL files of 1 to 64 KiB,
// default 3000), backs it up once into a fresh local repository with the
// real binary, then:
//   - times unchanged re-backups with the parent given by ID and with
//     "latest", alternating, and prints their medians and ratio (goal:
//     within the noise of 1, which the spread of the runs by ID shows);
//   - adds records until the repository holds 200 snapshots (of several
//     hosts and directories, all naming the first backup's tree and map, so
//     the re-backup itself costs no more than with one snapshot: the
//     comparison is the strictest that way), and times choosing the parent
//     in this process against an unchanged re-backup by ID (goal < 5%), and
//     the re-backups with "latest" and by ID once more.
//
// Usage: latest_bench [--mib=N] [--small=N] [--runs=N] [--pelmar=PATH] [--keep]
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/local.h"
#include "bench/bench_util.h"
#include "bench/harness.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"

namespace {

using bench::Clock;
using bench::kMiB;
using bench::seconds;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Half the distance between the upper and lower quartile, relative to the
// median: the noise of a series of runs.
double spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return (v[(3 * n) / 4 < n ? (3 * n) / 4 : n - 1] - v[n / 4]) / 2 / median(v);
}

double rebackup(const bench::Pelmar& pelmar, const std::string& repo, const std::string& data,
                const std::string& parent) {
  return pelmar.Must({"-r", repo, "backup", data, parent}).wall;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  bench::Harness h("latest_bench");
  const bench::DatasetArgs& dataset = h.DatasetOptions();
  h.options().Add("--runs", &runs, "re-backups in each series (default 7, at least 3)");
  h.Start(argc, argv);
  runs = std::max(3, runs);
  const uint64_t mib = dataset.mib;
  const int small = dataset.small;
  const bench::Pelmar& pelmar = h.pelmar();
  const std::string root = h.work().path();
  const std::string data = root + "/data";
  const std::string repo = root + "/repo";

  printf("data set: %llu MiB in files of 1-50 MiB, %d files of 1-64 KiB, in %s\n",
         static_cast<unsigned long long>(mib), small, data.c_str());
  const bench::Dataset ds = bench::makeDataset(data, mib * kMiB, small, 0x9E3779B97F4A7C15ULL);
  sync();
  printf("data set: %.1f MiB, %llu files\n", static_cast<double>(ds.bytes) / kMiB,
         static_cast<unsigned long long>(ds.files));

  pelmar.Must({"-r", repo, "init"});
  const testsupport::ProgramResult first = pelmar.Must({"-r", repo, "backup", data});
  const std::string id = bench::snapshotID(first.out);
  printf("first backup: %.2f s\n", first.wall);

  // Alternating, so that drift of the machine hits both series alike.
  std::vector<double> by_id, by_latest;
  for (int i = 0; i < runs; i++) {
    by_id.push_back(rebackup(pelmar, repo, data, id));
    by_latest.push_back(rebackup(pelmar, repo, data, "latest"));
  }
  const double m_id = median(by_id), m_latest = median(by_latest);
  printf("unchanged re-backup, parent by ID:  median %.3f s over %d runs (spread +-%.1f%%)\n", m_id, runs,
         100 * spread(by_id));
  printf("unchanged re-backup, parent latest: median %.3f s over %d runs (spread +-%.1f%%)\n", m_latest, runs,
         100 * spread(by_latest));
  printf("  latest / by ID: %.3f (goal: within noise of 1)\n", m_latest / m_id);

  // Up to 200 snapshots: copies of the first record with other times,
  // hosts and directories; the newest of this host and directory stays a
  // real backup.
  auto be = backend::OpenLocal(repo);
  if (!be.ok()) bench::die("open " + repo + ": " + be.error().text());
  auto key = kolvar::SearchKey(**be, bench::kPassword);
  if (!key.ok()) bench::die("key: " + key.error().text());
  kolvar::ContentHandler ch(**be, **key);
  auto base_sn = kolvar::LoadSnapshot(ch, *backend::ParseID(id));
  if (!base_sn.ok()) bench::die("load snapshot: " + base_sn.error().text());
  auto listed = (*be)->List(backend::kSnapshot);
  const int existing = listed.ok() ? static_cast<int>(listed->size()) : 0;
  for (int i = existing; i < 200; i++) {
    kolvar::Snapshot sn = **base_sn;
    sn.set_id(backend::ID());
    sn.bl = nullptr;
    sn.Time.sec -= 86400 + i * 3600;  // older than every real backup
    sn.Hostname = "host-" + std::to_string(i % 7);
    if (i % 3 == 0) sn.Dir = "/elsewhere/" + std::to_string(i % 11);
    auto saved = ch.SaveJSON(backend::kSnapshot, sn);
    if (!saved.ok()) bench::die("save snapshot: " + saved.error().text());
  }
  (void)(*be)->Sync();
  listed = (*be)->List(backend::kSnapshot);
  printf("repository now holds %zu snapshots\n", listed.ok() ? listed->size() : size_t{0});

  // Choosing the parent as backup does it, in this process.
  const std::shared_ptr<kolvar::Snapshot> self = kolvar::NewSnapshot(data);
  std::vector<double> choose;
  for (int i = 0; i < 3 * runs; i++) {
    const auto start = Clock::now();
    auto found = pelmar::FindLatest(**be, **key, {.hostname = self->Hostname, .dir = self->Dir});
    choose.push_back(seconds(Clock::now() - start));
    if (!found.ok() || found->absent()) bench::die("no latest snapshot found");
  }
  std::vector<double> by_id200, by_latest200;
  for (int i = 0; i < runs; i++) {
    by_id200.push_back(rebackup(pelmar, repo, data, id));
    by_latest200.push_back(rebackup(pelmar, repo, data, "latest"));
  }
  const double m_choose = median(choose), m_id200 = median(by_id200), m_latest200 = median(by_latest200);
  printf("with 200 snapshots: choosing the parent %.2f ms (median of %d), unchanged re-backup by ID %.3f s\n",
         m_choose * 1e3, 3 * runs, m_id200);
  printf("  choosing / re-backup: %.2f%% (goal < 5%%)\n", 100 * m_choose / m_id200);
  printf("  re-backup latest %.3f s, latest / by ID: %.3f (spread of by ID +-%.1f%%)\n", m_latest200,
         m_latest200 / m_id200, 100 * spread(by_id200));

  bench::Report& report = h.report();
  report.Figure("unchanged re-backup, latest / by ID", m_latest / m_id, "", {}, 3);
  report.Figure("unchanged re-backup by ID, spread of the runs", 100 * spread(by_id), "%", {}, 1);
  report.Figure("with 200 snapshots: choosing the parent / re-backup", 100 * m_choose / m_id200, "%",
                bench::Below(5), 2);
  report.Figure("with 200 snapshots: latest / by ID", m_latest200 / m_id200, "", {}, 3);
  return h.Finish();
}
