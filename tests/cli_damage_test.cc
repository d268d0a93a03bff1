// Damaged, hostile and foreign repositories through the real binary: a
// backup of unchanged data heals a data object that was cut short, emptied
// or removed, instead of referring to the damage again; planted objects that
// would cost unbounded memory or time are refused within a memory and a time
// limit, with a clear error; and trees in another writer's order are read.
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "base/strings.h"
#include "kolvar/codec.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/repair.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using e2e::Damage;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// A data object of an unchanged file is damaged; the next backup of the same
// source, with the first snapshot as parent or without one, succeeds, and
// its snapshot checks and restores whole.
TEST(HealingBackup, StoresDamagedDataAgain) {
  TempDir dir;
  const std::string src = dir / "src";
  testutil::MakeDirs(src + "/sub");
  const std::string small = testutil::RandomBytes(3000, 1);
  const std::string big = testutil::RandomBytes(1536 * 1024, 2);  // several chunks
  WriteFile(src + "/small", small);
  WriteFile(src + "/big", big);
  WriteFile(src + "/sub/other", "never damaged\n");
  const std::string repo = dir / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  const e2e::Saved first = e2e::Backup(repo, src);
  ASSERT_FALSE(first.id.empty());
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
  ASSERT_TRUE(key);

  struct Row {
    std::string trace;
    std::string repo;
    std::string out;
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Row> rows;
  std::vector<e2e::Invocation> backups;
  for (const char* victim : {"src/small", "src/big"}) {
    for (Damage d : {Damage::kTruncate, Damage::kEmpty, Damage::kDelete}) {
      for (bool with_parent : {true, false}) {
        const std::string trace = std::string(victim) + " " + e2e::DamageName(d) +
                                  (with_parent ? ", with parent" : ", without parent");
        SCOPED_TRACE(trace);
        const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
        const std::string copy = tmp / "repo";
        ASSERT_NO_FATAL_FAILURE(e2e::CopyTree(repo, copy));
        const std::string object = e2e::ObjectFileOf(copy, *key, first.id, victim);
        ASSERT_FALSE(object.empty());
        ASSERT_NO_FATAL_FAILURE(e2e::DamageFile(object, d));
        rows.push_back({trace, copy, tmp / "out"});
        std::vector<std::string> args = {"backup", src};
        if (with_parent) args.push_back(first.id);
        backups.push_back({copy, args});
      }
    }
  }

  const std::vector<RunResult> saved = e2e::PelmarAll(backups);
  std::vector<e2e::Invocation> checks;
  std::vector<e2e::Invocation> restores;
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].trace);
    ASSERT_EQ(0, saved[i].status) << saved[i].err;
    EXPECT_EQ("", saved[i].err);
    const std::string id = e2e::SavedBy(saved[i]).id;
    ASSERT_FALSE(id.empty());
    checks.push_back({rows[i].repo, {"fsck", id}});
    restores.push_back({rows[i].repo, {"restore", id, rows[i].out}});
  }
  const std::vector<RunResult> checked = e2e::PelmarAll(checks);
  const std::vector<RunResult> restored = e2e::PelmarAll(restores);
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].trace);
    EXPECT_EQ(0, checked[i].status) << checked[i].err;
    EXPECT_EQ("", checked[i].err);
    EXPECT_EQ(0, restored[i].status) << restored[i].err;
    EXPECT_EQ("", restored[i].err);
    EXPECT_EQ(small, testutil::ReadFile(rows[i].out + "/src/small"));
    EXPECT_EQ(big, testutil::ReadFile(rows[i].out + "/src/big"));
    EXPECT_EQ("never damaged\n", testutil::ReadFile(rows[i].out + "/src/sub/other"));
  }
}

