#include "kolvar/repository_format.h"

#include "backend/layout.h"
#include "base/strings.h"
#include "kolvar/key.h"
#include "kolvar/lock.h"
#include "kolvar/pools.h"

namespace kolvar {

base::Result<RepositoryFormat> RepositoryFormat::FromVersionFile(std::string_view text) {
  base::Result<int64_t> ver = backend::ParseDecimal(base::TrimSpace(text));
  if (!ver.ok()) return base::Errorf("unable to convert version to integer: %s\n", ver.error().text().c_str());
  // Only format 1 is read; any other number, also one that may name a later
  // format, is refused rather than misread.
  if (*ver != kVersion1) return base::Errorf("wrong version %lld", static_cast<long long>(*ver));
  return RepositoryFormat(static_cast<uint32_t>(*ver));
}

base::Result<RepositoryFormat> RepositoryFormat::Of(const backend::Server& be) {
  return FromVersionFile(be.VersionFile());
}

uint64_t MaxObjectSize(backend::Type t) {
  if (t == backend::kData) return kChunkBufSize;
  if (t == backend::kKey) return kMaxKeyFileSize;
  if (t == backend::kLock) return kMaxLockObjectSize;
  if (t == backend::kMap || t == backend::kTree) return kMaxMapObjectSize;
  return kMaxSnapshotObjectSize;
}

}  // namespace kolvar
