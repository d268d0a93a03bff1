// The "restore" command: writes a snapshot, or the part of it that the
// --include and --exclude patterns select, back into a directory.
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>

#include "backend/generic.h"
#include "base/strings.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/selection.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "kolvar/contenthandler.h"
#include "cmd/pelmar/repo_lock.h"
#include "kolvar/restorer.h"
#include "kolvar/snapshotview.h"
#include "kolvar/walker.h"

namespace pelmar {

namespace {

struct RestoreOptions {
  Selection selection;
};

RestoreOptions& restoreOptions() {
  static RestoreOptions opts;
  return opts;
}

// What the include patterns select in the snapshot: the directories that
// lead to an included entry (paths as ls prints them), which are restored
// although they match no pattern themselves; *matched counts the included
// entries. Only trees are read.
base::Result<std::unordered_set<std::string>> leadingDirs(kolvar::SnapshotView& view, const Selection& sel,
                                                          size_t* matched) {
  std::unordered_set<std::string> leading;
  kolvar::TreeWalker walker;
  // A tree that cannot be read is the restore's to report.
  walker.LoadFailed = [](const std::string&, const backend::ID&, const base::Error&) { return base::Error(); };
  walker.Visit = [&](const kolvar::TreeWalker::Entry& e) -> base::Result<bool> {
    const std::string path = base::JoinPath(e.dir, e.node.Name);
    const bool dir = e.node.Type == "dir";
    if (sel.Excluded(path, dir)) return false;
    // Everything below an included directory is included: no need to look.
    if (sel.Included(path, dir)) {
      ++*matched;
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        leading.insert(path.substr(0, slash));
      }
      return false;
    }
    return dir && e.node.Subtree.present();
  };
  TRY(walker.Walk(view.content(), view.snapshot()->Content, ""));
  return leading;
}

// The command's options (defaults as if none were given).
LockOptions restoreLock;

}  // namespace

void declareRestoreOptions(OptionParser& p) {
  RestoreOptions& o = restoreOptions();
  p.Add(PatternOption("include", "Restore only entries that match PATTERN, with what is below them (repeatable)",
                      &o.selection.include));
  p.Add(PatternOption("exclude", "Leave out entries that match PATTERN (repeatable)", &o.selection.exclude));
  declareLockOptions(p, &restoreLock, LockUse::kRead);
}

base::Error commandRestore(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Error::New("usage: restore ID dir");
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kRead, restoreLock));

  // errx and _exit skip destructors: the lock goes first.
  auto id = FindSnapshotArg(be, key, args[0]);
  if (!id.ok()) {
    lock.reset();
    errx(1, "invalid id %s: %s", base::Quote(args[0]).c_str(), id.error().text().c_str());
  }
  const std::string& target = args[1];

  // The snapshot is opened once, for the include patterns and the restore.
  const Selection& sel = restoreOptions().selection;
  base::Result<std::shared_ptr<kolvar::SnapshotView>> view = kolvar::SnapshotView::Open(be, key, *id);
  if (!view.ok() && sel.include.empty()) {
    lock.reset();
    fprintf(stderr, "creating restorer failed: %s\n",
            base::Annotate(view.error(), "load snapshot for restorer").text().c_str());
    fflush(stderr);
    _exit(2);
  }
  // With --include the snapshot is read for the patterns first, and a
  // failure is the command's.
  if (!view.ok()) return view.error();
  std::unordered_set<std::string> leading;
  if (!sel.include.empty()) {
    size_t matched = 0;
    ASSIGN_OR_RETURN(leading, leadingDirs(**view, sel, &matched));
    if (matched == 0) {
      fprintf(stderr, "no entry of the snapshot matches the --include patterns\n");
      fflush(stderr);
    }
  }

  std::unique_ptr<kolvar::Restorer> restorer = kolvar::NewRestorer(*view);
  kolvar::Restorer& r = *restorer;

  // Every failure is reported and ends the restore, except for sockets,
  // which cannot be recreated at all, and nodes the restorer refuses by
  // their name (a repeated or unsafe one, as a tree written by another
  // program may hold): one such entry in a snapshot must not cost every
  // entry restored after it. A restore that passed any entry
  // over still fails in the end, so that a script does not take it for a
  // complete one.
  size_t passed_over = 0;
  r.Error = [&passed_over](const std::string& path, const kolvar::Node* node, const base::Error& err) {
    fprintf(stderr, "error for %s: %s\n", path.c_str(), err.text().c_str());
    if ((node && node->Type == "socket") || err.Is(kolvar::ErrNodeRefused)) {
      passed_over++;
      return base::Error();
    }
    return err;
  };

  // The patterns see the path inside the snapshot, as ls prints it. A
  // directory leading to an included entry is restored, with its metadata,
  // but only its entries that are included or lead to one.
  if (!sel.empty()) {
    r.Filter = [&sel, &leading, base = base::CleanPath(target)](const std::string& dest, const kolvar::Node& node) {
      const std::string path = RelativeTo(base, dest);
      const bool dir = node.Type == "dir";
      if (sel.Excluded(path, dir)) return false;
      return sel.Included(path, dir) || leading.contains(path);
    };
  }

  printf("restoring %s to %s\n", r.Snapshot()->String().c_str(), target.c_str());
  fflush(stdout);
  TRY(r.RestoreTo(target));
  if (passed_over > 0) {
    return base::Errorf("%zu %s not restored", passed_over, passed_over == 1 ? "entry was" : "entries were");
  }
  return base::Error();
}

}  // namespace pelmar
