// The "restore" command: writes a snapshot back into a directory.
#include <cstdio>
#include <memory>

#include "backend/generic.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/repo_lock.h"
#include "kolvar/restorer.h"

namespace pelmar {

namespace {

// The command's options (defaults as if none were given).
LockOptions restoreLock;

}  // namespace

void declareRestoreOptions(OptionParser& p) { declareLockOptions(p, &restoreLock, LockUse::kRead); }

base::Error commandRestore(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Error::New("usage: restore ID dir");
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kRead, restoreLock));

  // errx and _exit skip destructors: the lock goes first.
  auto id = backend::FindSnapshot(be, args[0]);
  if (!id.ok()) {
    lock.reset();
    errx(1, "invalid id %s: %s", base::Quote(args[0]).c_str(), id.error().text().c_str());
  }
  const std::string& target = args[1];

  auto res = kolvar::NewRestorer(be, key, *id);
  if (!res.ok()) {
    lock.reset();
    fprintf(stderr, "creating restorer failed: %s\n", res.error().text().c_str());
    fflush(stderr);
    _exit(2);
  }
  kolvar::Restorer& r = **res;

  // Every failure is reported and ends the restore, except for sockets:
  // they cannot be recreated at all, and one socket in a snapshot must not
  // cost every entry restored after it.
  r.Error = [](const std::string& path, const kolvar::Node* node, const base::Error& err) {
    fprintf(stderr, "error for %s: %s\n", path.c_str(), err.text().c_str());
    if (node && node->Type == "socket") return base::Error();
    return err;
  };

  printf("restoring %s to %s\n", r.Snapshot()->String().c_str(), target.c_str());
  fflush(stdout);
  return r.RestoreTo(target);
}

}  // namespace pelmar
