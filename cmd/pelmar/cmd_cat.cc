// The "cat" command: prints one object of the repository, a data blob as its
// raw bytes and every record as indented JSON.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "backend/id.h"
#include "base/json.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/table.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace pelmar {

namespace {

// Bound on what a stored tree read directly may expand to, against
// decompression bombs: 1 GiB, or 64 times its compressed size.
size_t uncompressLimit(size_t compressed) {
  constexpr size_t kMin = size_t{1} << 30;
  return compressed > kMin / 64 ? compressed * 64 : kMin;
}

// Writes the bytes as they are; a short write leaves the stream's error
// flag, which the flush reports.
base::Error writeOut(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return FlushOutput(stdout);
}

// A record re-encoded and laid out for reading, then a newline.
template <typename T>
base::Error printJSON(const T& record) {
  return writeOut(base::IndentJSON(record.MarshalJSON()) + "\n");
}

// The plaintext of a data blob: through the blob lists, or else as the
// object stored under `id` itself.
base::Result<std::string> loadBlob(backend::Server& be, const kolvar::Key& key, kolvar::ContentHandler& ch,
                                   const backend::ID& id) {
  base::Result<std::string> data = ch.Load(backend::kData, id);
  if (data.ok()) return data;
  ASSIGN_OR_RETURN(std::string sealed, be.Get(backend::kData, id, kolvar::MaxObjectSize(backend::kData)));
  return key.Decrypt(sealed);
}

// A tree: through the blob lists by its plaintext ID, or else as the object
// stored under `id` itself.
base::Error loadTree(backend::Server& be, const kolvar::Key& key, kolvar::ContentHandler& ch,
                     const backend::ID& id, kolvar::Tree* tree) {
  if (ch.LoadJSON(backend::kTree, id, tree).ok()) return base::Error();
  ASSIGN_OR_RETURN(std::string sealed, be.Get(backend::kTree, id, kolvar::MaxObjectSize(backend::kTree)));
  ASSIGN_OR_RETURN(std::string compressed, key.Decrypt(sealed));
  ASSIGN_OR_RETURN(std::string json, backend::Uncompress(compressed, uncompressLimit(compressed.size())));
  return tree->UnmarshalJSON(json);
}

}  // namespace

base::Error commandCat(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Error::New("usage: cat [blob|tree|snapshot|key|lock] ID");
  const std::string& tpe = args[0];

  backend::ID id;
  if (base::Result<backend::ID> parsed = backend::ParseID(args[1]); parsed.ok()) {
    id = *parsed;
  } else if (tpe == "snapshot") {
    // Snapshots alone may be named by a prefix of their ID.
    ASSIGN_OR_RETURN(id, backend::Find(be, backend::kSnapshot, args[1]));
  } else {
    return parsed.error();
  }

  std::unique_ptr<kolvar::ContentHandler> ch = kolvar::NewContentHandler(be, key);
  TRY(ch->LoadAllMaps());

  if (tpe == "blob") {
    ASSIGN_OR_RETURN(std::string data, loadBlob(be, key, *ch, id));
    return writeOut(data);
  }
  if (tpe == "tree") {
    kolvar::Tree tree;
    TRY(loadTree(be, key, *ch, id, &tree));
    return printJSON(tree);
  }
  if (tpe == "snapshot") {
    kolvar::Snapshot sn;
    TRY(ch->LoadJSONRaw(backend::kSnapshot, id, &sn));
    return printJSON(sn);
  }
  if (tpe == "key") {
    // Key files are stored as plain JSON.
    ASSIGN_OR_RETURN(std::string stored, be.Get(backend::kKey, id, kolvar::kMaxKeyFileSize));
    kolvar::Key k;
    TRY(k.UnmarshalJSON(stored));
    return printJSON(k);
  }
  if (tpe == "map") {
    kolvar::BlobList bl;
    TRY(ch->LoadJSONRaw(backend::kMap, id, &bl));
    return printJSON(bl);
  }
  if (tpe == "lock") return base::Error::New("not yet implemented");
  return base::Error::New("invalid type");
}

}  // namespace pelmar
