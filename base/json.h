// JSON in the one form every stored record uses.
//
// JsonWriter produces compact JSON (no blanks, no line breaks). Inside
// strings it escapes '"', '\\', control characters, '<', '>', '&', U+2028 and
// U+2029 as \uXXXX (control characters with their short forms \n \r \t where
// they have one, \b and \f as \u0008 and \u000c), and replaces every byte
// that is not part of valid UTF-8 by U+FFFD. Because stored JSON is hashed to
// name objects, these bytes are part of the repository format: never change
// them.
//
// JsonReader is a pull parser over one JSON text. It never throws, bounds
// nesting depth, and reports the first error with its byte offset. Unknown
// object keys are the caller's to Skip().
//
// IndentJSON re-lays compact JSON for display: each nested element on its own
// line, two spaces per level.
//
// Thread safety: instances are not shared; distinct instances are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // An object key; the next call writes its value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON text (written unchanged).
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

// Appends s as a JSON string (quotes included) under the writer's escaping rules.
void AppendJsonString(std::string* out, std::string_view s);

class JsonReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kError };

  explicit JsonReader(std::string_view text);

  // Kind of the next value without consuming it (kEnd at the end of a
  // container or of the input, kError after an error).
  Kind Peek();

  // Containers. BeginObject consumes '{'; NextKey then yields each key in
  // turn and returns false at the closing '}' (consumed) or on error.
  bool BeginObject();
  bool NextKey(std::string* key);
  // BeginArray consumes '['; NextElement returns true while another element
  // follows and false at the closing ']' (consumed) or on error.
  bool BeginArray();
  bool NextElement();

  // Scalars. Each consumes one value of its kind; anything else is an error.
  bool ReadString(std::string* s);
  bool ReadInt64(int64_t* v);
  bool ReadUint64(uint64_t* v);  // refuses negatives, fractions, overflow
  bool ReadBool(bool* v);
  bool ReadNull();
  // Consumes null if it is next and returns true; otherwise consumes nothing.
  bool TryNull();

  // Consumes one value of any kind.
  bool Skip();

  // True when only white space remains (call after the top-level value).
  bool AtEnd();

  // Marks the reader failed with `message` (the first error wins).
  void Fail(std::string message);

  bool failed() const { return !error_.empty(); }
  // The first error, "<message> at offset N"; success when none.
  Error error() const;

 private:
  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
  // Whether the next element in the innermost container needs a comma.
  // Tracked per depth as a bit stack.
  uint64_t first_bits_[8] = {};
  // (private helpers in json.cc)
  friend struct JsonReaderAccess;
};

// The display form of a compact JSON text.
std::string IndentJSON(std::string_view compact);

}  // namespace base
