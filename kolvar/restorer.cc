#include "kolvar/restorer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "base/fileutil.h"
#include "base/strings.h"

namespace kolvar {

base::Result<std::unique_ptr<Restorer>> NewRestorer(backend::Server& be, const Key& key,
                                                    const backend::ID& snapshot_id) {
  std::unique_ptr<Restorer> r(new Restorer(be, key));
  auto sn = r->ch_.LoadSnapshot(snapshot_id);
  if (!sn.ok()) return base::Annotate(sn.error(), "load snapshot for restorer");
  r->sn_ = std::move(sn).value();
  r->Error = [](const std::string&, const Node*, const base::Error&) { return base::Error(); };
  r->Filter = [](const std::string&, const Node&) { return true; };
  return r;
}

base::Error Restorer::RestoreTo(const std::string& dir) {
  TRY(base::MakeDirs(dir, 0700));
  return to(dir, sn_->Content);
}

base::Error Restorer::to(const std::string& dir, const backend::ID& tree_id) {
  Tree tree;
  if (base::Error err = ch_.LoadJSON(backend::kTree, tree_id, &tree)) {
    return Error(dir, nullptr, base::Annotate(err, "LoadJSON"));
  }

  std::set<std::string, std::less<>> seen;
  for (const NodePtr& node : tree.Nodes) {
    std::string dest = base::JoinPath(dir, node->Name);

    // Refuse names that would leave `dir` and repeated names before anything
    // is created for them; the filter is not consulted for such nodes.
    base::Error refused;
    if (const char* why = NodeNameProblem(node->Name)) {
      refused = base::Errorf("invalid node name %s: %s", base::Quote(node->Name).c_str(), why);
      dest = dir + "/" + node->Name;  // report the name as stored
    } else if (!seen.insert(node->Name).second) {
      refused = base::Errorf("node %s already restored in %s", base::Quote(node->Name).c_str(), dir.c_str());
    }
    if (refused) {
      TRY(Error(dest, node.get(), base::Annotate(refused, "create node")));
      continue;
    }

    if (!Filter(dest, *node)) continue;

    if (base::Error err = node->CreateAt(ch_, dest)) {
      TRY(Error(dest, node.get(), base::Annotate(err, "create node")));
    }

    if (node->Type != "dir") continue;
    if (node->Subtree.absent()) {
      return base::Errorf("Dir without subtree in tree %s", tree_id.String().c_str());
    }
    // Descend only into a real directory: when creating it failed and the
    // failure was passed over, whatever stands at the path now (a symbolic
    // link planted there, say) must not redirect the restore elsewhere.
    struct stat st;
    base::Error err;
    if (lstat(dest.c_str(), &st) != 0) {
      err = base::PosixError("lstat", dest, errno);
    } else if (!S_ISDIR(st.st_mode)) {
      err = base::Errorf("%s is not a directory", dest.c_str());
    } else {
      err = to(dest, node->Subtree);
    }
    if (err) {
      TRY(Error(dest, node.get(), base::Annotate(err, "restore subtree")));
    }
  }
  return base::Error();
}

}  // namespace kolvar
