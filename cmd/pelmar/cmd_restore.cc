// The "restore" command: writes a snapshot back into a directory.
#include <cstdio>

#include "backend/generic.h"
#include "cmd/pelmar/commands.h"
#include "kolvar/restorer.h"

namespace pelmar {

base::Error commandRestore(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Error::New("usage: restore ID dir");

  auto id = backend::FindSnapshot(be, args[0]);
  if (!id.ok()) errx(1, "invalid id %s: %s", base::Quote(args[0]).c_str(), id.error().text().c_str());
  const std::string& target = args[1];

  auto res = kolvar::NewRestorer(be, key, *id);
  if (!res.ok()) {
    fprintf(stderr, "creating restorer failed: %s\n", res.error().text().c_str());
    fflush(stderr);
    _exit(2);
  }
  kolvar::Restorer& r = **res;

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

  printf("restoring %s to %s\n", r.Snapshot()->String().c_str(), target.c_str());
  fflush(stdout);
  TRY(r.RestoreTo(target));
  if (passed_over > 0) {
    return base::Errorf("%zu %s not restored", passed_over, passed_over == 1 ? "entry was" : "entries were");
  }
  return base::Error();
}

}  // namespace pelmar
