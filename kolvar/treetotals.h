// What a tree holds in all: its file nodes and the plaintext bytes of their
// content, for the summaries of the commands (backup --json).
//
// Thread safety: reads the tree and the blob list only; the blob list may be
// shared.
#pragma once

#include <cstdint>

#include "kolvar/bloblist.h"
#include "kolvar/tree.h"

namespace kolvar {

struct TreeTotals {
  int64_t files = 0;
  // Each chunk counted wherever a file uses it, as restoring would write it.
  uint64_t content_bytes = 0;
};

// The totals of the tree the archiver saved, held in memory (each directory
// node's Tree; Archiver::Snapshot leaves every file's Content set), with the
// chunk sizes `bl` records; chunks it does not know count nothing. The walk
// keeps its own stack: trees may be deeper than any thread's stack allows.
TreeTotals SavedTreeTotals(const Tree& top, const BlobList& bl);

}  // namespace kolvar
