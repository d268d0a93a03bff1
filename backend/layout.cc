/*
 * Builds object paths from the type table and parses signed 64-bit decimals, without touching the
 * disk. An unknown type gets a fallback path, not an error.
 */
#include "backend/layout.h"

#include <cstdint>

#include "base/strings.h"

namespace backend {

std::string TypeDirname(const std::string& repo, Type t, const ID& id) {
  const TypeDir* td = LookupTypeDir(t);
  if (!td) return base::CleanPath(repo);
  std::string dir = base::JoinPath(repo, td->dir);
  // A first byte of 10 gives the subdirectory "0a".
  if (td->fan_out && id.present()) dir = base::JoinPath(dir, base::Sprintf("%02x", id.data()[0]));
  return dir;
}

std::string SetAsidePath(Type t, const ID& id, int n) {
  const TypeDir* td = LookupTypeDir(t);
  std::string path = base::JoinPath(base::JoinPath(kDamagedDir, td ? td->dir : "other"), id.String());
  if (n > 0) path += "." + std::to_string(n);
  return path;
}

base::Result<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Errorf("invalid decimal number %s", base::Quote(s).c_str());
  // The magnitude of INT64_MIN is one more than INT64_MAX, so it is gathered unsigned.
  const uint64_t limit = neg ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Errorf("invalid decimal number %s", base::Quote(s).c_str());
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against limit without overflowing: for a positive number,
    // 922337203685477580 may be followed by 7 but not by 8.
    if (v > (limit - d) / 10) return base::Errorf("decimal number %s out of range", base::Quote(s).c_str());
    v = v * 10 + d;
  }
  // Negating while still unsigned avoids signed overflow for INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace backend
