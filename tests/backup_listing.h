// Test support for backups: what a snapshot holds, read back through a fresh
// content handler (every blob loaded and verified), and the same description
// of a directory on disk, so that the two can be compared whole.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "backend/id.h"
#include "backend/interface.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "tests/test_util.h"

namespace testutil {

// Path below the top node → what is there: "dir", "dir without tree",
// "file:" + content, "symlink:" + target, or the node type.
using Listing = std::map<std::string, std::string>;

inline void listTree(kolvar::ContentHandler& ch, const backend::ID& tree_id, const std::string& prefix,
                     Listing* out) {
  auto tree = kolvar::LoadTree(ch, tree_id);
  ASSERT_TRUE(tree.ok()) << prefix << ": " << tree.error().text();
  for (const kolvar::NodePtr& n : (*tree)->Nodes) {
    std::string p = prefix.empty() ? n->Name : prefix + "/" + n->Name;
    if (n->Type == "dir") {
      if (n->Subtree.absent()) {
        (*out)[p] = "dir without tree";
        continue;
      }
      (*out)[p] = "dir";
      listTree(ch, n->Subtree, p, out);
    } else if (n->Type == "file") {
      ASSERT_TRUE(n->Content.has_value()) << p;
      std::string content;
      for (const backend::ID& id : *n->Content) {
        auto data = ch.Load(backend::kData, id);
        ASSERT_TRUE(data.ok()) << p << ": " << data.error().text();
        content += *data;
      }
      (*out)[p] = "file:" + content;
    } else if (n->Type == "symlink") {
      (*out)[p] = "symlink:" + n->LinkTarget;
    } else {
      (*out)[p] = n->Type;
    }
  }
}

// Everything the snapshot stored under `snapshot_id` holds.
inline Listing snapshotListing(backend::Server& be, const kolvar::Key& key, const backend::ID& snapshot_id) {
  kolvar::ContentHandler ch(be, key);
  Listing out;
  auto sn = ch.LoadSnapshot(snapshot_id);
  EXPECT_TRUE(sn.ok()) << snapshot_id.String() << ": " << sn.error().text();
  if (sn.ok()) listTree(ch, (*sn)->Content, "", &out);
  return out;
}

// The directory `dir` on disk, named `name` at the top.
inline Listing diskListing(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  Listing out;
  out[name] = "dir";
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string p = name + "/" + e.path().lexically_relative(dir).string();
    fs::file_status st = e.symlink_status();
    if (fs::is_symlink(st)) {
      out[p] = "symlink:" + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      out[p] = "dir";
    } else if (fs::is_regular_file(st)) {
      out[p] = "file:" + ReadFile(e.path().string());
    } else if (fs::is_fifo(st)) {
      out[p] = "fifo";
    }
  }
  return out;
}

// "" when the listings agree; otherwise one line per difference, with long
// contents shown by length only (a diff of megabytes helps nobody).
inline std::string ListingDiff(const Listing& want, const Listing& got) {
  auto show = [](const std::string& v) {
    return v.size() <= 40 ? "\"" + v + "\"" : v.substr(0, 5) + "... (" + std::to_string(v.size()) + " bytes)";
  };
  std::string out;
  for (const auto& [path, v] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      out += "missing " + path + "\n";
    } else if (it->second != v) {
      out += path + ": want " + show(v) + ", got " + show(it->second) + "\n";
    }
  }
  for (const auto& [path, v] : got) {
    if (!want.count(path)) out += "unexpected " + path + " = " + show(v) + "\n";
  }
  return out;
}

}  // namespace testutil
