// Node: one entry of a backed-up file system. Tree: a directory's entries;
// built by the scan, sorted by name (byte-wise, unsigned) with names unique.
// A decoded tree keeps the stored order, which another writer may have
// chosen differently (it may sort names by raw bytes and store them with
// U+FFFD in place of invalid UTF-8, so that they repeat or look unsorted). A tree is stored as a
// "tree" object whose plaintext is the compressed JSON array of its nodes;
// a directory node names its children's tree by that plaintext ID. The JSON
// form is described in doc/tree_format.md; the same tree always encodes to
// the same bytes, which is what lets an unchanged directory be recognised.
//
// Names and link targets are byte strings. One that is not valid UTF-8 is
// written twice: "name" (or "linktarget") with each invalid byte replaced by
// U+FFFD, for display, and right after it "rawname" ("rawlinktarget") with
// the exact bytes in standard base64. Readers take the raw key when present.
//
// Thread safety: nodes and trees carry no locks. During a backup one thread
// fills a node, then exactly one file worker sets its Content while other
// threads read only other fields.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/id.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace base {
class File;
}  // namespace base

namespace kolvar {

class ContentHandler;
class ContentReader;
class Tree;
using TreePtr = std::unique_ptr<Tree>;

extern const base::Error ErrNodeNotFound;       // "named node not found"
extern const base::Error ErrNodeAlreadyInTree;  // "node already present"

// The most nodes a decoded tree may hold: far above any real directory, and
// a bound on what one stored tree can cost in memory (a decoded node takes
// about 500 bytes, so some 5 GB at the limit), since the repository is
// outside input and a small stored tree can hold millions of tiny nodes.
inline constexpr size_t kMaxTreeNodes = 10'000'000;

// Why `name` cannot name one entry of a directory (empty, "." or "..", or
// holding "/" or NUL), or nullptr when it can. Such names could step outside
// a restore target; decoding refuses all but the empty name (which fsck
// reports in place) and the restorer checks again.
const char* NodeNameProblem(std::string_view name);

struct Node {
  std::string Name;
  std::string Type;   // "file", "dir", "symlink", "dev", "chardev", "fifo", "socket"
  uint32_t Mode = 0;  // permission bits only (mode & 0777)
  base::Time ModTime;
  base::Time AccessTime;
  base::Time ChangeTime;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string User;
  std::string Group;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  uint64_t Links = 0;
  std::string LinkTarget;
  uint64_t Device = 0;
  // Plaintext IDs of the file's data blobs in order. nullopt: not known
  // (yet); empty: a file of zero bytes.
  std::optional<std::vector<backend::ID>> Content;
  backend::ID Subtree;
  // The in-memory tree of a directory's children (scan to save); never stored.
  TreePtr Tree;
  // The entry's path on the scanned file system; never stored.
  std::string path;

  // "drwxr-xr-x  1000  1000   4096 2019-01-17 15:04:05 +0100 CET name" for
  // dirs and files, "<Node(type) name>" otherwise.
  std::string String() const;

  // Whether this file node may be taken to hold the same content as `older`
  // (same name, type, mtime, ctime and inode).
  bool SameContent(const Node& older) const;

  // Fills ctime, atime, owner, user name, inode and the type-specific fields
  // from `st`; reads the link target of a symlink at `path`. The second form
  // reads it as `name` below the directory open at `dirfd`, with `path` for
  // messages. Defined with NodeFromFileInfo in node_scan.cc.
  base::Error fill_extra(const std::string& path, const struct stat& st);
  base::Error fill_extra(int dirfd, const std::string& name, const std::string& path, const struct stat& st);

  // Recreates the node at `path` (whose parent directory exists): makes the
  // object its Type calls for, writes a file's blobs (loaded one at a time
  // through `ch`), then sets owner, permission bits (Mode & 0777) and times.
  // The first failing step ends it with the error annotated by the step's
  // word ("Mkdir", "OpenFile", "Load", "Write", "Symlink", "Mknod",
  // "Mkfifo", "Lchown", "Utimesnano", "Chmod", "Chown", "Chtimes"); what was
  // made so far stays. A symbolic link at the path is never followed: a
  // file is opened with O_NOFOLLOW (an existing regular file is truncated),
  // and metadata is set through the open file or without following links.
  // Sockets are not made: the "Chmod" step reports the missing entry.
  base::Error CreateAt(ContentHandler& ch, const std::string& path) const;
  // The same for the entry Name of the directory open at `dirfd`, with
  // `path` for messages. Every call goes through base::FS().
  base::Error CreateAt(ContentHandler& ch, int dirfd, const std::string& path) const;

