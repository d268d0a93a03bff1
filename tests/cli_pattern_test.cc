// The glob patterns of --exclude and --include: a table of patterns and
// paths, and the patterns that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/pelmar/pattern.h"

namespace pelmar {
namespace {

// Each row is parsed anew and matched against one path. The dir flag says whether that path is a
// directory, which decides the rows with a trailing "/".
TEST(Pattern, Matches) {
  struct Case {
    std::string pattern;
    std::string path;
    bool dir;
    bool want;
  };
  const Case cases[] = {
      // One name: the last name of the path, at any depth.
      {"*.o", "main.o", false, true},
      {"*.o", "src/lib/main.o", false, true},
      {"*.o", "main.c", false, false},
      {"*.o", "x.o/main.c", false, false},
      {"*", "anything", false, true},
      {"*", ".hidden", false, true},
      {"main.?", "src/main.c", false, true},
      {"main.?", "src/main.cc", false, false},
      {"?", "é", false, true},  // one character, two bytes
      {"??", "é", false, false},
      {"a*b*c", "aXbYbZc", false, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
      {"[abc].txt", "b.txt", false, true},
      {"[abc].txt", "d.txt", false, false},
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[!a-c]x", "dx", false, true},
      {"[^a-c]x", "ax", false, false},
      {"[]]", "]", false, true},
      {"[]a]", "a", false, true},
      {"[a-]", "-", false, true},
      {"[é-ë]", "ê", false, true},
      {"[é-ë]", "e", false, false},
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
      {"\\[x]", "[x]", false, true},
      {"a**b", "aXYb", false, true},
      {"**", "x/y", false, true},
      // Names are compared exactly.
      {"Main.c", "main.c", false, false},
      // With a "/": the whole path from the top.
      {"src/*.o", "src/main.o", false, true},
      {"src/*.o", "lib/src/main.o", false, false},
      {"src/*.o", "src/sub/main.o", false, false},
      {"/build", "build", true, true},
      {"/build", "src/build", true, false},
      {"build", "src/build", true, true},
      {"me/src", "me/src", true, true},
      {"me/src", "me", true, false},
      // "**" between slashes: any number of directories.
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/x/y/c", false, false},
      {"a/**/b", "b", false, false},
      {"**/b", "b", false, true},
      {"**/b", "x/y/b", false, true},
      {"**/b", "x/y/bb", false, false},
      {"a/**", "a", true, false},
      {"a/**", "a/x", false, true},
      {"a/**", "a/x/y", false, true},
      {"a/**", "b/x", false, false},
      {"**/cache/**", "x/cache/y", false, true},
      {"**/cache/**", "cache/y/z", false, true},
      {"**/cache/**", "x/cache", true, false},
      {"a/**/**/b", "a/b", false, true},
      {"**/**/**/**/**/**/**/**/**/**/**/**/**/x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/y", false, false},
      // A trailing "/": directories only.
      {"cache/", "cache", true, true},
      {"cache/", "cache", false, false},
      {"cache/", "x/cache", true, true},
      {"x/cache/", "x/cache", true, true},
      {"x/cache/", "x/cache", false, false},
      {"/", "x", true, false},
      {"*", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.path + (c.dir ? " (dir)" : ""));
    // Parse refuses a lone "/", so this row has no Pattern to match with and only its pattern
    // column counts.
    if (c.pattern == "/") {
      EXPECT_FALSE(Pattern::Parse(c.pattern).ok());
      continue;
    }
    base::Result<Pattern> p = Pattern::Parse(c.pattern);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(c.want, p->Matches(c.path, c.dir));
    // The text comes back as it was written, with escapes and a trailing slash kept.
    EXPECT_EQ(c.pattern, p->text());
  }
}

TEST(Pattern, Malformed) {
  // In "[]" and "[!]" the "]" is a member of the class, so the class is never closed; in "[a\\]"
  // the backslash escapes it. A class must also end within its own name: in "x/[ab/y" the slash
  // comes first.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty pattern"},
      {"[a-", "unterminated [ (a character class needs its closing ])"},
      {"[", "unterminated [ (a character class needs its closing ])"},
      {"[]", "unterminated [ (a character class needs its closing ])"},
      {"[!]", "unterminated [ (a character class needs its closing ])"},
      {"x/[ab/y", "unterminated [ (a character class needs its closing ])"},
      {"[a\\]", "unterminated [ (a character class needs its closing ])"},
      {"[z-a]", "range z-a ends before it starts"},
      {"a\\", "\"\\\" at the end escapes nothing"},
      {"a//b", "empty name between slashes"},
      {"/", "a pattern needs a name, not only \"/\""},
      {"//", "a pattern needs a name, not only \"/\""},
  };
  for (const auto& [text, want] : cases) {
    base::Result<Pattern> p = Pattern::Parse(text);
    EXPECT_FALSE(p.ok()) << text;
    EXPECT_EQ(want, p.error().text()) << text;
  }
}

TEST(Pattern, NextRune) {
  // Valid sequences are one character; anything else is one byte each.
  const std::pair<std::string, std::vector<int32_t>> cases[] = {
      {"a", {'a'}},
      {"é", {0xE9}},
      {"\xe2\x82\xac", {0x20AC}},
      {"\xf0\x9f\x98\x80", {0x1F600}},
      {"\xff", {0x110000 + 0xFF}},
      {"\xc3", {0x110000 + 0xC3}},
      {"\xc0\xaf", {0x110000 + 0xC0, 0x110000 + 0xAF}},
      {"\xed\xa0\x80", {0x110000 + 0xED, 0x110000 + 0xA0, 0x110000 + 0x80}},
      {"\xe2\x82x", {0x110000 + 0xE2, 0x110000 + 0x82, 'x'}},
  };
  for (const auto& [s, want] : cases) {
    std::vector<int32_t> got;
    // NextRune moves i forward itself, so the loop has no increment and ends only because each
    // call consumes at least one byte.
    for (size_t i = 0; i < s.size();) got.push_back(NextRune(s, &i));
    EXPECT_EQ(want, got) << s;
  }
}

}  // namespace
}  // namespace pelmar
