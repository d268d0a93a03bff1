// JSON in the one form every stored record uses.
//
// JsonWriter produces compact JSON (no blanks, no line breaks). Inside
// strings it writes '"' and '\\' with a backslash, \n \r \t in their short
// forms, other control characters as \u00XX (lower-case hex: \u0008 for
// backspace, \u000c for form feed), '<', '>', '&' as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 \u2029, and replaces every byte that is not
// part of valid UTF-8 (overlong forms and encoded surrogates included) by
// U+FFFD. DEL and all other valid UTF-8 are copied. Because stored JSON is
// hashed to name objects, these bytes are part of the repository format:
// never change them. Integers are written in decimal.
//
// JsonReader is a strict pull parser over one JSON text (RFC 8259: no
// trailing commas, no leading zeros, no raw control characters or invalid
// UTF-8 inside strings). It never throws, bounds nesting depth (kMaxDepth),
// and reports the first error with its byte offset. After the first error
// every call returns false (Peek returns kError). Unknown object keys are the
// caller's to Skip(). A typical read:
//
//   JsonReader r(text);
//   if (r.BeginArray()) {
//     while (r.NextElement()) {
//       r.BeginObject();
//       while (r.NextKey(&key)) {
//         if (key == "id") r.ReadString(&id); else r.Skip();
//       }
//     }
//   }
//   return r.Finish();
//
// IndentJSON re-lays compact JSON for display: each nested element on its own
// line, two spaces per level, "key": value, empty containers as [] and {}.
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
  // container or of the input, kError after an error; a character that
  // cannot start a value is an error).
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
  // ReadString overwrites *s with the decoded text (reusing its capacity);
  // escapes are decoded, surrogate pairs joined, and a lone surrogate escape
  // becomes U+FFFD.
  bool ReadString(std::string* s);
  // Integers only: fractions, exponents and values out of range are refused.
  bool ReadInt64(int64_t* v);
  bool ReadUint64(uint64_t* v);  // refuses negatives too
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

  // Ends reading: the first error, or a failure when anything but white space
  // follows the top-level value (or the value is unfinished).
  Error Finish();

  bool failed() const { return failed_; }
  // The first error, "<message> at offset N"; success when none.
  Error error() const;

  // Nesting deeper than this many containers is refused.
  static constexpr int kMaxDepth = 1000;

 private:
  void SkipSpace();
  bool Unexpected(const char* expected);
  bool ScanString(std::string* out);
  bool ScanStringSlow(const char* start, const char* p, std::string* out);
  bool ScanNumber(size_t* end, bool* integer);
  bool ReadMagnitude(uint64_t* magnitude, bool* negative, size_t* end);
  bool ScanLiteral(std::string_view word);
  bool Open(char c, const char* expected);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  // A container was just opened: the next NextKey/NextElement looks for its
  // first member rather than for a separating comma.
  bool opened_ = false;
  bool failed_ = false;
  std::string error_;
  size_t error_offset_ = 0;
};

// The display form of a compact JSON text.
std::string IndentJSON(std::string_view compact);

}  // namespace base