// The pieces of `text` between `sep`s.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t end = text.find(sep, at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// Stores, through the library, a copy of snapshot `id` dated now whose map
// is the snapshot's own changed by `edit`; returns the copy's ID.
std::string plantEditedMap(const std::string& repo, const kolvar::Key& key, const std::string& id,
                           const std::function<void(std::vector<kolvar::Blob>*)>& edit) {
  auto be = backend::OpenLocal(repo);
  auto sid = backend::ParseID(id);
  EXPECT_TRUE(be.ok() && sid.ok());
  if (!be.ok() || !sid.ok()) return "";
  kolvar::ContentHandler ch(**be, key);
  auto sn = ch.LoadSnapshot(*sid);
  EXPECT_TRUE(sn.ok());
  if (!sn.ok()) return "";
  std::vector<kolvar::Blob> records = (*sn)->bl->Records();
  edit(&records);
  kolvar::BlobList edited;
  for (const kolvar::Blob& b : records) edited.Insert(b);
  auto map = ch.SaveJSON(backend::kMap, edited);
  EXPECT_TRUE(map.ok());
  kolvar::Snapshot copy = **sn;
  copy.Map = map->Storage;
  copy.Time = kolvar::NewSnapshot("/")->Time;
  auto record = ch.SaveJSON(backend::kSnapshot, copy);
  EXPECT_TRUE(record.ok());
  return record.ok() ? record->Storage.String() : "";
}

// A damaged parent does not block "backup SRC latest": a tree of the parent
// deleted, cut short or with a byte flipped, the parent's map damaged or
// deleted, or a map that lacks a record or gives one of another size. The
// backup warns once, naming the object, reads the files it cannot take over
// again, and saves a snapshot that checks and restores whole; the next
// backup builds on that one without a word.
TEST(HealingBackup, DamagedParentIsPassedOverWithOneWarning) {
  TempDir dir;
  const std::string src = dir / "src";
  testutil::MakeDirs(src + "/sub/deeper");
  const std::string big = testutil::RandomBytes(1536 * 1024, 3);  // several chunks
  WriteFile(src + "/big", big);
  for (int i = 0; i < 5; i++) WriteFile(src + "/sub/f" + std::to_string(i), "file " + std::to_string(i));
  WriteFile(src + "/sub/deeper/g", "deeper\n");
  const std::string repo = dir / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  const e2e::Saved first = e2e::Backup(repo, src);
  ASSERT_FALSE(first.id.empty());
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
  ASSERT_TRUE(key);
  auto chunkOfBig = [&](const std::string& copy) {
    return base::BaseName(e2e::ObjectFileOf(copy, *key, first.id, "src/big"));
  };

  struct Case {
    std::string name;
    // Damages the copy of the repository; returns the ID of the damaged
    // object as the warning names it.
    std::function<std::string(const std::string& copy)> damage;
  };
  auto damageObject = [&](const std::string& path, Damage d) {
    return [&, path, d](const std::string& copy) {
      const std::string object = e2e::ObjectFileOf(copy, *key, first.id, path);
      EXPECT_FALSE(object.empty());
      e2e::DamageFile(object, d);
      return path == "map" ? base::BaseName(object) : std::string();
    };
  };
  // The plaintext ID of the tree of `path` (which the warning names).
  auto treeID = [&](const std::string& copy, const std::string& path) {
    auto be = backend::OpenLocal(copy);
    kolvar::ContentHandler ch(**be, *key);
    auto sn = ch.LoadSnapshot(*backend::ParseID(first.id));
    backend::ID id = (*sn)->Content;
    for (const std::string& name : split(path, '/')) {
      auto tree = kolvar::LoadTree(ch, id);
      id = (*(*tree)->Find(name))->Subtree;
    }
    return id.String();
  };
  std::vector<Case> cases;
  for (Damage d : {Damage::kDelete, Damage::kTruncate, Damage::kFlipByte}) {
    cases.push_back({std::string("tree of src/sub ") + e2e::DamageName(d), [&, d](const std::string& copy) {
                       const std::string id = treeID(copy, "src/sub");
                       damageObject("src/sub", d)(copy);
                       return id;
                     }});
  }
  cases.push_back({"tree of src flipped", [&](const std::string& copy) {
                     const std::string id = treeID(copy, "src");
                     damageObject("src", Damage::kFlipByte)(copy);
                     return id;
                   }});
  cases.push_back({"map flipped", damageObject("map", Damage::kFlipByte)});
  cases.push_back({"map deleted", damageObject("map", Damage::kDelete)});
  // The map of a newer copy of the snapshot, which latest then picks.
  auto editedMap = [&](std::function<void(const std::string& sid, std::vector<kolvar::Blob>*)> edit) {
    return [&, edit](const std::string& copy) {
      const std::string sid = chunkOfBig(copy);
      const std::string planted =
          plantEditedMap(copy, *key, first.id, [&](std::vector<kolvar::Blob>* r) { edit(sid, r); });
      auto be = backend::OpenLocal(copy);
      kolvar::ContentHandler ch(**be, *key);
      return (*ch.LoadSnapshot(*backend::ParseID(planted)))->Map.String();
    };
  };
  cases.push_back({"map lacks a record", editedMap([](const std::string& sid, std::vector<kolvar::Blob>* r) {
                     std::erase_if(*r, [&](const kolvar::Blob& b) { return b.Storage.String() == sid; });
                   })});
  cases.push_back(
      {"map record of another size", editedMap([](const std::string& sid, std::vector<kolvar::Blob>* r) {
         for (kolvar::Blob& b : *r) {
           if (b.Storage.String() == sid) b.Size += 7;
         }
       })});

  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> copies, named;
  std::vector<e2e::Invocation> backups;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
    const std::string copy = tmp / "repo";
    ASSERT_NO_FATAL_FAILURE(e2e::CopyTree(repo, copy));
    named.push_back(c.damage(copy));
    ASSERT_FALSE(named.back().empty());
    copies.push_back(copy);
    backups.push_back({copy, {"backup", src, "latest"}});
  }
  const std::vector<RunResult> saved = e2e::PelmarAll(backups);
  std::vector<e2e::Invocation> checks;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(0, saved[i].status) << saved[i].err;
    const std::vector<std::string> lines = split(base::TrimSpace(saved[i].err), '\n');
    ASSERT_EQ(1u, lines.size()) << saved[i].err;
    EXPECT_TRUE(lines[0].starts_with("warning: the parent snapshot's ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(named[i])) << lines[0];
    const std::string id = e2e::SavedBy(saved[i]).id;
    ASSERT_FALSE(id.empty());
    checks.push_back({copies[i], {"fsck", id}});
    checks.push_back({copies[i], {"restore", id, dirs[i]->path() + "/out"}});
    checks.push_back({copies[i], {"backup", src, "latest"}});
  }
  const std::vector<RunResult> checked = e2e::PelmarAll(checks);
  std::vector<e2e::Invocation> next_checks;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    for (size_t j = 0; j < 3; j++) {
      EXPECT_EQ(0, checked[3 * i + j].status) << checked[3 * i + j].err;
      EXPECT_EQ("", checked[3 * i + j].err);
    }
    e2e::ExpectSameTree(src, dirs[i]->path() + "/out/src");
    next_checks.push_back({copies[i], {"fsck", e2e::SavedID(checked[3 * i + 2])}});
  }
  // The backup after that builds on sound objects only, whatever the older
  // maps still name.
  const std::vector<RunResult> next_checked = e2e::PelmarAll(next_checks);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(0, next_checked[i].status) << next_checked[i].err;
  }
}

