/*
 * Checks the error type, its propagation macros, and the quoting and path helpers. An Error
 * converts to true when it holds a failure, so EXPECT_FALSE on one means success. Annotations wrap
 * a cause without hiding it: identity, errno and the original text remain reachable through the
 * chain. The string tests compare exact output from tables.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/strings.h"

namespace {

// Is compares identity and not text, so code that returns this error and code that tests for it
// must share this one object.
const base::Error kSentinel = base::Error::New("sentinel");

TEST(Error, EmptyMeansSuccess) {
  base::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ("", ok.text());
  // Annotating success gives success, so a result can be annotated without checking it first.
  EXPECT_FALSE(base::Annotate(ok, "step"));
}

// The newest annotation comes first. Annotations are joined by a comma, and only the original
// cause follows a colon.
TEST(Error, AnnotationChainText) {
  base::Error cause = base::Error::New("read error");
  EXPECT_EQ("load old tree: read error", base::Annotate(cause, "load old tree").text());
  EXPECT_EQ("loadTree(), load old tree: read error",
            base::Annotate(base::Annotate(cause, "load old tree"), "loadTree()").text());
}

TEST(Error, SentinelsCompareByIdentity) {
  base::Error same_text = base::Error::New("sentinel");
  EXPECT_FALSE(same_text.Is(kSentinel));
  EXPECT_TRUE(kSentinel.Is(kSentinel));
  EXPECT_TRUE(base::Annotate(base::Annotate(kSentinel, "a"), "b").Is(kSentinel));
  // Cause strips the annotation and gives back the very sentinel, not a copy of its text in a new
  // error.
  EXPECT_EQ(kSentinel, base::Annotate(kSentinel, "x").Cause());
}

// The message comes from the second argument alone and the sentinel's text does not appear. The
// sentinel serves for matching, also after annotation; another error with equal text does not
// match.
TEST(Error, KindKeepsItsOwnTextAndItsSentinel) {
  const base::Error kind = base::Error::New("node refused");
  const base::Error other = base::Error::New("node refused");
  base::Error e = base::Error::Kind(kind, "invalid node name \"..\"");
  EXPECT_EQ("invalid node name \"..\"", e.text());
  EXPECT_TRUE(e.Is(kind));
  EXPECT_FALSE(e.Is(other));
  base::Error wrapped = base::Annotate(e, "create node");
  EXPECT_EQ("create node: invalid node name \"..\"", wrapped.text());
  EXPECT_TRUE(wrapped.Is(kind));
  EXPECT_FALSE(base::Error::New("x").Is(kind));
}

TEST(Error, PosixErrorKeepsErrno) {
  base::Error e = base::PosixError("open", "/nope", ENOENT);
  EXPECT_EQ("open /nope: No such file or directory", e.text());
  // The errno survives annotation; an error made without one gives 0.
  EXPECT_EQ(ENOENT, base::ErrnoOf(base::Annotate(e, "step")));
  EXPECT_EQ(0, base::ErrnoOf(base::Error::New("plain")));
}

// A Result is built from either an error or a value. A negative odd v leaves a remainder of -1,
// which also counts as odd.
base::Result<int> Half(int v) {
  if (v % 2) return base::Errorf("%d is odd", v);
  return v / 2;
}

// The macro can declare a variable or assign to an existing place. Quarter(8) goes 8, 4, 2;
// Quarter(6) gets 3 and returns the error of the second Half.
base::Error Quarter(int v, int* out) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(*out, Half(h));
  return base::Error();
}

TEST(Error, ResultAndMacros) {
  int q = 0;
  EXPECT_FALSE(Quarter(8, &q));
  EXPECT_EQ(2, q);
  EXPECT_EQ("3 is odd", Quarter(6, &q).text());
}

// Every character that is not printable is escaped, so that a hostile name
// in a message cannot drive the terminal; printable text stays as it is.
TEST(Strings, Quote) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"quotes, backslash, C0", "a\"b\\c\n\x01", R"(a\"b\\c\n\x01)"},
      {"named escapes", "\t\r\a\b\f\v\x1b\x7f", R"(\t\r\a\b\f\v\x1b\x7f)"},
      {"invalid UTF-8", "h\xc3\xa9 \xff", "h\xc3\xa9 \\xff"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", R"(\xc0\xaf\xed\xa0\x80)"},
      {"printable beyond ASCII", "\xc2\xa1 \xe4\xb8\xad\xe6\x96\x87 \xef\xbf\xbd \xf0\x9f\x98\x80",
       "\xc2\xa1 \xe4\xb8\xad\xe6\x96\x87 \xef\xbf\xbd \xf0\x9f\x98\x80"},
      // C1 controls, among them the one-byte control sequence introducer.
      {"U+0080", "\xc2\x80", R"(\u0080)"},
      {"U+009B before a colour", "a\xc2\x9b[31mb", R"(a\u009b[31mb)"},
      {"U+009F", "\xc2\x9f", R"(\u009f)"},
      {"no-break space", "\xc2\xa0", R"(\u00a0)"},
      {"soft hyphen", "\xc2\xad", R"(\u00ad)"},
      {"ideographic space", "\xe3\x80\x80", R"(\u3000)"},
      {"line separator", "\xe2\x80\xa8", R"(\u2028)"},
      {"paragraph separator", "\xe2\x80\xa9", R"(\u2029)"},
      {"zero width space", "\xe2\x80\x8b", R"(\u200b)"},
      {"right-to-left override", "\xe2\x80\xae", R"(\u202e)"},
      {"byte order mark", "\xef\xbb\xbf", R"(\ufeff)"},
      {"private use", "\xee\x80\x80", R"(\ue000)"},
      {"noncharacter", "\xef\xbf\xbe", R"(\ufffe)"},
      {"noncharacter, plane 1", "\xf0\x9f\xbf\xbf", R"(\U0001ffff)"},
      {"musical format control", "\xf0\x9d\x85\xb3", R"(\U0001d173)"},
      {"language tag", "\xf3\xa0\x80\x81", R"(\U000e0001)"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"(\U0010ffff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ("\"" + c.want + "\"", base::Quote(c.in));
  }
}

// Cleaning works on the text: a/../.. first cancels a and keeps the remaining "..", while at the
// root ".." is dropped. Joining to an empty directory adds no slash, which would make the name
// absolute.
TEST(Strings, CleanAndJoinPaths) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/tmp/../etc/", "/etc"},
      {"a/../..", ".."}, {"/..", "/"}, {"./x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, base::CleanPath(c.in)) << c.in;
  EXPECT_EQ("dir/name", base::JoinPath("dir/", "name"));
  EXPECT_EQ("name", base::JoinPath("", "name"));
  EXPECT_EQ("b", base::BaseName("/a/b/"));
  EXPECT_EQ("/", base::BaseName("/"));
}

}  // namespace
