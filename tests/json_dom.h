// A small JSON reader for tests: parses one document (RFC 8259) into a tree
// of values, independently of the program's own reader, so that the --json
// outputs are checked by code that did not write them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// Plain data: kind says which of the other fields mean something, and those that don't apply keep
// their defaults. Lookups by key are linear, which also keeps document order and duplicate keys
// visible through keys().
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value, a number's digits as written
  std::vector<Json> items;
  // An object's members in document order: keys[i] names values[i]. (Two
  // lists: a pair holding a Json could not be declared inside Json.)
  std::vector<std::string> member_keys;
  std::vector<Json> member_values;

  bool has(const std::string& key) const {
    for (const std::string& k : member_keys) {
      if (k == key) return true;
    }
    return false;
  }
  // The member `key`; a null value (and a test failure) when there is none.
  const Json& operator[](const std::string& key) const {
    // With duplicate keys the first one wins: for {"a":1,"a":2} the member "a" is 1, while both
    // stay in the lists.
    for (size_t i = 0; i < member_keys.size(); i++) {
      if (member_keys[i] == key) return member_values[i];
    }
    ADD_FAILURE() << "no member " << key;
    // Static, because the caller gets a reference that must outlive this call.
    static const Json none;
    return none;
  }
  // Bounds-checked: an index past the end, or any index on a value that is no array, throws
  // std::out_of_range.
  const Json& operator[](size_t i) const { return items.at(i); }
  const std::vector<std::string>& keys() const { return member_keys; }
  // Whole numbers as written (no fraction or exponent).
  int64_t integer() const {
    // These checks do not stop the test; the conversion below still runs, so "1.5" is reported and
    // yields 1.
    EXPECT_EQ(kNumber, kind);
    EXPECT_EQ(std::string::npos, text.find_first_of(".eE")) << text;
    // Converts the digits rather than `number`, since a double is exact only up to 2^53 and would
    // turn 9007199254740993 into 9007199254740992.
    return std::strtoll(text.c_str(), nullptr, 10);
  }
  bool isNull() const { return kind == kNull; }
};

// Recursive descent over one cursor, i_, which never passes the end of s_. A failing step returns
// false at once through all levels and leaves the cursor where it stopped, which Parse reports as
// the offset.
class JsonParser {
 public:
  // The document in `s`; *ok is false (and the error in *err) when it is no
  // valid JSON or anything but white space follows it.
  static Json Parse(std::string_view s, bool* ok, std::string* err) {
    JsonParser p(s);
    Json v;
    *ok = p.value(&v, 0) && (p.space(), p.i_ == s.size());
    if (!*ok) *err = "invalid JSON at offset " + std::to_string(p.i_);
    return v;
  }

 private:
  explicit JsonParser(std::string_view s) : s_(s) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  // Consumes `w` only on a full match. On a mismatch the cursor stays put, so value() can try one
  // literal after another.
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // Appends one code point as 1 to 4 bytes, e.g. 0x20AC as E2 82 AC.
  static void utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; k++) {
      char c = s_[i_++];
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string* out) {
    if (!lit("\"")) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      // The cast matters where char is signed: without it bytes from 0x80 on, as in UTF-8 text,
      // would be negative and rejected as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (!lit("\\u") || !hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Expects a fresh `v`: null and false rely on its default fields.
  bool value(Json* v, int depth) {
    // Bounds the recursion, so that deeply nested input fails instead of exhausting the stack. The
    // document itself is at depth 0.
    if (depth > 100) return false;
    space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      v->kind = Json::kObject;
      i_++;
      space();
      // The empty object is accepted only here; after a comma the loop insists on a key, so
      // {"a":1,} fails.
      if (lit("}")) return true;
      for (;;) {
        space();
        std::string key;
        if (!string(&key)) return false;
        space();
        if (!lit(":")) return false;
        Json member;
        if (!value(&member, depth + 1)) return false;
        // Both lists grow together, and only after the member has parsed, so their indexes stay
        // matched.
        v->member_keys.push_back(std::move(key));
        v->member_values.push_back(std::move(member));
        space();
        if (lit("}")) return true;
        if (!lit(",")) return false;
      }
    }
    if (c == '[') {
      v->kind = Json::kArray;
      i_++;
      space();
      if (lit("]")) return true;
      for (;;) {
        Json item;
        if (!value(&item, depth + 1)) return false;
        v->items.push_back(std::move(item));
        space();
        if (lit("]")) return true;
        if (!lit(",")) return false;
      }
    }
    if (c == '"') {
      v->kind = Json::kString;
      return string(&v->text);
    }
    if (lit("true")) {
      v->kind = Json::kBool;
      v->boolean = true;
      return true;
    }
    if (lit("false")) {
      v->kind = Json::kBool;
      return true;
    }
    if (lit("null")) return true;
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const size_t start = i_;
    auto digits = [&] {
      size_t n = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++, n++;
      return n;
    };
    if (i_ < s_.size() && s_[i_] == '-') i_++;
    // A leading zero stands alone: of "01" only the 0 is taken, and the caller then fails on the
    // 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      i_++;
    } else if (digits() == 0) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (digits() == 0) return false;
    }
    v->kind = Json::kNumber;
    // The copy supplies the terminating null that strtod needs and a string_view lacks.
    v->text = std::string(s_.substr(start, i_ - start));
    v->number = std::strtod(v->text.c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Parses `s` or fails the test.
inline Json ParseJson(std::string_view s) {
  bool ok = false;
  std::string err;
  Json v = JsonParser::Parse(s, &ok, &err);
  // Not fatal: after a failure the test goes on with whatever was parsed up to the error.
  EXPECT_TRUE(ok) << err << " in:\n" << s;
  return v;
}

}  // namespace testutil
