#include "backend/layout.h"

#include "base/strings.h"

namespace backend {

std::string TypeDirname(const std::string& repo, Type t, const ID& id) {
  const TypeDir* td = LookupTypeDir(t);
  if (!td) return base::CleanPath(repo);
  std::string dir = base::JoinPath(repo, td->dir);
  if (td->fan_out && id.present()) dir = base::JoinPath(dir, base::Sprintf("%02x", id.data()[0]));
  return dir;
}

}  // namespace backend
