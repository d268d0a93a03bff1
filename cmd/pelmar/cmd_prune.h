// Shared by "prune" and "forget --prune": running prune under a lock the
// command holds, and printing its report.
#pragma once

#include "backend/interface.h"
#include "base/error.h"
#include "kolvar/key.h"
#include "kolvar/lock.h"

namespace pelmar {

// Runs prune; `lock` (null when the run holds none, as a dry run on a
// read-only mount) is checked before anything is removed. Prints the
// report to standard output.
base::Error runPrune(backend::Server& be, const kolvar::Key& key, kolvar::Lock* lock, bool dry_run);

}  // namespace pelmar
