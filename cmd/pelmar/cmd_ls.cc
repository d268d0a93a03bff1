// The "ls" command: the file listing of a snapshot, depth first, one line
// per entry with its mode, owner, size, modification time and path.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/json_out.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/table.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"
#include "kolvar/snapshotview.h"
#include "kolvar/tree.h"
#include "kolvar/walker.h"

namespace pelmar {

namespace {

constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModeSymlink = 1u << 27;

// One letter per set flag from bit 31 down to bit 20 ("-" when none is set),
// then rwxrwxrwx for the permission bits.
std::string modeText(uint32_t mode) {
  static constexpr char kFlags[] = "dalTLDpSugct";
  static constexpr char kPerm[] = "rwxrwxrwx";
  std::string s;
  for (int i = 0; i < 12; i++) {
    if (mode & (1u << (31 - i))) s += kFlags[i];
  }
  if (s.empty()) s = "-";
  for (int i = 0; i < 9; i++) s += (mode & (1u << (8 - i))) ? kPerm[i] : '-';
  return s;
}

std::string print_node(const std::string& prefix, const kolvar::Node& node) {
  const std::string path = base::JoinPath(prefix, node.Name);
  uint32_t mode = node.Mode;
  if (node.Type == "dir") {
    mode |= kModeDir;
  } else if (node.Type == "symlink") {
    mode |= kModeSymlink;
  } else if (node.Type != "file") {
    return base::Sprintf("<Node(%s) %s>", node.Type.c_str(), node.Name.c_str());
  }
  std::string line = base::Sprintf("%s %5u %5u %6llu %s %s", modeText(mode).c_str(), node.UID, node.GID,
                                   static_cast<unsigned long long>(node.Size),
                                   base::FormatLong(node.ModTime).c_str(), path.c_str());
  if (node.Type == "symlink") line += " -> " + node.LinkTarget;
  return line;
}

// Prints the tree `id` and everything below it, each directory's line right
// before its contents.
base::Error print_tree(const std::string& prefix, kolvar::ContentHandler& ch, const backend::ID& id) {
  kolvar::TreeWalker walker;
  walker.Visit = [](const kolvar::TreeWalker::Entry& e) -> base::Result<bool> {
    std::string line = print_node(e.dir, e.node);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    return e.node.Type == "dir" && e.node.Subtree.present();
  };
  return walker.Walk(ch, id, prefix);
}

struct LsOptions {
  bool json = false;
};

LsOptions& lsOptions() {
  static LsOptions opts;
  return opts;
}

void nodeJSON(base::JsonWriter& w, const std::string& path, const kolvar::Node& node) {
  w.BeginObject();
  w.Key("path");
  w.String(path);
  w.Key("name");
  w.String(node.Name);
  w.Key("type");
  w.String(node.Type);
  w.Key("mode");
  w.Uint(node.Mode);
  w.Key("uid");
  w.Uint(node.UID);
  w.Key("gid");
  w.Uint(node.GID);
  w.Key("user");
  w.String(node.User);
  w.Key("group");
  w.String(node.Group);
  w.Key("size");
  w.Uint(node.Size);
  JSONTime(w, "mtime", node.ModTime);
  JSONTime(w, "atime", node.AccessTime);
  JSONTime(w, "ctime", node.ChangeTime);
  w.Key("inode");
  w.Uint(node.Inode);
  w.Key("links");
  w.Uint(node.Links);
  if (node.Type == "symlink") {
    w.Key("link_target");
    w.String(node.LinkTarget);
  }
  if (node.Type == "dev" || node.Type == "chardev") {
    w.Key("device");
    w.Uint(node.Device);
  }
  w.EndObject();
}

// ls --json: {"snapshot": {...}, "nodes": [...]}, the nodes in the order of
// the text listing. Written as it goes, a node at a time, so that a listing
// of millions of entries is not held in memory.
base::Error printJSON(kolvar::ContentHandler& ch, const kolvar::Snapshot& sn) {
  base::JsonWriter head;
  head.BeginObject();
  head.Key("snapshot");
  head.BeginObject();
  JSONID(head, "id", sn.ID());
  JSONTime(head, "time", sn.Time);
  JSONID(head, "parent", sn.Parent);
  JSONID(head, "tree", sn.Content);
  head.Key("dir");
  head.String(sn.Dir);
  head.Key("hostname");
  head.String(sn.Hostname);
  head.Key("username");
  head.String(sn.Username);
  head.EndObject();
  head.Key("nodes");
  std::string text = head.Take() + "[";
  std::fwrite(text.data(), 1, text.size(), stdout);

  bool first = true;
  kolvar::TreeWalker walker;
  walker.Visit = [&](const kolvar::TreeWalker::Entry& e) -> base::Result<bool> {
    base::JsonWriter w;
    nodeJSON(w, base::JoinPath(e.dir, e.node.Name), e.node);
    if (!first) std::fputc(',', stdout);
    first = false;
    std::fwrite(w.str().data(), 1, w.str().size(), stdout);
    return e.node.Type == "dir" && e.node.Subtree.present();
  };
  TRY(walker.Walk(ch, sn.Content, ""));
  std::fputs("]}\n", stdout);
  return FlushOutput(stdout);
}

}  // namespace

namespace {

// The command's options (defaults as if none were given).
LockOptions lsLock;

}  // namespace

void declareLsOptions(OptionParser& p) {
  p.Add(FlagOption("json", "Print the snapshot and its entries as one JSON object", &lsOptions().json));
  declareLockOptions(p, &lsLock, LockUse::kRead);
}

base::Error commandLs(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return base::Error::New("usage: ls SNAPSHOT_ID [dir]");
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kRead, lsLock));

  ASSIGN_OR_RETURN(backend::ID id, FindSnapshotArg(be, key, args[0]));
  ASSIGN_OR_RETURN(std::shared_ptr<kolvar::SnapshotView> view, kolvar::SnapshotView::Open(be, key, id));
  const kolvar::Snapshot& sn = *view->snapshot();

  if (lsOptions().json) return printJSON(view->content(), sn);

  const std::string head = "snapshot of " + sn.Dir + " at " + base::FormatLong(sn.Time) + ":\n";
  std::fwrite(head.data(), 1, head.size(), stdout);
  TRY(print_tree("", view->content(), sn.Content));
  return FlushOutput(stdout);
}

}  // namespace pelmar