  // The steps of CreateAt one at a time, for a restore that runs them as
  // stages of its own, with CreateAt's step words; the entry is Name below
  // `dirfd`, `path` names it in messages. MakeAt makes the entry: a file is
  // opened for writing into *file (which FinishAt closes), a directory is
  // made with its permission bits, owner and times, a link with its owner,
  // a device or pipe with bits 0600; a socket gives CreateAt's "Chmod"
  // failure. A file's content is written in between (WriteFileContent).
  // FinishAt sets owner, permission bits and times, through *file for a
  // file (then closes it: "Write" for a late write error), nothing for a
  // symbolic link. REQUIRES: for a file, *file is the one MakeAt opened.
  base::Error MakeAt(int dirfd, const std::string& path, base::File* file) const;
  base::Error FinishAt(int dirfd, const std::string& path, base::File* file) const;

  // A directory node in two steps, for a restore that fills the directory
  // before its metadata is set (so that restoring its entries changes
  // neither its times nor needs its permission bits to allow writing):
  // MakeDirAt makes Name below `dirfd` with permission bits 0700
  // ("Mkdir"); SetDirMetadataAt later sets owner, permission bits and times
  // through `fd`, the directory opened since, with the steps and words of
  // CreateAt ("Lchown", "Utimesnano", "Chmod", "Chown", "Chtimes"). `path`
  // names the directory in messages.
  base::Error MakeDirAt(int dirfd, const std::string& path) const;
  base::Error SetDirMetadataAt(int fd, const std::string& path) const;

  void MarshalJSON(base::JsonWriter* w) const;
  // Reads one node object into this (fresh) node; false on error (the reader
  // holds it). Missing keys leave their fields as they are, unknown keys are
  // skipped, values of the wrong JSON type are refused.
  bool UnmarshalJSON(base::JsonReader* r);
};

using NodePtr = std::unique_ptr<Node>;

// A node with every field empty or zero.
NodePtr GetNode();

// The node for the entry at `path` with lstat metadata `st`. The node is
// returned also when *err is set (an unreadable link target).
NodePtr NodeFromFileInfo(const std::string& path, const struct stat& st, base::Error* err);
// The same for the entry `name` of the directory open at `dirfd`, whose path
// is `path` (the node's path and name come from `path`).
NodePtr NodeFromFileInfoAt(int dirfd, const std::string& name, const std::string& path, const struct stat& st,
                           base::Error* err);

class Tree {
 public:
  std::vector<NodePtr> Nodes;

  // Inserts in name order; ErrNodeAlreadyInTree (tree unchanged) for a
  // present name. Into a decoded tree whose stored order is not sorted, the
  // node is appended instead.
  base::Error Insert(NodePtr node);

  // The node of that name (the first in stored order, should the name
  // repeat), or ErrNodeNotFound. Binary search where the nodes are sorted,
  // else a scan.
  base::Result<Node*> Find(std::string_view name) const;

  // Unchanged files (SameContent) take over the older node's Content.
  base::Error PopulateFrom(const Tree& older);

  // Node texts joined with "\n".
  std::string String() const;

  // The compact JSON array of the nodes ("[]" for an empty tree).
  std::string MarshalJSON() const;

  // Replaces the nodes by those of `json` (null: none), in stored order,
  // and notes whether that order is sorted. Refuses, leaving the tree
  // empty: malformed JSON, wrong value types, names that are "." or ".." or
  // hold "/" or NUL, and link targets holding NUL, which no file system
  // holds and which could lead outside a directory; and a tree of more than
  // kMaxTreeNodes nodes, before any node is decoded. Empty, repeated and
  // unsorted names are accepted: their consumers deal with them (the
  // restorer refuses such entries one by one, fsck reports an empty name).
  base::Error UnmarshalJSON(std::string_view json);

  // Whether the nodes are in strictly ascending name order, as the scan
  // builds them; lookups rely on it for binary search.
  bool sorted() const { return sorted_; }

 private:
  // For a sorted tree, the first position whose name is not less than
  // `name`; else the position of the first node of that name, or the end.
  // With the node there when its name equals `name` (else nullptr).
  std::pair<size_t, Node*> find(std::string_view name) const;

  bool sorted_ = true;
};

// Writes the chunks `content` hands out into `file`, each at its offset (a
// restore's content step, between Node::MakeAt and Node::FinishAt). A chunk
// that cannot be loaded ends it ("Load"), as does a failed write ("Write");
// the bytes written so far stay.
base::Error WriteFileContent(ContentReader& content, base::File& file);

// The tree stored under plaintext ID `id` (an empty tree for an absent ID,
// without touching the repository).
base::Result<TreePtr> LoadTree(ContentHandler& ch, const backend::ID& id);

}  // namespace kolvar
