// Setting damaged objects aside: the engine's half of mending a repository.
//
// A data object with a byte changed in place keeps its size, so a backup,
// which checks known objects by their size alone (a full read of the
// repository on every run would cost too much), goes on naming it. Once a
// check that reads the objects has found one damaged, SetAsideDamaged
// moves it out of the object directories (Server::SetAside): from then on
// it is missing as far as every backup can tell, and the next backup that
// meets its blob stores the blob again, under a new name, instead of
// referring to the damage once more. The bytes are kept, not removed (see
// doc/repository_format.md), so that setting aside an object by mistake
// loses nothing: it can be moved back by hand.
//
// Snapshots whose maps name a set-aside object are incomplete until they
// are mended from a copy stored again; a backup of the same data heals the
// snapshots it makes, not those before it.
//
// Thread safety: the function may be called from any thread; the backend
// must accept its calls (every Server does).
#pragma once

#include <utility>
#include <vector>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"

namespace kolvar {

// An object SetAsideDamaged could not set aside, with the reason.
struct SetAsideFailure {
  backend::ID id;
  base::Error err;
};

// Sets aside every object of type t named in `damaged` (storage IDs, as a
// check found them), one after the other, and then makes what it moved
// durable (Server::Sync). An object that is no longer there counts as set
// aside;
// one that cannot be set aside is reported and the others are still set
// aside. Returns the objects that could not be set aside (none when all
// were), or the error of the Sync. REQUIRES: the caller holds the
// repository's exclusive lock, so that no backup checks an object while it
// is moved.
base::Result<std::vector<SetAsideFailure>> SetAsideDamaged(backend::Server& be, backend::Type t,
                                                           const backend::IDs& damaged);

}  // namespace kolvar
