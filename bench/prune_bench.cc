// Whole-program benchmark of `pelmar forget --keep-last 10 --prune`.
//
// Makes the backup benchmark's data set (PELMAR_BENCH_MIB MiB in files of 1
// to 50 MiB, default 1024, plus PELMAR_BENCH_SMALL files of 1 to 64 KiB,
// default 3000), backs it up once, then 49 times more, each after rewriting
// 2% of the files with new content, each with the previous snapshot as
// parent. Then it works out, through the library, which stored objects the
// 10 newest snapshots need (their records, maps, and the objects their maps
// name for every tree and data blob they reach), and runs forget and prune
// with the real binary. Prints:
//   - the time of forget --keep-last 10 --prune against the time of the
//     first backup of the set (the ratio);
//   - the bytes prune reclaimed against the bytes that only the forgotten
//     snapshots needed (goal: all of them, a ratio of 1);
//   - the trees prune read against the distinct trees the snapshots hold
//     (goal: each once, a ratio of 1), and against the trees a walk per
//     snapshot would read.
//
// Usage: prune_bench [--mib=N] [--small=N] [--snapshots=N] [--pelmar=PATH] [--keep]
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/local.h"
#include "bench/bench_util.h"
#include "bench/harness.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace {

using bench::kMiB;
using bench::snapshotID;
using testsupport::ProgramResult;

// Sum of the sizes of the object files of the repository (no keys, locks).
uint64_t objectBytes(const std::string& repo) {
  uint64_t n = 0;
  for (const char* kind : {"data", "trees", "maps", "snapshots"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/" + kind)) {
      if (e.is_regular_file()) n += e.file_size();
    }
  }
  return n;
}

struct Needed {
  std::set<std::string> files;  // object paths
  uint64_t trees_per_snapshot = 0;  // tree reads a walk per snapshot would make
  std::set<backend::ID> trees;  // distinct
};