// A byte changed in a data object keeps its size, so no backup can tell
// without reading it. Once a check has found it, setting it aside makes it
// missing for every backup: the next one of the same data, with the first
// snapshot as parent, with latest or without a parent, stores the blob
// again, and its snapshot checks and restores whole. The set-aside bytes
// are kept; the first snapshot, which names them, stays incomplete.
TEST(HealingBackup, FlippedObjectSetAsideIsStoredAgain) {
  TempDir dir;
  const std::string src = dir / "src";
  testutil::MakeDirs(src);
  WriteFile(src + "/small", testutil::RandomBytes(3000, 4));
  WriteFile(src + "/big", testutil::RandomBytes(1536 * 1024, 5));
  const std::string repo = dir / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  const e2e::Saved first = e2e::Backup(repo, src);
  ASSERT_FALSE(first.id.empty());
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
  ASSERT_TRUE(key);

  struct Row {
    std::string trace, repo, out, object, flipped;
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Row> rows;
  std::vector<e2e::Invocation> backups;
  for (const char* victim : {"src/small", "src/big"}) {
    for (const std::string& parent : {std::string(), first.id, std::string("latest")}) {
      Row row;
      row.trace = std::string(victim) + ", parent " + (parent.empty() ? "none" : parent.substr(0, 6));
      SCOPED_TRACE(row.trace);
      const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
      row.repo = tmp / "repo";
      row.out = tmp / "out";
      ASSERT_NO_FATAL_FAILURE(e2e::CopyTree(repo, row.repo));
      const std::string object = e2e::ObjectFileOf(row.repo, *key, first.id, victim);
      ASSERT_FALSE(object.empty());
      ASSERT_NO_FATAL_FAILURE(e2e::DamageFile(object, Damage::kFlipByte));
      row.flipped = testutil::ReadFile(object);
      row.object = base::BaseName(object);
      auto be = backend::OpenLocal(row.repo);
      ASSERT_TRUE(be.ok());
      auto failed = kolvar::SetAsideDamaged(**be, backend::kData, {*backend::ParseID(row.object)});
      ASSERT_TRUE(failed.ok() && failed->empty());
      EXPECT_FALSE(testutil::Exists(object));
      std::vector<std::string> args = {"backup", src};
      if (!parent.empty()) args.push_back(parent);
      backups.push_back({row.repo, args});
      rows.push_back(row);
    }
  }
  const std::vector<RunResult> saved = e2e::PelmarAll(backups);
  std::vector<e2e::Invocation> checks;
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].trace);
    ASSERT_EQ(0, saved[i].status) << saved[i].err;
    EXPECT_EQ("", saved[i].err);
    const std::string id = e2e::SavedID(saved[i]);
    checks.push_back({rows[i].repo, {"fsck", id}});
    checks.push_back({rows[i].repo, {"restore", id, rows[i].out}});
    checks.push_back({rows[i].repo, {"fsck", first.id}});
  }
  const std::vector<RunResult> checked = e2e::PelmarAll(checks);
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].trace);
    EXPECT_EQ(0, checked[3 * i].status) << checked[3 * i].err;
    EXPECT_EQ(0, checked[3 * i + 1].status) << checked[3 * i + 1].err;
    e2e::ExpectSameTree(src, rows[i].out + "/src");
    EXPECT_NE(0, checked[3 * i + 2].status);
    EXPECT_EQ(rows[i].flipped, testutil::ReadFile(rows[i].repo + "/damaged/data/" + rows[i].object));
  }
}

