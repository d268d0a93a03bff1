// The pull reader of json.h.
#include "base/json.h"

#include <array>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace base {
namespace {

// Bytes a string may hold that need no further look when reading.
constexpr std::array<bool, 256> MakeReadPlain() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // DEL (0x7f) counts as plain. Bytes from 0x80 up do not, so ScanStringSlow has to check them
    // as UTF-8.
    t[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
  return t;
}
constexpr std::array<bool, 256> kReadPlain = MakeReadPlain();

// Whether any of the eight bytes in w is a quote, a backslash, a control
// character or above ASCII. Each term is the usual "some byte is zero/less
// than n" test, which has no false negatives; false positives only occur next
// to a true positive, and the byte loop after it sorts those out.
inline bool NeedsLook(uint64_t w) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  // Subtracting 0x20 from each byte sets the top bit of those below it: 0x0a becomes 0xea, while
  // 'A' (0x41) becomes 0x21. The ~w term drops bytes whose top bit was already set.
  const uint64_t control = (w - k01 * 0x20) & ~w & k80;
  // XOR turns each matching byte into zero, which reduces "is it a quote" to the zero-byte test.
  // The backslash test works the same way.
  const uint64_t q = w ^ (k01 * '"');
  const uint64_t quote = (q - k01) & ~q & k80;
  const uint64_t b = w ^ (k01 * '\\');
  const uint64_t backslash = (b - k01) & ~b & k80;
  // w itself is in the OR because a byte above ASCII has its own top bit set.
  return ((control | quote | backslash | w) & k80) != 0;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller).
inline bool Hex4(const char* p, uint32_t* v) {
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return false;
    // Each digit shifts the earlier ones up by four bits, so "00e9" goes 0, 0, 0xe, 0xe9.
    r = r << 4 | static_cast<uint32_t>(h);
  }
  *v = r;
  return true;
}

// Does not check for surrogates; ScanStringSlow has joined or replaced them before it calls. For
// U+00E9 the two-byte branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Only printable ASCII is quoted as it stands, so an error message never carries raw control or
// non-ASCII bytes from the input.
std::string DescribeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return Sprintf("character '%c'", c);
  return Sprintf("byte 0x%02x", c);
}

}  // namespace

// Only a view is kept, so the text must outlive the reader.
JsonReader::JsonReader(std::string_view text) : in_(text) {}

void JsonReader::SkipSpace() {
  const size_t n = in_.size();
  while (pos_ < n) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

void JsonReader::Fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
  // The offset is wherever pos_ stands now, so code that finds an error further on must move pos_
  // there before it calls Fail.
  error_offset_ = pos_;
}

Error JsonReader::error() const {
  if (!failed_) return Error();
  return Error::New(error_ + " at offset " + std::to_string(error_offset_));
}

// Returns false in every case, so that callers can report and leave in one statement.
bool JsonReader::Unexpected(const char* expected) {
  if (pos_ >= in_.size()) {
    Fail(std::string("unexpected end of input, expected ") + expected);
  } else {
    Fail("unexpected " + DescribeByte(static_cast<unsigned char>(in_[pos_])) + ", expected " +
         expected);
  }
  return false;
}

// Judges by the first byte alone: "tru" still peeks as kBool, and the error appears when the value
// is read. Separators are not values, so a comma here is an error; inside a container, call
// NextKey or NextElement first.
JsonReader::Kind JsonReader::Peek() {
  if (failed_) return Kind::kError;
  SkipSpace();
  if (pos_ >= in_.size()) return Kind::kEnd;
  switch (in_[pos_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    case ']':
    case '}': return Kind::kEnd;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::kNumber;
    default:
      Unexpected("value");
      return Kind::kError;
  }
}

bool JsonReader::Open(char c, const char* expected) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != c) return Unexpected(expected);
  // Tested before the bracket is consumed, so the error offset points at the bracket that goes too
  // deep. The 1000th open container is accepted and the 1001st refused.
  if (depth_ >= kMaxDepth) {
    Fail(Sprintf("nesting deeper than %d levels", kMaxDepth));
    return false;
  }
  ++pos_;
  ++depth_;
  opened_ = true;
  return true;
}

