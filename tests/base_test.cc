#include <gtest/gtest.h>

#include "base/error.h"
#include "base/strings.h"

namespace {

const base::Error kSentinel = base::Error::New("sentinel");

TEST(Error, EmptyMeansSuccess) {
  base::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ("", ok.text());
  EXPECT_FALSE(base::Annotate(ok, "step"));
}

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
  EXPECT_EQ(kSentinel, base::Annotate(kSentinel, "x").Cause());
}

TEST(Error, PosixErrorKeepsErrno) {
  base::Error e = base::PosixError("open", "/nope", ENOENT);
  EXPECT_EQ("open /nope: No such file or directory", e.text());
  EXPECT_EQ(ENOENT, base::ErrnoOf(base::Annotate(e, "step")));
  EXPECT_EQ(0, base::ErrnoOf(base::Error::New("plain")));
}

base::Result<int> Half(int v) {
  if (v % 2) return base::Errorf("%d is odd", v);
  return v / 2;
}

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

TEST(Strings, Quote) {
  EXPECT_EQ("\"plain\"", base::Quote("plain"));
  EXPECT_EQ("\"a\\\"b\\\\c\\n\\x01\"", base::Quote("a\"b\\c\n\x01"));
  EXPECT_EQ("\"h\xc3\xa9 \\xff\"", base::Quote("h\xc3\xa9 \xff"));
}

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
