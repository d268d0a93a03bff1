/*
 * Opens the snapshot view a restorer works on and runs each restore as a RestoreRun of its own, so
 * that a Restorer carries nothing from one call to the next but the view and its two callbacks.
 */
#include "kolvar/restorer.h"

#include "kolvar/restore_run.h"

namespace kolvar {

const base::Error ErrNodeRefused = base::Error::New("node refused");

base::Result<std::unique_ptr<Restorer>> NewRestorer(backend::Server& be, const Key& key,
                                                    const backend::ID& snapshot_id) {
  base::Result<std::shared_ptr<SnapshotView>> view = SnapshotView::Open(be, key, snapshot_id);
  if (!view.ok()) return base::Annotate(view.error(), "load snapshot for restorer");
  return NewRestorer(std::move(view).value());
}

std::unique_ptr<Restorer> NewRestorer(std::shared_ptr<SnapshotView> view) {
  std::unique_ptr<Restorer> r(new Restorer(std::move(view)));
  r->Error = [](const std::string&, const Node*, const base::Error&) { return base::Error(); };
  r->Filter = [](const std::string&, const Node&) { return true; };
  return r;
}

base::Error Restorer::RestoreTo(const std::string& dir) {
  // The run holds Error and Filter by reference, so neither may be reassigned before Run returns.
  RestoreRun run(view_->content(), Error, Filter);
  return run.Run(dir, view_->snapshot()->Content);
}

}  // namespace kolvar