bool JsonReader::BeginObject() { return Open('{', "object"); }
bool JsonReader::BeginArray() { return Open('[', "array"); }

// The reader counts open containers but does not record their kind, so the caller must pair
// NextKey with BeginObject and NextElement with BeginArray. key may be null, as in Skip, when the
// name is not wanted.
bool JsonReader::NextKey(std::string* key) {
  if (failed_) return false;
  if (depth_ == 0) {
    Fail("NextKey outside an object");
    return false;
  }
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == '}') {
    ++pos_;
    --depth_;
    // The container just closed is itself a value of the one around it. In {"a":{},"b":1} the flag
    // is still set when the empty inner object closes; left set, the outer NextKey would look for
    // a key where the comma stands.
    opened_ = false;
    return false;
  }
  if (opened_) {
    opened_ = false;
  } else {
    if (pos_ >= in_.size() || in_[pos_] != ',') return Unexpected("',' or '}'");
    ++pos_;
    SkipSpace();
  }
  // This also refuses a trailing comma: in {"a":1,} the brace is found where a key must start.
  if (pos_ >= in_.size() || in_[pos_] != '"') return Unexpected("object key");
  if (!ScanString(key)) return false;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return Unexpected("':'");
  // The reader now stands before the value, which the caller must read or Skip before the next
  // NextKey.
  ++pos_;
  return true;
}

bool JsonReader::NextElement() {
  if (failed_) return false;
  if (depth_ == 0) {
    Fail("NextElement outside an array");
    return false;
  }
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == ']') {
    ++pos_;
    --depth_;
    opened_ = false;
    return false;
  }
  if (opened_) {
    opened_ = false;
    // Only says that the array did not close at once. In [,1] this returns true and the read that
    // follows refuses the comma.
    return true;
  }
  if (pos_ >= in_.size() || in_[pos_] != ',') return Unexpected("',' or ']'");
  ++pos_;
  SkipSpace();
  // Refuses [1,] here, before the caller is told that another element follows.
  if (pos_ < in_.size() && in_[pos_] == ']') return Unexpected("value");
  return true;
}

// Expects pos_ at the opening quote. A null out checks the string without storing it. Strings of
// plain ASCII without escapes are copied in one piece; everything else, an unterminated string
// included, goes to ScanStringSlow.
bool JsonReader::ScanString(std::string* out) {
  const char* data = in_.data();
  const char* end = data + in_.size();
  const char* start = data + pos_ + 1;  // past the opening quote
  const char* p = start;
  while (end - p >= 8) {
    uint64_t w;
    // memcpy because p may have any alignment. Byte order does not matter, since NeedsLook only
    // tells whether some byte in the word needs attention; the byte loop below finds which.
    std::memcpy(&w, p, 8);
    if (NeedsLook(w)) break;
    p += 8;
  }
  while (p < end && kReadPlain[static_cast<unsigned char>(*p)]) ++p;
  if (p < end && *p == '"') {
    if (out != nullptr) out->assign(start, static_cast<size_t>(p - start));
    pos_ = static_cast<size_t>(p + 1 - data);
    return true;
  }
  return ScanStringSlow(start, p, out);
}

