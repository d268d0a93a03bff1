// The --json output of the commands: one JSON document on standard output,
// written with base::JsonWriter (compact, then one newline), keys in
// snake_case, times in RFC 3339, IDs as 64 hex digits, an absent ID as
// null. The documents are described in doc/json_output.md; scripts rely on
// them, so keys are only ever added, never renamed or dropped.
//
// Thread safety: plain functions over the caller's writer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "backend/id.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/table.h"

namespace pelmar {

// "key": hex ID, or null for the absent ID.
inline void JSONID(base::JsonWriter& w, std::string_view key, const backend::ID& id) {
  w.Key(key);
  if (id.present()) {
    w.String(id.String());
  } else {
    w.Null();
  }
}

inline void JSONTime(base::JsonWriter& w, std::string_view key, const base::Time& t) {
  w.Key(key);
  w.String(base::FormatRFC3339(t));
}

// "key": the decimal text as a number, or null when it is none (an owner
// a record does not name).
inline void JSONDecimal(base::JsonWriter& w, std::string_view key, const std::string& text) {
  w.Key(key);
  uint64_t v = 0;
  bool ok = !text.empty() && text.size() <= 19;
  for (char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (ok) {
    w.Uint(v);
  } else {
    w.Null();
  }
}

// Writes the document and a newline to `f` and flushes it; a write that did
// not reach the file is an error.
inline base::Error PrintJSON(std::FILE* f, std::string_view json) {
  std::fwrite(json.data(), 1, json.size(), f);
  std::fputc('\n', f);
  return FlushOutput(f);
}

}  // namespace pelmar
