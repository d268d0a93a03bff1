// The "list" command: the IDs of all objects of one type, in the backend's
// listing order; for data and trees each with the ID of its decrypted
// content.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "backend/generic.h"
#include "backend/id.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/table.h"
#include "kolvar/contenthandler.h"

namespace pelmar {

namespace {

struct ListKind {
  std::string_view word;
  backend::Type type;
  bool decrypt;  // walked with the key; the content's hash is printed too
};

constexpr ListKind kKinds[] = {
    {"data", backend::kData, true}, {"trees", backend::kTree, true}, {"snapshots", backend::kSnapshot, false},
    {"maps", backend::kMap, false}, {"keys", backend::kKey, false},  {"locks", backend::kLock, false},
};

}  // namespace

base::Error commandList(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 1) return base::Error::New("usage: list [data|trees|snapshots|keys|locks]");

  const ListKind* kind = nullptr;
  for (const ListKind& k : kKinds) {
    if (k.word == args[0]) kind = &k;
  }
  if (!kind) return base::Error::New("invalid type");

  // An object that cannot be fetched or decrypted is named on standard error
  // instead of being listed: a hash of no content beside its ID would read
  // as a sound, empty object.
  auto print = [&](const backend::ID& id, const std::string* content, const base::Error& err) {
    if (err || !content) {
      std::fflush(stdout);
      std::fprintf(stderr, "error loading %s %s: %s\n", std::string(kind->type).c_str(), id.String().c_str(),
                   err.text().c_str());
      return;
    }
    if (kind->decrypt) {
      std::printf("%s %s\n", id.String().c_str(), backend::Hash(*content).String().c_str());
    } else {
      std::printf("%s\n", id.String().c_str());
    }
  };

  const uint64_t max_size = kolvar::MaxObjectSize(kind->type);
  if (kind->decrypt) {
    TRY(key.Each(be, kind->type, max_size, print));
  } else {
    TRY(backend::Each(be, kind->type, max_size, print));
  }
  return FlushOutput(stdout);
}

}  // namespace pelmar