// Takes over at p; the bytes from start to p are already known to be plain. When it fails, *out
// may be left holding the text decoded so far.
bool JsonReader::ScanStringSlow(const char* start, const char* p, std::string* out) {
  const char* data = in_.data();
  const char* end = data + in_.size();
  if (out != nullptr) out->assign(start, static_cast<size_t>(p - start));
  const char* run = p;  // start of the bytes not yet copied to out
  auto flush = [&] {
    if (out != nullptr) out->append(run, static_cast<size_t>(p - run));
  };
  // Moves pos_ first, so that the error carries the offset of the faulty byte rather than of the
  // opening quote.
  auto fail_at = [&](const char* at, const char* message) {
    pos_ = static_cast<size_t>(at - data);
    Fail(message);
    return false;
  };
  for (;;) {
    if (p >= end) return fail_at(end, "unexpected end of input in string");
    const auto c = static_cast<unsigned char>(*p);
    if (kReadPlain[c]) {
      ++p;
      continue;
    }
    if (c == '"') {
      flush();
      pos_ = static_cast<size_t>(p + 1 - data);
      return true;
    }
    if (c == '\\') {
      // The pending run must go out before the decoded character, or the two would change places.
      flush();
      if (end - p < 2) return fail_at(end, "unexpected end of input in string");
      char simple = 0;
      switch (p[1]) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return fail_at(p, "invalid escape in string");
      }
      if (simple != 0) {
        if (out != nullptr) out->push_back(simple);
        p += 2;
      } else {
        uint32_t cp;
        // The length test must come first, because Hex4 reads four bytes without checking the end.
        if (end - p < 6 || !Hex4(p + 2, &cp)) return fail_at(p, "invalid \\u escape in string");
        p += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && Hex4(p + 2, &low) && low >= 0xDC00 &&
              low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (out != nullptr) AppendUtf8(out, cp);
      }
      run = p;
      continue;
    }
    if (c < 0x20) return fail_at(p, "control character in string");
    // Only bytes from 0x80 up get here. A valid sequence is stepped over and stays in the run, to
    // be copied with its neighbours.
    const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                        reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return fail_at(p, "invalid UTF-8 in string");
    p += n;
  }
}

bool JsonReader::ReadString(std::string* s) {
  if (failed_) return false;
  // A value read straight after BeginArray counts as the first element, so the next NextElement
  // expects a comma or the closing bracket.
  opened_ = false;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return Unexpected("string");
  return ScanString(s);
}

// Checks the number's grammar from pos_, and moves pos_ only on failure. *integer goes by
// spelling, so 1.0 and 1e3 are not integers. What follows the number is not examined: in 12x the
// scan ends at x, which a later call refuses.
bool JsonReader::ScanNumber(size_t* end, bool* integer) {
  const char* d = in_.data();
  const size_t n = in_.size();
  size_t i = pos_;
  auto digit_expected = [&] {
    pos_ = i;
    return Unexpected("digit");
  };
  if (i < n && d[i] == '-') ++i;
  if (i >= n || !IsDigit(d[i])) return digit_expected();
  if (d[i] == '0') {
    ++i;
    if (i < n && IsDigit(d[i])) {
      // i is already past the zero; step back so that the error points at it.
      pos_ = i - 1;
      Fail("leading zero in number");
      return false;
    }
  } else {
    while (i < n && IsDigit(d[i])) ++i;
  }
  *integer = true;
  if (i < n && d[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(d[i])) return digit_expected();
    while (i < n && IsDigit(d[i])) ++i;
    *integer = false;
  }
  if (i < n && (d[i] == 'e' || d[i] == 'E')) {
    ++i;
    if (i < n && (d[i] == '+' || d[i] == '-')) ++i;
    if (i >= n || !IsDigit(d[i])) return digit_expected();
    while (i < n && IsDigit(d[i])) ++i;
    *integer = false;
  }
  *end = i;
  return true;
}

