#include "kolvar/repair.h"

namespace kolvar {

base::Result<std::vector<SetAsideFailure>> SetAsideDamaged(backend::Server& be, backend::Type t,
                                                           const backend::IDs& damaged) {
  std::vector<SetAsideFailure> failed;
  size_t moved = 0;
  for (const backend::ID& id : damaged) {
    base::Error err = be.SetAside(t, id);
    if (!err) {
      moved++;
    } else if (!backend::IsNotFound(err)) {
      // (Gone already: nothing can find it in place any more.)
      failed.push_back(SetAsideFailure{id, err});
    }
  }
  if (moved > 0) TRY(be.Sync());
  return failed;
}

}  // namespace kolvar
