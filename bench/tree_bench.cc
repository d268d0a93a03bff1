// Peak memory of reading one very large tree.
//
// Makes a repository whose one snapshot holds a directory "big" of --nodes
// file nodes written as small as the tree format allows
// ({"name":"f00000001","type":"file","content":[]}, 46 bytes each), the
// tree JSON built directly rather than through a Tree, so that making it
// costs no more than its text. The default of 15,000,000 nodes gives about
// 700 MB of JSON. Then runs `pelmar fsck` on the snapshot (`ls` and
// `restore` read trees the same way) and prints its exit status, wall time
// and peak resident memory, against the JSON's size. A tree of more nodes
// than a decoded tree may hold is refused, which the status shows.
//
// Usage: tree_bench [--nodes=N] [--pelmar=PATH] [--keep]
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/local.h"
#include "base/strings.h"
#include "bench/bench_util.h"
#include "bench/harness.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace {

using bench::die;
using bench::kMiB;

// The JSON array of `n` file nodes named f00000000, f00000001, ... (sorted).
std::string bigTreeJSON(uint64_t n) {
  std::string json;
  json.reserve(n * 47 + 2);
  json += '[';
  char node[96];
  for (uint64_t i = 0; i < n; i++) {
    int len = std::snprintf(node, sizeof node, "%s{\"name\":\"f%08llu\",\"type\":\"file\",\"content\":[]}",
                            i == 0 ? "" : ",", static_cast<unsigned long long>(i));
    json.append(node, static_cast<size_t>(len));
  }
  json += ']';
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t nodes = 15'000'000;
  bench::Harness h("tree_bench");
  h.options().Add("--nodes", &nodes, "file nodes in the large tree (default 15,000,000)");
  h.Start(argc, argv);
  const bench::Pelmar::RunOptions quiet{.err = testsupport::ProgramOptions::Err::kDiscard};

  const std::string dir = h.work().path();
  const std::string repo = dir + "/repo";
  if (h.pelmar().Run({"-r", repo, "init"}, quiet).status != 0) die("init failed");

  std::string id;
  uint64_t json_size = 0, stored_size = 0;
  {
    auto be = backend::OpenLocal(repo);
    if (!be.ok()) die(be.error().text());
    auto key = kolvar::SearchKey(**be, bench::kPassword);
    if (!key.ok()) die(key.error().text());
    kolvar::ContentHandler ch(**be, **key);

    std::string json = bigTreeJSON(nodes);
    json_size = json.size();
    auto big = ch.SaveJSONText(backend::kTree, json);
    if (!big.ok()) die(big.error().text());
    json = std::string();
    stored_size = big->StorageSize;

    kolvar::Tree top;
    kolvar::NodePtr n = kolvar::GetNode();
    n->Name = "big";
    n->Type = "dir";
    n->Mode = 0755;
    n->Subtree = big->ID;
    if (base::Error err = top.Insert(std::move(n))) die(err.text());
    auto top_blob = ch.SaveJSON(backend::kTree, top);
    if (!top_blob.ok()) die(top_blob.error().text());
    auto map = ch.SaveJSON(backend::kMap, ch.bl());
    if (!map.ok()) die(map.error().text());
    std::shared_ptr<kolvar::Snapshot> sn = kolvar::NewSnapshot(dir);
    sn->Content = top_blob->ID;
    sn->Map = map->Storage;
    auto record = ch.SaveJSON(backend::kSnapshot, *sn);
    if (!record.ok()) die(record.error().text());
    id = record->Storage.String();
  }
  std::printf("tree of %llu nodes: %.1f MiB of JSON, stored as %.1f MiB\n",
              static_cast<unsigned long long>(nodes), static_cast<double>(json_size) / kMiB,
              static_cast<double>(stored_size) / kMiB);

  const testsupport::ProgramResult r = h.pelmar().Run({"-r", repo, "fsck", id}, quiet);
  const double rss_mib = static_cast<double>(r.peak_rss_kib) / 1024;
  std::printf("fsck: status %d, %.2f s wall, peak RSS %.0f MiB (%.1f times the JSON)\n", r.status, r.wall, rss_mib,
              static_cast<double>(r.peak_rss_kib) * 1024 / static_cast<double>(json_size));
  if (h.keep()) std::printf("snapshot %s\n", id.c_str());
  h.report().Figure("fsck of the large tree, exit status", r.status, "", {}, 0);
  h.report().Figure("fsck of the large tree, peak RSS / JSON size",
                    static_cast<double>(r.peak_rss_kib) * 1024 / static_cast<double>(json_size), "", {}, 1);
  return h.Finish();
}