// Reads an integer's sign and magnitude. pos_ stays at the number, so that
// the callers' range errors point at it; *end receives the number's end.
bool JsonReader::ReadMagnitude(uint64_t* magnitude, bool* negative, size_t* end) {
  if (failed_) return false;
  opened_ = false;
  SkipSpace();
  // Tested here so that a value such as true is reported as "expected number" rather than
  // ScanNumber's "expected digit".
  if (pos_ >= in_.size() || !(in_[pos_] == '-' || IsDigit(in_[pos_]))) return Unexpected("number");
  const size_t start = pos_;
  bool integer;
  if (!ScanNumber(end, &integer)) return false;
  if (!integer) {
    Fail("number is not an integer");
    return false;
  }
  *negative = in_[start] == '-';
  uint64_t v = 0;
  for (size_t i = start + (*negative ? 1 : 0); i < *end; ++i) {
    const auto digit = static_cast<uint64_t>(in_[i] - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a final 5 gives exactly
    // UINT64_MAX and passes; for a final 6 the limit drops to 1844674407370955160 and the number
    // is refused.
    if (v > (UINT64_MAX - digit) / 10) {
      Fail("number out of range");
      return false;
    }
    v = v * 10 + digit;
  }
  *magnitude = v;
  return true;
}

bool JsonReader::ReadUint64(uint64_t* v) {
  uint64_t magnitude;
  bool negative;
  size_t end;
  if (!ReadMagnitude(&magnitude, &negative, &end)) return false;
  // The sign decides, not the value, so -0 is refused as well.
  if (negative) {
    Fail("negative number where an unsigned one is expected");
    return false;
  }
  *v = magnitude;
  pos_ = end;
  return true;
}

bool JsonReader::ReadInt64(int64_t* v) {
  uint64_t magnitude;
  bool negative;
  size_t end;
  if (!ReadMagnitude(&magnitude, &negative, &end)) return false;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  if (negative ? magnitude > kMinMagnitude : magnitude >= kMinMagnitude) {
    Fail("number out of range");
    return false;
  }
  // A magnitude of 2^63 does not fit in int64_t, so it cannot be cast and then negated like the
  // others and has its own branch.
  if (!negative) {
    *v = static_cast<int64_t>(magnitude);
  } else if (magnitude == kMinMagnitude) {
    *v = INT64_MIN;
  } else {
    *v = -static_cast<int64_t>(magnitude);
  }
  pos_ = end;
  return true;
}

// Advances pos_ as it matches, so a mismatch is reported at the first wrong byte: offset 3 for
// "trux".
bool JsonReader::ScanLiteral(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && pos_ < in_.size() && in_[pos_] == word[i]) {
    ++pos_;
    ++i;
  }
  if (i == word.size()) return true;
  const std::string expected = "'" + std::string(word) + "'";
  return Unexpected(expected.c_str());
}

bool JsonReader::ReadBool(bool* v) {
  if (failed_) return false;
  opened_ = false;
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == 't') {
    if (!ScanLiteral("true")) return false;
    *v = true;
    return true;
  }
  if (pos_ < in_.size() && in_[pos_] == 'f') {
    if (!ScanLiteral("false")) return false;
    *v = false;
    return true;
  }
  return Unexpected("true or false");
}

bool JsonReader::ReadNull() {
  if (failed_) return false;
  opened_ = false;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != 'n') return Unexpected("null");
  return ScanLiteral("null");
}

bool JsonReader::TryNull() {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != 'n') return false;
  // The first letter decides. For "nul" ReadNull records an error, so a false result does not by
  // itself mean that the reader is still usable.
  return ReadNull();
}

// Skipped values are checked as strictly as ones that are read, bad escapes and invalid UTF-8
// included. The recursion is bounded because Open refuses nesting beyond kMaxDepth.
bool JsonReader::Skip() {
  switch (Peek()) {
    case Kind::kNull: return ReadNull();
    case Kind::kBool: {
      bool b;
      return ReadBool(&b);
    }
    case Kind::kNumber: {
      opened_ = false;
      size_t end;
      bool integer;
      // Scanned directly rather than through ReadInt64, so fractions, exponents and numbers of any
      // size can be skipped. Peek has already moved pos_ past the white space.
      if (!ScanNumber(&end, &integer)) return false;
      pos_ = end;
      return true;
    }
    case Kind::kString:
      opened_ = false;
      return ScanString(nullptr);
    case Kind::kArray:
      if (!BeginArray()) return false;
      while (NextElement()) {
        if (!Skip()) return false;
      }
      // NextElement returns false both at the closing bracket and on an error; failed_ tells the
      // two apart.
      return !failed_;
    case Kind::kObject:
      if (!BeginObject()) return false;
      while (NextKey(nullptr)) {
        if (!Skip()) return false;
      }
      return !failed_;
    case Kind::kEnd:
      return Unexpected("value");
    case Kind::kError:
      return false;
  }
  return false;
}

bool JsonReader::AtEnd() {
  if (failed_ || depth_ != 0) return false;
  SkipSpace();
  return pos_ == in_.size();
}

Error JsonReader::Finish() {
  if (!failed_) {
    if (depth_ != 0) {
      // Also reported when the text is complete but the caller stopped before NextKey or
      // NextElement returned false for every open container.
      Fail("unfinished value");
    } else {
      SkipSpace();
      // For "1 2", after the 1 has been read, this gives "unexpected character '2', expected end
      // of input at offset 2".
      if (pos_ < in_.size()) Unexpected("end of input");
    }
  }
  return error();
}

}  // namespace base