// Sanitizers reserve far more address space than any limit below allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceLimit = false;
#else
constexpr bool kAddressSpaceLimit = true;
#endif
#else
constexpr bool kAddressSpaceLimit = true;
#endif

// pelmar run with at most 1 GiB of address space (except under sanitizers)
// and 60 seconds (then killed: status 137), with `password`.
RunResult Bounded(const std::string& repo, const std::vector<std::string>& args,
                  const std::string& password) {
  std::vector<std::string> argv = {"-s", "KILL", "60"};
  if (kAddressSpaceLimit) argv.insert(argv.end(), {"prlimit", "--as=1073741824"});
  argv.push_back(PELMAR_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::RunOptions o = e2e::RepoEnv(repo);
  o.env["KOLVAR_PASSWORD"] = password;
  return testutil::Run("timeout", argv, o);
}

// Makes the file at `path` a sparse file of 3 GiB.
void MakeHuge(const std::string& path) {
  if (!testutil::Exists(path)) WriteFile(path, "");
  ASSERT_EQ(0, ::truncate(path.c_str(), off_t{3} << 30)) << path;
}

// Stores, through the library, a snapshot whose top directory "big" has the
// tree `json`; returns its ID.
std::string plantSnapshot(const std::string& repo, const kolvar::Key& key, const std::string& json) {
  auto be = backend::OpenLocal(repo);
  EXPECT_TRUE(be.ok());
  if (!be.ok()) return "";
  kolvar::ContentHandler ch(**be, key);
  auto big = ch.SaveJSONText(backend::kTree, json);
  EXPECT_TRUE(big.ok());
  kolvar::Tree top;
  kolvar::NodePtr n = kolvar::GetNode();
  n->Name = "big";
  n->Type = "dir";
  n->Subtree = big->ID;
  EXPECT_FALSE(top.Insert(std::move(n)));
  auto top_blob = ch.SaveJSON(backend::kTree, top);
  auto map = ch.SaveJSON(backend::kMap, ch.bl());
  EXPECT_TRUE(top_blob.ok() && map.ok());
  std::shared_ptr<kolvar::Snapshot> sn = kolvar::NewSnapshot(repo);
  sn->Content = top_blob->ID;
  sn->Map = map->Storage;
  auto record = ch.SaveJSON(backend::kSnapshot, *sn);
  EXPECT_TRUE(record.ok());
  return record.ok() ? record->Storage.String() : "";
}

// The repository is outside input: each planted object is refused by its
// size or its parameters before it can cost memory or time, and the command
// ends with a clear error (or, where the object is not needed, succeeds).
TEST(HostileRepository, LimitsHold) {
  TempDir dir;
  const std::string src = dir / "src";
  testutil::MakeDirs(src);
  WriteFile(src + "/file", testutil::RandomBytes(20000, 7));
  const std::string repo = dir / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  const e2e::Saved saved = e2e::Backup(repo, src);
  ASSERT_FALSE(saved.id.empty());
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
  ASSERT_TRUE(key);

  // A tree of one node more than a decoded tree may hold, each node as small
  // as can be (30 MB of JSON that would decode to some 5 GB).
  std::string too_many = "[";
  for (size_t i = 0; i < kolvar::kMaxTreeNodes; i++) too_many += "{},";
  too_many += "{}]";
  const std::string wide = plantSnapshot(repo, *key, too_many);
  ASSERT_FALSE(wide.empty());
  too_many = std::string();

  const backend::ID planted_key = backend::Hash("a planted key file");
  // A 3 GiB sparse file in keys/: refused by its size, before the password
  // is tried on it.
  auto huge_key = [&](const std::string& copy) { MakeHuge(copy + "/keys/" + planted_key.String()); };
  // The object of the file's data blob made 3 GiB.
  std::string data_object, data_size;
  auto huge_data = [&](const std::string& copy) {
    const std::string path = e2e::ObjectFileOf(copy, *key, saved.id, "src/file");
    ASSERT_FALSE(path.empty());
    data_object = base::BaseName(path);
    data_size = std::to_string(testutil::ReadFile(path).size());
    MakeHuge(path);
  };
  // A well-formed key file whose derivation would take about 36 hours.
  auto slow_key = [&](const std::string& copy) {
    auto be = backend::OpenLocal(copy);
    ASSERT_TRUE(be.ok());
    auto stored = (*be)->Get(backend::kKey, key->ID(), testutil::kAnySize);
    ASSERT_TRUE(stored.ok());
    kolvar::Key k;
    ASSERT_FALSE(k.UnmarshalJSON(*stored));
    k.P = 524288;
    backend::ID id;
    ASSERT_FALSE((*be)->Create(backend::kKey, k.MarshalJSON(), &id));
  };

  auto nothing = [](const std::string&) {};
  const std::string huge = " has 3221225472 bytes, more than the limit of ";
  struct Case {
    std::string name;
    std::function<void(const std::string& copy)> plant;
    std::vector<std::string> args;
    std::string password;
    int status;
    std::function<std::string()> err;  // exact standard error
    bool err_contains = false;         // `err` need only occur in it
  };
  const std::string no_key = "unable to open repo: no key could be found\n";
  const std::vector<Case> cases = {
      {"huge key file, right password", huge_key, {"snapshots"}, e2e::kPassword, 0, [] { return ""; }},
      {"huge key file, wrong password", huge_key, {"snapshots"}, "wrong", 2, [&] { return no_key; }},
      {"huge key file, cat",
       huge_key,
       {"cat", "key", planted_key.String()},
       e2e::kPassword,
       1,
       [&] {
         return "error executing command \"cat\": key object " + planted_key.String() + huge + "1048576\n";
       }},
      {"huge data object, fsck",
       huge_data,
       {"fsck", saved.id},
       e2e::kPassword,
       1,
       [&] {
         return "error executing command \"fsck\": file \"src/file\", data object " + data_object +
                ": data object " + data_object + huge + data_size + "\n";
       }},
      {"huge data object, restore",
       huge_data,
       {"restore", saved.id, "OUT"},
       e2e::kPassword,
       1,
       [&] { return "data object " + data_object + huge + data_size + "\n"; },
       true},
      // The backup stores the blob again instead.
      {"huge data object, backup", huge_data, {"backup", src}, e2e::kPassword, 0, [] { return ""; }},
      {"tree of too many nodes, fsck",
       nothing,
       {"fsck", wide},
       e2e::kPassword,
       1,
       // fsck also names the directory and the tree object.
       [] { return ": tree holds more than 10000000 nodes\n"; },
       true},
      {"tree of too many nodes, ls",
       nothing,
       {"ls", wide},
       e2e::kPassword,
       1,
       [] { return "tree holds more than 10000000 nodes\n"; },
       true},
      {"slow key file, right password", slow_key, {"snapshots"}, e2e::kPassword, 0, [] { return ""; }},
      {"slow key file, wrong password", slow_key, {"snapshots"}, "wrong", 2, [&] { return no_key; }},
  };

  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<RunResult> results(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
    const std::string copy = tmp / "repo";
    ASSERT_NO_FATAL_FAILURE(e2e::CopyTree(repo, copy));
    ASSERT_NO_FATAL_FAILURE(cases[i].plant(copy));
    std::vector<std::string> args = cases[i].args;
    for (std::string& a : args) {
      if (a == "OUT") a = tmp / "out";
    }
    runs.emplace_back([&, i, copy, args] { results[i] = Bounded(copy, args, cases[i].password); });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, results[i].status) << results[i].err;
    // Bounded also where no address-space limit applies.
    EXPECT_LT(results[i].peak_rss_kib, 1024u * 1024u);
    if (c.err_contains) {
      EXPECT_NE(std::string::npos, results[i].err.find(c.err())) << results[i].err;
    } else {
      EXPECT_EQ(c.err(), results[i].err);
    }
  }
}

