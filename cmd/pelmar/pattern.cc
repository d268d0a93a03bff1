/*
 * Compiles a glob into segments of tokens, one segment for each name between slashes, and matches
 * paths against them. Parse settles whether the pattern is tied to the whole path or to its last
 * name; Matches then either tests that one name or fills a table over segments and names. Both
 * sides decode characters through NextRune, so pattern and path agree on what one character is,
 * even for malformed bytes.
 */
#include "cmd/pelmar/pattern.h"

namespace pelmar {

namespace {

// A byte that starts no valid sequence stands for itself, beyond Unicode.
constexpr int32_t kLoneByte = 0x110000;

// Splits at "/" (a path or a pattern without leading or trailing "/").
std::vector<std::string_view> splitNames(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    // The result has at least one element, and "a//b" yields an empty name in the middle, which
    // Parse refuses.
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

int32_t NextRune(std::string_view s, size_t* i) {
  // The caller must ensure *i < s.size(). Each path below advances *i by at least one, so loops
  // over a name end.
  const auto b0 = static_cast<unsigned char>(s[*i]);
  if (b0 < 0x80) {
    (*i)++;
    return b0;
  }
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // Continuation bytes, C0, C1 and F5 to FF begin no valid sequence; they leave len at 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || *i + len > s.size()) {
    (*i)++;
    return kLoneByte + b0;
  }
  for (size_t k = 1; k < len; k++) {
    const auto b = static_cast<unsigned char>(s[*i + k]);
    // Only the first byte is consumed, so the byte that broke the sequence is decoded afresh: C3
    // 41 gives 0x1100C3, then "A".
    if ((b & 0xC0) != 0x80) {
      (*i)++;
      return kLoneByte + b0;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 would decode to 0, below 0x800), surrogates and values beyond
  // Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    (*i)++;
    return kLoneByte + b0;
  }
  *i += len;
  return cp;
}

base::Result<Pattern> Pattern::Parse(std::string_view text) {
  Pattern p;
  p.text_ = std::string(text);
  std::string_view body = text;
  if (body.empty()) return base::Error::New("empty pattern");
  // A lone "/" is kept here, so that it is stripped as the leading slash and then refused as
  // having no name.
  if (body.size() > 1 && body.back() == '/') {
    p.dir_only_ = true;
    body.remove_suffix(1);
  }
  if (body.front() == '/') {
    p.anchored_ = true;
    body.remove_prefix(1);
  }
  if (body.empty()) return base::Error::New("a pattern needs a name, not only \"/\"");
  // Tested after the outer slashes are gone, so "cache/" stays unanchored. An unanchored pattern
  // therefore has exactly one segment, which Matches relies on.
  if (body.find('/') != std::string_view::npos) p.anchored_ = true;

  // Names are split before brackets and escapes are read, so a slash always separates: "[a/b]"
  // fails on the unterminated "[a".
  for (std::string_view name : splitNames(body)) {
    if (name.empty()) return base::Error::New("empty name between slashes");
    Segment seg;
    if (name == "**") {
      seg.globstar = true;
      p.segments_.push_back(std::move(seg));
      continue;
    }
    for (size_t i = 0; i < name.size();) {
      const char c = name[i];
      if (c == '*') {
        // Runs of stars are one star.
        if (seg.tokens.empty() || seg.tokens.back().kind != Token::kStar) seg.tokens.push_back({Token::kStar});
        i++;
      } else if (c == '?') {
        seg.tokens.push_back({Token::kAny});
        i++;
      } else if (c == '\\') {
        if (i + 1 == name.size()) return base::Error::New("\"\\\" at the end escapes nothing");
        i++;
        // A whole character is taken after the backslash, so escaping a multi-byte one works too.
        seg.tokens.push_back({Token::kRune, NextRune(name, &i)});
      } else if (c == '[') {
        Token t{Token::kClass};
        size_t j = i + 1;
        if (j < name.size() && (name[j] == '!' || name[j] == '^')) {
          t.negated = true;
          j++;
        }
        bool closed = false;
        bool first = true;
        while (j < name.size()) {
          // A "]" in first place is a member: "[]a]" lists "]" and "a".
          if (name[j] == ']' && !first) {
            closed = true;
            j++;
            break;
          }
          first = false;
          if (name[j] == '\\') {
            // Leaves the class unclosed, so the check after the loop reports it.
            if (j + 1 == name.size()) break;
            j++;
          }
          const size_t range_start = j;
          int32_t lo = NextRune(name, &j);
          int32_t hi = lo;
          // "a-z"; a "-" before the closing "]" is listed as itself.
          if (j + 1 < name.size() && name[j] == '-' && name[j + 1] != ']') {
            j++;
            if (name[j] == '\\') {
              if (j + 1 == name.size()) break;
              j++;
            }
            hi = NextRune(name, &j);
            if (hi < lo) {
              const std::string_view range = name.substr(range_start, j - range_start);
              return base::Errorf("range %.*s ends before it starts", static_cast<int>(range.size()), range.data());
            }
          }
          t.ranges.emplace_back(lo, hi);
        }
        if (!closed) return base::Error::New("unterminated [ (a character class needs its closing ])");
        seg.tokens.push_back(std::move(t));
        // j is already past the closing "]".
        i = j;
      } else {
        seg.tokens.push_back({Token::kRune, NextRune(name, &i)});
      }
    }
    p.segments_.push_back(std::move(seg));
  }
  return p;
}

bool Pattern::matchName(const std::vector<Token>& tokens, std::string_view name) {
  // The usual glob walk: on a mismatch, let the last star take one more
  // character and retry from there. Linear in practice, quadratic at worst.
  size_t t = 0, i = 0;
  // Position of the last star and of the first character it has not taken; npos means no star yet.
  size_t star_t = std::string_view::npos, star_i = 0;
  while (i < name.size() || t < tokens.size()) {
    if (t < tokens.size()) {
      const Token& tok = tokens[t];
      if (tok.kind == Token::kStar) {
        // The star starts by taking nothing; each later retry gives it one more character.
        star_t = t++;
        star_i = i;
        continue;
      }
      if (i < name.size()) {
        size_t next = i;
        const int32_t r = NextRune(name, &next);
        bool ok = false;
        switch (tok.kind) {
          case Token::kRune:
            ok = r == tok.rune;
            break;
          case Token::kAny:
            ok = true;
            break;
          case Token::kClass: {
            bool in = false;
            for (const auto& [lo, hi] : tok.ranges) in = in || (r >= lo && r <= hi);
            ok = in != tok.negated;
            break;
          }
          case Token::kStar:
            break;
        }
        if (ok) {
          t++;
          i = next;
          continue;
        }
      }
    }
    // Fails when there is no star to extend or it already holds the rest of the name. For "*.o" on
    // "a.o.o", the first ".o" leaves text over, so the star grows until it holds "a.o".
    if (star_t == std::string_view::npos || star_i >= name.size()) return false;
    NextRune(name, &star_i);
    t = star_t + 1;
    i = star_i;
  }
  return true;
}

bool Pattern::Matches(std::string_view path, bool dir) const {
  if (dir_only_ && !dir) return false;
  if (path.empty()) return false;
  if (!anchored_) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const Segment& seg = segments_.front();
    return seg.globstar || matchName(seg.tokens, name);
  }

  // ok[s][n]: segments from s on match the names from n on. A "**" takes
  // any number of names, at least one when it is the last segment.
  const std::vector<std::string_view> names = splitNames(path);
  const size_t S = segments_.size(), N = names.size();
  std::vector<std::vector<char>> ok(S + 1, std::vector<char>(N + 1, 0));
  // No segments left match no names left. The extra row and column hold these end cases.
  ok[S][N] = 1;
  for (size_t s = S; s-- > 0;) {
    const Segment& seg = segments_[s];
    // Runs downwards because a "**" reads ok[s][n + 1] from its own row.
    for (size_t n = N + 1; n-- > 0;) {
      if (seg.globstar) {
        const bool last = s + 1 == S;
        bool v = !last && ok[s + 1][n];  // no names
        if (n < N) v = v || ok[s][n + 1] || ok[s + 1][n + 1];
        ok[s][n] = v;
      } else {
        // The n < N test must come first: it keeps n + 1 and names[n] in range.
        ok[s][n] = n < N && ok[s + 1][n + 1] && matchName(seg.tokens, names[n]);
      }
    }
  }
  return ok[0][0];
}

}  // namespace pelmar
