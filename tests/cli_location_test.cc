#include <gtest/gtest.h>

#include "cmd/pelmar/location.h"

namespace pelmar {
namespace {

struct LocationCase {
  std::string in;
  bool remote = false;
  std::string dir;
  std::vector<std::string> args;  // ssh's arguments when remote
};

TEST(CliLocation, Resolves) {
  const LocationCase cases[] = {
      {"/srv/backup", false, "/srv/backup"},
      {"backup", false, "backup"},
      {"/srv/my backup", false, "/srv/my backup"},
      {"a?b#c", false, "a"},
      {"/x#frag?not-a-query", false, "/x"},
      {"%41", false, "A"},
      {"/srv/b%41ck%2fup%25", false, "/srv/bAck/up%"},
      {"./backup:2024", false, "./backup:2024"},
      {"dir/a:b", false, "dir/a:b"},
      // Without a scheme a leading "//" is part of the path, not a host.
      {"//srv/backup", false, "//srv/backup"},
      {"sftp://host/backup", true, "backup", {"host", "-s", "sftp"}},
      {"sftp://u@h//data", true, "/data", {"h", "-l", "u", "-s", "sftp"}},
      {"sftp://u:pw@h:2222/x", true, "x", {"h:2222", "-l", "u", "-s", "sftp"}},
      {"sftp://@h/x", true, "x", {"h", "-s", "sftp"}},
      {"sftp://:pw@h/x", true, "x", {"h", "-s", "sftp"}},
      {"sftp://a%40b@c@h/x", true, "x", {"h", "-l", "a@b@c", "-s", "sftp"}},
      {"sftp://[::1]:22/a%20b?q#f", true, "a b", {"[::1]:22", "-s", "sftp"}},
      {"SSH+x.y-z://h/d", true, "d", {"h", "-s", "sftp"}},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto loc = ParseLocation(c.in);
    ASSERT_TRUE(loc.ok()) << loc.error().text();
    EXPECT_EQ(c.remote, loc->remote);
    EXPECT_EQ(c.dir, loc->dir);
    EXPECT_EQ(c.remote ? "ssh" : "", loc->program);
    EXPECT_EQ(c.args, loc->args);
  }
}

TEST(CliLocation, Refuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"sftp://host", "location \"sftp://host\" has no path"},
      {"sftp://host/", "location \"sftp://host/\" has no path"},
      {"sftp:///x", "location \"sftp:///x\" has no host"},
      {"sftp://u@/x", "location \"sftp://u@/x\" has no host"},
      {"backup:2024",
       "location \"backup:2024\" has no host; for a local directory whose name contains a colon write "
       "./backup:2024"},
      {"sftp:/x",
       "location \"sftp:/x\" has no host; for a local directory whose name contains a colon write ./sftp:/x"},
      {"a b:c",
       "location \"a b:c\": first path segment cannot contain a colon; for a local directory write ./a b:c"},
      {"2024:x",
       "location \"2024:x\": first path segment cannot contain a colon; for a local directory write "
       "./2024:x"},
      {":x", "location \":x\": first path segment cannot contain a colon; for a local directory write ./:x"},
      {"%zz", "location \"%zz\": invalid escape \"%zz\""},
      {"/a%4", "location \"/a%4\": invalid escape \"%4\""},
      {"/a%", "location \"/a%\": invalid escape \"%\""},
      {"/a#%g1", "location \"/a#%g1\": invalid escape \"%g1\""},
      {"sftp://u%zz@h/x", "location \"sftp://u%zz@h/x\": invalid escape \"%zz\""},
      {"sftp://u:%z@h/x", "location \"sftp://u:%z@h/x\": invalid escape \"%z\""},
      {"sftp://h%/x", "location \"sftp://h%/x\": invalid escape \"%\""},
      {"sftp://-oProxyCommand=x/y", "location \"sftp://-oProxyCommand=x/y\": host must not begin with \"-\""},
      {"sftp://-oProxyCommand=x@h/y", "location \"sftp://-oProxyCommand=x@h/y\": user must not begin with \"-\""},
      {"sftp://%2dx:pw@h/y", "location \"sftp://%2dx:pw@h/y\": user must not begin with \"-\""},
      {"?x", "location \"?x\" has no path"},
      {"#", "location \"#\" has no path"},
      {"/a\tb", "location \"/a\\tb\": invalid control character"},
      {"/repo%00/../other", "location \"/repo%00/../other\": invalid control character"},
      {"sftp://h/x%0a", "location \"sftp://h/x%0a\": invalid control character"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto loc = ParseLocation(in);
    ASSERT_FALSE(loc.ok());
    EXPECT_EQ(want, loc.error().text());
  }
}

TEST(CliLocation, URLParts) {
  auto u = ParseURL("sftp://us%65r:secret@host:2222/p%2Fq?a=%zz&b#fr%61g");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ("sftp", u->scheme);
  EXPECT_TRUE(u->has_authority);
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ("user", u->user);
  EXPECT_EQ("host:2222", u->host);
  EXPECT_EQ("/p/q", u->path);
  EXPECT_EQ("a=%zz&b", u->query);  // the query is kept raw
  EXPECT_EQ("frag", u->fragment);
}

}  // namespace
}  // namespace pelmar
