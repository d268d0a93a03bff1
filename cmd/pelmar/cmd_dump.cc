// The "dump" command: writes the content of one file of a snapshot to
// standard output, as it was backed up, for `pelmar dump latest etc/fstab`.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "cmd/pelmar/table.h"
#include "kolvar/contentreader.h"
#include "kolvar/snapshotview.h"

namespace pelmar {

base::Error commandDump(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Error::New("usage: dump ID PATH");
  base::Result<backend::ID> id = FindSnapshotArg(be, key, args[0]);
  if (!id.ok())
    return base::Errorf("invalid id %s: %s", base::Quote(args[0]).c_str(), id.error().text().c_str());

  ASSIGN_OR_RETURN(std::shared_ptr<kolvar::SnapshotView> view, kolvar::SnapshotView::Open(be, key, *id));
  ASSIGN_OR_RETURN(kolvar::SnapshotView::Entry entry, view->Lookup(args[1]));
  const std::string shown = base::Quote(args[1]);
  if (entry.top()) return base::Errorf("%s names no entry", shown.c_str());
  const kolvar::Node& node = *entry.node;
  if (node.Type == "dir") return base::Errorf("%s is a directory, not a file", shown.c_str());
  if (node.Type != "file") return base::Errorf("%s is a %s, not a file", shown.c_str(), node.Type.c_str());
  if (!node.Content) return base::Errorf("%s has no content in the snapshot", shown.c_str());

  // Written in order while the next chunks are loaded and checked.
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::ContentReader> reader,
                   view->OpenFile(entry, kolvar::SnapshotView::kStream));
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<kolvar::ContentReader::Chunk> chunk, reader->Next());
    if (!chunk) break;
    const std::string& data = *chunk->data;
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) break;
  }
  return FlushOutput(stdout);
}

}  // namespace pelmar