// A writer that follows only the stored format stores U+FFFD for bytes that
// are not UTF-8 and sorts by the raw bytes, so that its trees hold repeated
// names, or names that look out of order once read. They are read as they
// are; an empty name is reported by fsck in its place.
TEST(ForeignRepository, TreesInAnotherOrderAreRead) {
  TempDir dir;
  const std::string repo = dir / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
  ASSERT_TRUE(key);
  auto file = [](const std::string& name) {
    return R"({"name":")" + name +
           R"(","type":"file","mode":420,"mtime":"2009-02-13T23:31:30Z","content":[]})";
  };
  // Raw names a, \x80, \x81, b, in that order.
  const std::string foreign =
      "[" + file("a") + "," + file("\\ufffd") + "," + file("\\ufffd") + "," + file("b") + "]";
  const std::string nameless = "[" + file("a") + "," + file("") + "]";
  const std::string foreign_id = plantSnapshot(repo, *key, foreign);
  const std::string nameless_id = plantSnapshot(repo, *key, nameless);
  ASSERT_FALSE(foreign_id.empty() || nameless_id.empty());

  auto line = [](const std::string& path) {
    return "-rw-r--r--     0     0      0 2009-02-13 23:31:30 +0000 UTC " + path + "\n";
  };
  const std::string out = dir / "out";
  const std::vector<RunResult> got =
      e2e::PelmarAll({{repo, {"fsck", foreign_id}},
                      {repo, {"ls", foreign_id}},
                      {repo, {"fsck", nameless_id}},
                      {repo, {"restore", foreign_id, out}}});
  EXPECT_EQ(0, got[0].status) << got[0].err;
  EXPECT_EQ("", got[0].err);
  EXPECT_EQ(0, got[1].status) << got[1].err;
  EXPECT_NE(std::string::npos, got[1].out.find(line("big/a") + line("big/\xef\xbf\xbd") +
                                               line("big/\xef\xbf\xbd") + line("big/b")))
      << got[1].out;
  EXPECT_EQ(1, got[2].status);
  EXPECT_EQ("error executing command \"fsck\": node 1 of tree " +
                backend::Hash(kolvar::Compress(nameless)).String() + " has no name\n",
            got[2].err);
  // The restore refuses the second entry of a repeated name, and restores
  // the others, also those after it; it fails in the end.
  EXPECT_EQ(1, got[3].status);
  EXPECT_EQ("error for " + out + "/big/\xef\xbf\xbd: create node: node \"\xef\xbf\xbd\" already restored in " +
                out + "/big\n" + "error executing command \"restore\": 1 entry was not restored\n",
            got[3].err);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "\xef\xbf\xbd"}), e2e::ListDir(out + "/big"));
}

}  // namespace
