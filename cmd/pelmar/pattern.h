// Pattern: a shell-style glob over the paths of a tree, as --exclude and
// --include take them.
//
//   *       any run of characters within one name (none included)
//   ?       one character (a whole UTF-8 sequence) within one name
//   [abc]   one of the listed characters; ranges "a-z"; "[!...]" or
//           "[^...]" for any but those; a "]" first in the list is listed
//   **      as a whole name between slashes: any number of directories;
//           "a/**/b" matches a/b and a/x/y/b, "**/b" matches b anywhere,
//           a final "a/**" matches everything below a but not a itself.
//           Elsewhere ("a**b") it is the same as "*".
//   \c      the character c itself
//
// A pattern without "/" matches the last name of a path (so it matches an
// entry of that name at any depth). A pattern with a "/" matches the whole
// path, from its first name: "src/*.o" matches src/main.o only, not
// lib/src/main.o; a leading "/" changes nothing but makes a one-name pattern
// match at the top only ("/build"). A trailing "/" limits the pattern to
// directories ("cache/" matches any directory named cache, not a file).
//
// Characters are compared exactly (no case folding, no locale); bytes that
// are no valid UTF-8 count as one character each.
//
// Thread safety: a Pattern is immutable after Parse; Matches may be called
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelmar {

class Pattern {
 public:
  // The pattern written as `text`. Refused with the reason (the text is for
  // the caller to name): an empty pattern, an unterminated "[...]", a range
  // whose end sorts before its start, a "\" at the end, "//" inside.
  static base::Result<Pattern> Parse(std::string_view text);

  // Whether the entry at `path` (names joined by "/", no leading or trailing
  // "/", as "src/main.c") matches; `dir` says whether it is a directory.
  bool Matches(std::string_view path, bool dir) const;

  const std::string& text() const { return text_; }

  Pattern() = default;

 private:
  struct Token {
    enum Kind : uint8_t { kRune, kAny, kStar, kClass } kind;
    int32_t rune = 0;  // kRune
    bool negated = false;
    std::vector<std::pair<int32_t, int32_t>> ranges;  // kClass: inclusive
  };
  struct Segment {
    bool globstar = false;  // "**" as a whole name
    std::vector<Token> tokens;
  };

  static bool matchName(const std::vector<Token>& tokens, std::string_view name);

  std::string text_;
  std::vector<Segment> segments_;
  bool anchored_ = false;  // matched against the whole path
  bool dir_only_ = false;
};

// The character at s[*i] (a UTF-8 sequence, or a lone byte that is not
// part of a valid one, as 0x110000 + the byte), advancing *i past it.
int32_t NextRune(std::string_view s, size_t* i);

}  // namespace pelmar
