// Support for end-to-end tests through the real binary: a repository made
// with `pelmar init`, backups whose snapshot ID is read from the output,
// the repository's object files, and ways to damage one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/id.h"
#include "backend/local.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "tests/test_util.h"

namespace e2e {

inline constexpr const char* kPassword = "e2e geheim";

// Options for running pelmar against the repository at `repo`.
inline testutil::RunOptions RepoEnv(const std::string& repo) {
  testutil::RunOptions o;
  o.env["KOLVAR_REPOSITORY"] = repo;
  o.env["KOLVAR_PASSWORD"] = kPassword;
  return o;
}

inline testutil::RunResult Pelmar(const std::string& repo, const std::vector<std::string>& args) {
  return testutil::RunPelmar(args, RepoEnv(repo));
}

// One run of pelmar against a repository.
struct Invocation {
  std::string repo;
  std::vector<std::string> args;
};

// Runs them all at once (each run spends most of its time deriving the key
// from the password, on a core of its own) and returns the results in order.
inline std::vector<testutil::RunResult> PelmarAll(const std::vector<Invocation>& runs) {
  std::vector<testutil::RunResult> results(runs.size());
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    threads.emplace_back([&, i] { results[i] = Pelmar(runs[i].repo, runs[i].args); });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// Creates a repository at `repo`; fails the test otherwise.
inline void InitRepo(const std::string& repo) {
  testutil::RunResult r = Pelmar(repo, {"init"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ("created kolvar backend at " + repo + "\n", r.out);
}

// The outcome of a successful backup: the snapshot ID and the snapshot's
// text form as the command printed them.
struct Saved {
  std::string id;
  std::string text;  // <Snapshot "..." at ...>
};

// What a backup's output says it saved; empty, with the test failed, when it
// names no snapshot.
inline Saved SavedBy(const testutil::RunResult& r) {
  static const std::regex saved("\nsnapshot ([0-9a-f]{64}) saved: (<Snapshot [^\n]*>)\n");
  std::smatch m;
  if (!std::regex_search(r.out, m, saved)) {
    ADD_FAILURE() << "no snapshot line in:\n" << r.out;
    return {};
  }
  return {m[1], m[2]};
}

// Backs up `src`; on failure the test fails and the result is empty.
inline Saved Backup(const std::string& repo, const std::string& src) {
  testutil::RunResult r = Pelmar(repo, {"backup", src});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
  return SavedBy(r);
}

// The ID of the snapshot a successful backup printed; empty, with the test
// failed, for a failed one.
inline std::string SavedID(const testutil::RunResult& r) {
  static const std::regex saved("\nsnapshot ([0-9a-f]{64}) saved: ");
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, saved)) {
    ADD_FAILURE() << "backup failed (" << r.status << "):\n" << r.out << r.err;
    return "";
  }
  return m[1];
}

// Names in a directory, "." and ".." left out, in byte order; fails the test
// if the directory cannot be read.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    ADD_FAILURE() << "opendir " << dir << ": " << strerror(errno);
    return names;
  }
  while (struct dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Paths of the stored object files of one kind: "data" and "trees" have a
// level of two-digit directories, "maps", "snapshots" and "keys" have none.
inline std::vector<std::string> ObjectFiles(const std::string& repo, const std::string& kind) {
  std::vector<std::string> files;
  const std::string dir = repo + "/" + kind;
  for (const std::string& name : ListDir(dir)) {
    if (kind == "data" || kind == "trees") {
      for (const std::string& obj : ListDir(dir + "/" + name)) files.push_back(dir + "/" + name + "/" + obj);
    } else {
      files.push_back(dir + "/" + name);
    }
  }
  return files;
}

// Copies a directory tree with everything in it (modes, times, owners).
inline void CopyTree(const std::string& from, const std::string& to) {
  testutil::RunResult r = testutil::Run("cp", {"-a", from, to});
  ASSERT_EQ(0, r.status) << r.err;
}

enum class Damage { kFlipByte, kTruncate, kEmpty, kDelete };

inline const char* DamageName(Damage d) {
  switch (d) {
    case Damage::kFlipByte:
      return "flipped byte";
    case Damage::kTruncate:
      return "truncated";
    case Damage::kEmpty:
      return "emptied";
    case Damage::kDelete:
      return "deleted";
  }
  return "?";
}

// Flips every bit of the middle byte, cuts the file to half its length or to
// nothing, or removes it. Object files are read-only: the bits are lifted
// first.
inline void DamageFile(const std::string& path, Damage d) {
  if (d == Damage::kDelete) {
    ASSERT_EQ(0, unlink(path.c_str())) << path << ": " << strerror(errno);
    return;
  }
  ASSERT_EQ(0, chmod(path.c_str(), 0600)) << path << ": " << strerror(errno);
  std::string data = testutil::ReadFile(path);
  ASSERT_GT(data.size(), 1u) << path;
  if (d == Damage::kFlipByte) {
    data[data.size() / 2] = static_cast<char>(~data[data.size() / 2]);
  } else if (d == Damage::kEmpty) {
    data.clear();
  } else {
    data.resize(data.size() / 2);
  }
  testutil::WriteFile(path, data);
}

// The key that kPassword unlocks in the repository at `repo` (one password
// derivation), or null with the test failed.
inline std::shared_ptr<kolvar::Key> UnlockRepo(const std::string& repo) {
  auto be = backend::OpenLocal(repo);
  if (!be.ok()) {
    ADD_FAILURE() << "open " << repo << ": " << be.error().text();
    return nullptr;
  }
  auto key = kolvar::SearchKey(**be, kPassword);
  if (!key.ok()) {
    ADD_FAILURE() << "unlock " << repo << ": " << key.error().text();
    return nullptr;
  }
  return *key;
}

// The object file that holds what `path` names inside snapshot `id` of the
// repository at `repo`: for a file its first data blob, for a directory its
// tree, for "" the top tree, for "map" the snapshot's map. Empty, with the
// test failed, when there is no such thing.
inline std::string ObjectFileOf(const std::string& repo, const kolvar::Key& key, const std::string& id,
                                const std::string& path) {
  auto be = backend::OpenLocal(repo);
  auto sid = backend::ParseID(id);
  if (!be.ok() || !sid.ok()) {
    ADD_FAILURE() << "open " << repo << " or parse " << id;
    return "";
  }
  kolvar::ContentHandler ch(**be, key);
  auto sn = ch.LoadSnapshot(*sid);
  if (!sn.ok()) {
    ADD_FAILURE() << "load snapshot " << id << ": " << sn.error().text();
    return "";
  }
  if (path == "map") return (*be)->filename(backend::kMap, (*sn)->Map);

  backend::Type type = backend::kTree;
  backend::ID plain = (*sn)->Content;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    start = slash + 1;
    auto tree = kolvar::LoadTree(ch, plain);
    if (!tree.ok()) {
      ADD_FAILURE() << "load tree of " << path << ": " << tree.error().text();
      return "";
    }
    auto node = (*tree)->Find(name);
    if (!node.ok()) {
      ADD_FAILURE() << "no " << name << " in " << path;
      return "";
    }
    if ((*node)->Type == "file") {
      if (!(*node)->Content || (*node)->Content->empty()) {
        ADD_FAILURE() << path << " has no data";
        return "";
      }
      type = backend::kData;
      plain = (*node)->Content->front();
    } else {
      plain = (*node)->Subtree;
    }
  }
  auto blob = ch.bl().Find(kolvar::Blob{.ID = plain});
  if (!blob.ok()) {
    ADD_FAILURE() << path << ": " << blob.error().text();
    return "";
  }
  return (*be)->filename(type, blob->Storage);
}

// A small source tree: a chunked file of 3 MiB, twenty small files, an empty
// file two levels down and a symbolic link.
inline void MakeSampleTree(const std::string& src) {
  testutil::MakeDirs(src + "/sub/deeper");
  testutil::WriteFile(src + "/big", testutil::RandomBytes(3 * 1024 * 1024 + 5, 11));
  for (int i = 0; i < 20; i++) testutil::WriteFile(src + "/sub/f" + std::to_string(i), "file " + std::to_string(i));
  testutil::WriteFile(src + "/sub/deeper/empty", "");
  ASSERT_EQ(0, symlink("sub/f1", (src + "/link").c_str()));
}

// The two trees have the same names, contents, links and modes (diff -r).
inline void ExpectSameTree(const std::string& want, const std::string& got) {
  testutil::RunResult r = testutil::Run("diff", {"-r", "--no-dereference", want, got});
  EXPECT_EQ(0, r.status) << r.out << r.err;
}

}  // namespace e2e
