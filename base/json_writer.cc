// The JSON writer and the display form of json.h.
#include "base/json.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Bytes the writer cannot copy blindly: control characters, '"', '\\', the
// HTML-sensitive '<', '>', '&', and everything above ASCII (validated).
constexpr std::array<bool, 256> MakeWriteSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}
constexpr std::array<bool, 256> kWriteSpecial = MakeWriteSpecial();

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  // Captures by reference, so it sees the current run and p. It has to run before p moves past a
  // special byte, or that byte would be copied unescaped.
  auto flush = [&] { out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (!kWriteSpecial[c]) {
      ++p;
      continue;
    }
    flush();
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
          out->append(esc, sizeof esc);
        }
      }
      ++p;
    } else {
      const size_t n = Utf8SequenceLength(p, end);
      // Skips a single byte, so that a good character right after a broken sequence is still kept.
      if (n == 0) {
        out->append(kReplacement, 3);
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out->append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out->append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
    run = p;
  }
  flush();
  out->push_back('"');
}

// One flag is enough at any nesting depth: opening a container clears it, and closing one sets it,
// because the finished container is itself a value of its parent. BeginArray, Int(1), Int(2),
// EndArray gives [1,2]. Balancing the calls is up to the caller.
void JsonWriter::Separate() {
  if (need_comma_) out_.push_back(',');
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

// Clears the flag after the colon so that the value gets no comma; writing the value sets it again
// for the next key.
void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(&out_, key);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(&out_, s);
  need_comma_ = true;
}

void JsonWriter::Int(int64_t v) {
  Separate();
  // The longest int64_t text, -9223372036854775808, has 20 characters, so the conversion always
  // fits. to_chars writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

// `json` has to be one complete value, as it is neither checked nor escaped, and a comma will
// precede whatever follows.
void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
}

// ---- display form ------------------------------------------------------------

std::string IndentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // An opening bracket was written; the line break and indentation wait for
  // the next token so that empty containers stay "[]" and "{}".
  bool pending_open = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (const char c : compact) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Skipped before pending_open is looked at, so "[ ]" also becomes "[]".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (pending_open) {
      pending_open = false;
      // The depth was not raised for this container yet, so there is nothing to lower.
      if (c == ']' || c == '}') {
        out.push_back(c);
        continue;
      }
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        pending_open = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        // Without the guard an unmatched closer would make depth negative, and the cast in newline
        // would turn it into a huge count.
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace base