// What snapshot `id` needs, the way its readers find it.
void addNeeded(backend::Local& be, const kolvar::Key& key, const backend::ID& id, Needed* n) {
  kolvar::ContentHandler ch(be, key);
  auto sn = ch.LoadSnapshot(id);
  if (!sn.ok()) bench::die("load snapshot: " + sn.error().text());
  n->files.insert(be.filename(backend::kSnapshot, id));
  n->files.insert(be.filename(backend::kMap, (*sn)->Map));
  std::vector<backend::ID> todo = {(*sn)->Content};
  std::set<backend::ID> seen;
  while (!todo.empty()) {
    backend::ID t = todo.back();
    todo.pop_back();
    n->trees_per_snapshot++;
    n->trees.insert(t);
    n->files.insert(be.filename(backend::kTree, ch.bl().Find(kolvar::Blob{.ID = t})->Storage));
    if (!seen.insert(t).second) continue;
    auto tree = kolvar::LoadTree(ch, t);
    if (!tree.ok()) bench::die("load tree: " + tree.error().text());
    for (const kolvar::NodePtr& node : (*tree)->Nodes) {
      if (node->Type == "dir") todo.push_back(node->Subtree);
      if (node->Type != "file" || !node->Content) continue;
      for (const backend::ID& d : *node->Content) {
        n->files.insert(be.filename(backend::kData, ch.bl().Find(kolvar::Blob{.ID = d})->Storage));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50;
  bench::Harness h("prune_bench");
  const bench::DatasetArgs& dataset = h.DatasetOptions();
  h.options().Add("--snapshots", &count, "backups before the prune (default 50, at least 11)");
  h.Start(argc, argv);
  count = std::max(11, count);
  const uint64_t mib = dataset.mib;
  const int small = dataset.small;
  const bench::Pelmar& pelmar = h.pelmar();
  const std::string root = h.work().path();
  const std::string data = root + "/data";
  const std::string repo = root + "/repo";

  bench::Dataset set = bench::makeDataset(data, mib * kMiB, small, 0x9E3779B97F4A7C15ULL);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  printf("data set: %.1f MiB in %zu files; %d snapshots, 2%% of the files changed before each\n",
         static_cast<double>(set.bytes) / kMiB, files.size(), count);
  sync();

  pelmar.Must({"-r", repo, "init"});
  std::vector<std::string> ids;
  double first_backup = 0;
  bench::Rng rng{12345};
  const size_t change = std::max<size_t>(1, files.size() / 50);
  for (int i = 0; i < count; i++) {
    if (i > 0) {
      for (size_t c = 0; c < change; c++) {
        const std::string& f = files[rng.next() % files.size()];
        bench::writeRandomFile(f, std::filesystem::file_size(f), rng);
      }
    }
    std::vector<std::string> args = {"-r", repo, "backup", data};
    if (!ids.empty()) args.push_back(ids.back());
    const ProgramResult r = pelmar.Must(args);
    if (snapshotID(r.out).empty()) bench::die("no snapshot ID in:\n" + r.out);
    if (i == 0) first_backup = r.wall;
    ids.push_back(snapshotID(r.out));
  }
  printf("first backup: %.2f s\n", first_backup);

  // What the 10 newest need, and so what only the others needed.
  auto be = backend::OpenLocal(repo);
  if (!be.ok()) bench::die(be.error().text());
  auto key = kolvar::SearchKey(**be, bench::kPassword);
  if (!key.ok()) bench::die(key.error().text());
  Needed needed;
  for (size_t i = ids.size() - 10; i < ids.size(); i++) addNeeded(**be, **key, *backend::ParseID(ids[i]), &needed);
  uint64_t needed_bytes = 0;
  for (const std::string& f : needed.files) needed_bytes += std::filesystem::file_size(f);
  const uint64_t before = objectBytes(repo);
  const uint64_t only_forgotten = before - needed_bytes;

  const ProgramResult pr = pelmar.Must({"-r", repo, "forget", "--keep-last", "10", "--prune"});
  const uint64_t after = objectBytes(repo);
  unsigned long long trees_read = 0;
  size_t at = pr.out.find(" snapshots, ");
  if (at != std::string::npos) trees_read = strtoull(pr.out.c_str() + at + 12, nullptr, 10);
  pelmar.Must({"-r", repo, "fsck", "all"});

  printf("forget --keep-last 10 --prune: %.2f s (%.2f x the first backup)\n", pr.wall, pr.wall / first_backup);
  printf("reclaimed %.1f MiB of the %.1f MiB only the %zu forgotten snapshots needed (ratio %.4f; goal 1)\n",
         static_cast<double>(before - after) / kMiB, static_cast<double>(only_forgotten) / kMiB, ids.size() - 10,
         only_forgotten ? static_cast<double>(before - after) / static_cast<double>(only_forgotten) : 1.0);
  printf("prune read %llu trees; the 10 kept snapshots hold %zu distinct trees (ratio %.3f; goal 1); a walk per "
         "snapshot would read %llu\n",
         trees_read, needed.trees.size(), static_cast<double>(trees_read) / static_cast<double>(needed.trees.size()),
         static_cast<unsigned long long>(needed.trees_per_snapshot));
  printf("peak resident memory of forget --prune: %.1f MiB\n", static_cast<double>(pr.peak_rss_kib) / 1024);
  bench::Report& report = h.report();
  report.Figure("forget --prune / first backup", pr.wall / first_backup, "", {}, 2);
  report.Figure("reclaimed / what only the forgotten snapshots needed",
                only_forgotten ? static_cast<double>(before - after) / static_cast<double>(only_forgotten) : 1.0, "",
                bench::AtLeast(1), 4);
  report.Figure("trees read / distinct trees kept",
                static_cast<double>(trees_read) / static_cast<double>(needed.trees.size()), "", bench::AtMost(1), 3);
  report.Figure("forget --prune, peak RSS", static_cast<double>(pr.peak_rss_kib) / 1024, "MiB", {}, 1);
  return h.Finish();
}
