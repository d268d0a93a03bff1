/*
 * Formats, quotes and trims text, cleans paths and converts to and from hex. Quote walks its input
 * one UTF-8 sequence at a time and builds its numeric escapes with Sprintf, which rests on
 * VSprintf. JoinPath leaves the real work to CleanPath, and both hex decoders read one table built
 * at compile time. The functions share no mutable state, so they need no particular order of
 * calls.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

namespace base {

// Formats into a stack buffer first, so results of up to 255 bytes take one pass; longer ones are
// formatted again at their exact size. The first pass uses a copy because vsnprintf consumes the
// argument list and `ap` is still needed for the second.
std::string VSprintf(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  // A formatting error yields an empty string, which callers cannot tell from an empty message.
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is the terminator, which lands on the string's own closing null.
  std::vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VSprintf(format, ap);
  va_end(ap);
  return s;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF, so they fall through to 0 like stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms and surrogates. E0 80 AF, for example, decodes to 0x2F, which is below
  // 0x800. Two-byte forms need no check, since a lead of 0xC2 already means at least 0x80.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// The code point of the valid UTF-8 sequence of `len` bytes at `p`.
uint32_t DecodeUtf8(const char* p, size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (len == 1) return u[0];
  // Keeps the payload bits of the lead byte: for len 3 the mask is 0xFF >> 4, or 0x0F.
  uint32_t cp = u[0] & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; k++) cp = (cp << 6) | (u[k] & 0x3F);
  return cp;
}

// Code points above U+007F that are not printable: the C1 controls, spaces
// other than U+0020, the line and paragraph separators, format characters
// (the invisible ones that reorder or join text, among them U+FEFF) and
// private use, after the Unicode general categories Cc, Zs, Zl, Zp, Cf and
// Co; noncharacters are added, other unassigned code points are not.
// Ascending, inclusive ranges.
constexpr std::pair<uint32_t, uint32_t> kNotPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool Printable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  // U+FFFE, U+FFFF and their like at the end of every plane.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  // Finds the first range starting after cp, so only the range before it can contain cp. U+00AD
  // and U+00E9 both land behind {0x00AD, 0x00AD}: the first lies within it, the second is past its
  // end and so printable.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                             [](uint32_t c, const std::pair<uint32_t, uint32_t>& r) { return c < r.first; });
  return it == std::begin(kNotPrintable) || cp > (it - 1)->second;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // `continue` goes on with the for loop; bytes without a short escape break out to the checks
    // below.
    switch (c) {
      case '"': out += "\\\""; i++; continue;
      case '\\': out += "\\\\"; i++; continue;
      case '\n': out += "\\n"; i++; continue;
      case '\t': out += "\\t"; i++; continue;
      case '\r': out += "\\r"; i++; continue;
      case '\a': out += "\\a"; i++; continue;
      case '\b': out += "\\b"; i++; continue;
      case '\f': out += "\\f"; i++; continue;
      case '\v': out += "\\v"; i++; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += Sprintf("\\x%02x", c);
      i++;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i);
    // Only the offending byte is escaped and decoding resumes at the next: C3 41 gives \xc3
    // followed by A.
    if (len == 0) {
      out += Sprintf("\\x%02x", c);
      i++;
      continue;
    }
    if (uint32_t cp = DecodeUtf8(s.data() + i, len); !Printable(cp)) {
      out += cp <= 0xFFFF ? Sprintf("\\u%04x", cp) : Sprintf("\\U%08x", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Uses `parts` as a stack of views into `path`, which ".." pops. "/a/./b/../c/" pushes a and b,
// drops b, pushes c and gives "/a/c". The file system is not consulted, so symbolic links play no
// part.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A relative path keeps leading ".." elements, as there is nothing to resolve them against:
      // "../../a" stays as it is. At the root they are dropped, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // Reached by relative paths that cancel out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

// Cleaning happens after joining, so ".." in `b` can remove elements of `a`: "a" and "../b" give
// "b". A leading slash in `b` does not replace `a`: "a" and "/b" give "a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

// The path is not cleaned first, so "a/.." gives "..".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The result points into the caller's storage and is valid only as long as that is.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    // A plain char may be signed, and a negative value would index outside kDigits.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

namespace {

// 0..15 for hex digits, 0xff for every other byte. A table keeps decoding of
// random digits free of mispredicted branches.
struct HexTable {
  uint8_t v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = 0xff;
    for (int i = 0; i < 10; i++) v['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; i++) {
      v['a' + i] = static_cast<uint8_t>(10 + i);
      v['A' + i] = static_cast<uint8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

}  // namespace

// `out` must have room for text.size() / 2 bytes. Bad digits are gathered in `bad` and reported at
// the end, which keeps the loop free of data-dependent branches.
bool HexDecodeTo(std::string_view text, uint8_t* out) {
  if (text.size() % 2 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < text.size() / 2; i++) {
    uint8_t hi = kHex.v[p[2 * i]];
    uint8_t lo = kHex.v[p[2 * i + 1]];
    // Valid digits are at most 0x0f, so only the 0xff marker sets high bits. For "1g", 0x01 | 0xff
    // leaves 0xf0 in `bad`.
    bad |= (hi | lo) & 0xf0;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
  }
  return bad == 0;
}

bool HexDecode(std::string_view text, std::string* out, std::string* err_text) {
  // Leaves *out empty on failure. `text` must not view *out, whose contents are gone from here on.
  out->clear();
  // Looks for a bad digit before checking the length, so "abz" is reported for its z and not for
  // being odd.
  for (size_t i = 0; i < text.size(); i++) {
    if (kHex.v[static_cast<unsigned char>(text[i])] == 0xff) {
      *err_text = Sprintf("invalid hex digit %s", Quote(text.substr(i, 1)).c_str());
      return false;
    }
  }
  if (text.size() % 2 != 0) {
    *err_text = "hex text of odd length";
    return false;
  }
  out->resize(text.size() / 2);
  // The result can be ignored, as both causes of failure were ruled out above.
  HexDecodeTo(text, reinterpret_cast<uint8_t*>(out->data()));
  return true;
}

}  // namespace base
