/*
 * Exercises the tree and node code from end to end: JSON encoding and decoding, building nodes
 * from lstat results, listing text, ordered insertion and lookup, reuse of file content between
 * two scans, and loading a stored tree through a content handler. The helpers below build nodes
 * with fixed times and IDs, so expected output can be spelled out byte for byte. Exact bytes
 * matter because a stored tree's ID is a hash taken over its compressed JSON. Tests share no
 * state: trees, temporary directories and backends are created inside the test that uses them.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "kolvar/codec.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/tree.h"
#include "tests/memory_server.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

using ::testing::HasSubstr;

// An ID whose hex form is `c` 64 times.
backend::ID idOf(char c) { return *backend::ParseID(std::string(64, c)); }
// The text form of idOf(c), for building expected JSON and error texts. idOf dereferences its
// parse result unchecked, so `c` has to be a hex digit there.
std::string hexOf(char c) { return std::string(64, c); }

// `sec` counts seconds since the epoch in UTC and `offset` is seconds east of UTC. Changing the
// offset alters how the time is written but not the instant: 1614830767 is 04:06:07Z, and with
// offset 3600 it prints as 05:06:07+01:00. `zone` shows up in the listing lines, not in the JSON.
base::Time timeAt(int64_t sec, int32_t nsec, int32_t offset, std::string zone = "") {
  return base::Time{sec, nsec, offset, std::move(zone)};
}

std::string nodeJSON(const Node& n) {
  base::JsonWriter w;
  n.MarshalJSON(&w);
  return w.Take();
}

// Fields other than name and type keep the defaults GetNode gives them, so two nodes made here
// with the same name and type have equal times and inode. Some PopulateFrom checks rely on that.
NodePtr namedNode(std::string name, std::string type = "file") {
  NodePtr n = GetNode();
  n->Name = std::move(name);
  n->Type = std::move(type);
  return n;
}

// Keeps the order of t.Nodes and does not sort, so comparisons against it check the order as well
// as the names.
std::vector<std::string> namesOf(const Tree& t) {
  std::vector<std::string> names;
  for (const NodePtr& n : t.Nodes) names.push_back(n->Name);
  return names;
}

// ---- JSON form

struct NodeCase {
  const char* label;
  // Applied to a default Node, so a case sets just the fields it is about; the rest show how
  // defaults are written.
  std::function<void(Node&)> fill;
  std::string json;
};

// Compares whole strings instead of parsed values. Key order, escaping and the choice of which
// zero fields are left out are all part of the stored form, and a change in one of them would give
// the same tree another ID.
TEST(NodeJSON, ExactBytesAndRoundTrip) {
  // A time that was never set is still written, as the epoch in UTC. The three keys stand next to
  // each other in the output, so the cases can share this fragment.
  const std::string epoch =
      R"("mtime":"1970-01-01T00:00:00Z","atime":"1970-01-01T00:00:00Z","ctime":"1970-01-01T00:00:00Z")";
  const std::vector<NodeCase> cases = {
      {"file with every field, odd characters, three zones",
       [](Node& n) {
         n.Name = "a<b>&\"q\"\\\x01\x1f\n\tl\xc3\xa9\xe2\x82\xac\xe2\x80\xa8\x7f";
         n.Type = "file";
         // Modes are written in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420.
         n.Mode = 0644;
         n.ModTime = timeAt(1614830767, 123456789, 3600);
         n.AccessTime = timeAt(1547737445, 500000000, 0);
         // A negative offset with a half hour: 946704599 is 05:29:59Z on 1 January 2000, and 19800
         // seconds (5:30) earlier is 23:59:59 on the last day of 1999.
         n.ChangeTime = timeAt(946704599, 0, -19800);
         n.UID = 1000;
         n.GID = 100;
         n.User = "j\xc3\xb6rg";
         n.Group = "staff";
         // The largest 64-bit value. It must survive as an integer; a detour through a double
         // would round it to 18446744073709551616.
         n.Inode = 18446744073709551615u;
         n.Size = 3;
         n.Links = 2;
         n.Content = std::vector<backend::ID>{idOf('1'), idOf('f')};
       },
       R"({"name":"a\u003cb\u003e\u0026\"q\"\\\u0001\u001f\n\tl)"
       "\xc3\xa9\xe2\x82\xac"
       R"(\u2028)"
       "\x7f"
       R"(",)"
       R"("type":"file","mode":420,"mtime":"2021-03-04T05:06:07.123456789+01:00",)"
       R"("atime":"2019-01-17T15:04:05.5Z","ctime":"1999-12-31T23:59:59-05:30","uid":1000,"gid":100,)"
       R"("user":"j)"
       "\xc3\xb6"
       R"(rg","group":"staff","inode":18446744073709551615,"size":3,"links":2,)"
       R"("content":[")" +
           hexOf('1') + R"(",")" + hexOf('f') + R"("]})"},
      {"directory: mode 0 and zero owner written, content null, subtree",
       [](Node& n) {
         // Mode, inode, size and links are left at zero here and their keys are missing from the
         // output, whereas uid and gid are written even when zero.
         n.Name = "d";
         n.Type = "dir";
         n.Subtree = idOf('a');
       },
       R"({"name":"d","type":"dir",)" + epoch + R"(,"uid":0,"gid":0,"content":null,"subtree":")" +
           hexOf('a') + R"("})"},
      {"empty file: empty content list",
       [](Node& n) {
         n.Name = "e";
         n.Type = "file";
         n.Mode = 0600;
         n.ModTime = timeAt(1719802800, 1000, 32400);
         // An empty list and no list are different values: this one is written as [], an unset
         // Content as null. The distinction has to survive decoding, since an empty file has known
         // content.
         n.Content = std::vector<backend::ID>{};
       },
       R"({"name":"e","type":"file","mode":384,"mtime":"2024-07-01T12:00:00.000001+09:00",)"
       R"("atime":"1970-01-01T00:00:00Z","ctime":"1970-01-01T00:00:00Z","uid":0,"gid":0,"content":[]})"},
      {"symlink and device",
       [](Node& n) {
         n.Name = "l";
         n.Type = "symlink";
         n.Mode = 0777;
         n.LinkTarget = "../t \"x\"";
         n.Device = 259;
       },
       R"({"name":"l","type":"symlink","mode":511,)" + epoch +
           R"(,"uid":0,"gid":0,"linktarget":"../t \"x\"","device":259,"content":null})"},
      {"name and link target that are not UTF-8 carry their raw bytes",
       [](Node& n) {
         // Neither byte is valid UTF-8, so the visible name holds one U+FFFD for each of them and
         // "rawname" carries the real bytes in base64: ff fe becomes "//4=".
         n.Name = "\xff\xfe";
         n.Type = "symlink";
         n.LinkTarget = "l\xe9";
       },
       R"({"name":")"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"(","rawname":"//4=","type":"symlink",)" +
           epoch +
           R"(,"uid":0,"gid":0,"linktarget":"l)"
           "\xef\xbf\xbd"
           R"(","rawlinktarget":"bOk=","content":null})"},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    Node n;
    c.fill(n);
    EXPECT_EQ(c.json, nodeJSON(n));

    // Read back and written again: the same bytes, and the same fields.
    base::JsonReader r(c.json);
    // Decoding goes into a fresh node, so a key that is not read back shows up as a difference
    // instead of being hidden by the value already in `n`.
    Node back;
    ASSERT_TRUE(back.UnmarshalJSON(&r)) << r.error().text();
    ASSERT_TRUE(r.Finish().ok());
    EXPECT_EQ(c.json, nodeJSON(back));
    EXPECT_EQ(n.Name, back.Name);
    EXPECT_EQ(n.LinkTarget, back.LinkTarget);
    EXPECT_EQ(n.Mode, back.Mode);
    EXPECT_EQ(n.Content, back.Content);
    // The offset is compared on its own because SameInstant ignores it: two times in different
    // zones can still be the same instant.
    EXPECT_EQ(n.ModTime.offset, back.ModTime.offset);
    EXPECT_TRUE(n.ModTime.SameInstant(back.ModTime));
  }
}

TEST(NodeJSON, RawKeyWinsAndValidNamesHaveNone) {
  // Valid UTF-8 never gets a raw key: the visible text is exact.
  Node n;
  // A name that really contains U+FFFD looks just like a replaced invalid byte in the visible
  // text. The missing raw key is what tells the two apart.
  n.Name = "\xef\xbf\xbd";  // U+FFFD itself
  EXPECT_THAT(nodeJSON(n), ::testing::Not(HasSubstr("rawname")));

  Tree t;
  // The visible and raw values disagree on purpose, which proves that the raw ones are used:
  // "//4=" decodes to ff fe, and "bOk=" to the letter l followed by e9.
  ASSERT_TRUE(
      t.UnmarshalJSON(R"([{"name":"shown","rawname":"//4=","linktarget":"x","rawlinktarget":"bOk="}])").ok());
  ASSERT_EQ(1u, t.Nodes.size());
  EXPECT_EQ("\xff\xfe", t.Nodes[0]->Name);
  EXPECT_EQ("l\xe9", t.Nodes[0]->LinkTarget);
}

TEST(TreeJSON, ArrayFormMissingAndUnknownKeys) {
  Tree t;
  EXPECT_EQ("[]", t.MarshalJSON());
  // Inserted as b, then a, while the expected array starts with a: the output follows the sorted
  // order of the tree, not the order of the calls.
  ASSERT_TRUE(t.Insert(namedNode("b", "fifo")).ok());
  ASSERT_TRUE(t.Insert(namedNode("a", "dir")).ok());
  // The common tail of both expected nodes, including the closing brace, so the pieces below add
  // just the opening part and the separators.
  const std::string zero =
      R"("mtime":"1970-01-01T00:00:00Z","atime":"1970-01-01T00:00:00Z","ctime":"1970-01-01T00:00:00Z","uid":0,"gid":0,"content":null})";
  const std::string want =
      R"([{"name":"a","type":"dir",)" + zero + R"(,{"name":"b","type":"fifo",)" + zero + "]";
  EXPECT_EQ(want, t.MarshalJSON());

  // Missing keys stay empty, unknown keys (of any shape) are passed over.
  Tree back;
  // The input has extra white space, swapped keys, an unknown nested value and no times at all,
  // yet writing it again must give the canonical text.
  ASSERT_TRUE(back.UnmarshalJSON(R"( [ {"name":"a","future":{"x":[1,{"y":null}]},"type":"dir"},
                                       {"type":"fifo","name":"b","gid":0} ] )")
                  .ok());
  EXPECT_EQ(want, back.MarshalJSON());

  // A stored time in another offset is the same instant: unchanged file.
  Node older;
  older.Name = "f";
  older.Type = "file";
  // 04:06:07Z in the JSON below and 05:06:07 at +01:00 are the same second, 1614830767, so the two
  // nodes differ in offset alone.
  older.ModTime = timeAt(1614830767, 5, 3600);
  Tree read;
  ASSERT_TRUE(
      read.UnmarshalJSON(R"([{"name":"f","type":"file","mtime":"2021-03-04T04:06:07.000000005Z"}])").ok());
  EXPECT_EQ(0, read.Nodes[0]->ModTime.offset);
  EXPECT_TRUE(read.Nodes[0]->SameContent(older));
}

TEST(TreeJSON, AcceptedInputs) {
  struct Case {
    const char* json;
    // The names expected after decoding, in stored order. Where a raw name is given it decides:
    // "/w==" yields the byte ff and "Yg==" yields b, whatever the visible name says.
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"null", {}},
      {" [ ] ", {}},
      {R"([{"name":"a","size":18446744073709551615,"type":"no such type","content":null,"subtree":null}])",
       {"a"}},
      {R"([{"name":"B"},{"name":"a"},{"name":"ab"},{"name":"b"},{"name":"\u00e9"},{"name":"x","rawname":"/w=="}])",
       {"B", "a", "ab", "b", "\xc3\xa9", "\xff"}},
      // The stored order is the writer's: another program may sort by raw
      // bytes and store U+FFFD for invalid UTF-8, so that names look out of
      // order or repeat. Empty names are left for fsck to report.
      {R"([{"name":"b"},{"name":"a"}])", {"b", "a"}},
      {R"([{"name":"a"},{"name":"B"}])", {"a", "B"}},
      {R"([{"name":"a"},{"name":"a"}])", {"a", "a"}},
      {R"([{"name":"a","rawname":"Yg=="},{"name":"b"}])", {"b", "b"}},
      {R"([{"name":"\ufffd"},{"name":"\ufffd"},{"name":"a"}])", {"\xef\xbf\xbd", "\xef\xbf\xbd", "a"}},
      {R"([{"name":""},{"type":"file"}])", {"", ""}},
      // Brackets and escaped quotes inside strings are not structure.
      {R"([{"name":"{[\"{","x":["}\\"]},{"name":"{}\\"}])", {"{[\"{", "{}\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Tree t;
    // The tree starts out non-empty to show that decoding replaces the old nodes instead of adding
    // to them, even when the input is null or an empty array.
    ASSERT_TRUE(t.Insert(namedNode("stale")).ok());
    base::Error err = t.UnmarshalJSON(c.json);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(c.names, namesOf(t));
  }
}

TEST(TreeJSON, HostileInputsAreRefused) {
  struct Case {
    std::string json;
    std::string message;  // part of the error text; empty: any error
  };
  // Well-formed JSON under an unknown key, so nothing but its 5000 levels of nesting can get it
  // refused. Skipping unknown values must therefore be bounded in depth too.
  const std::string deep = R"([{"name":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}]";
  // One node more than a tree may hold, each as small as can be: refused
  // before a single node is decoded.
  std::string too_many = "[";
  // The loop writes kMaxTreeNodes empty objects and the line after it adds the last one, which
  // makes the limit plus one. With a limit of 10000000 and three bytes for each element, the text
  // is about 30 MB.
  for (size_t i = 0; i < kMaxTreeNodes; i++) too_many += "{},";
  too_many += "{}]";
  // Several cases sit just past a limit: mode 2048 is octal 04000, above the permission bits (0777
  // is 511); uid 4294967296 is 2^32, one more than 32 bits hold; size 18446744073709551616 is
  // 2^64. The name rules apply to the decoded raw name as well, so "L2V0Yw==" is refused as
  // "/etc".
  const std::vector<Case> cases = {
      {too_many, "tree holds more than 10000000 nodes"},
      {"", ""},
      {"[", ""},
      {"[{]", ""},
      {"{}", ""},
      {"[1]", ""},
      {"[null]", ""},
      {"[]x", ""},
      {R"([{"name":"a"}][])", ""},
      {deep, ""},
      {R"([{"name":5}])", ""},
      {R"([{"name":"a","type":null}])", ""},
      {R"([{"name":"a","mode":"420"}])", ""},
      {R"([{"name":"a","mode":2048}])", "\"mode\" holds more than permission bits"},
      {R"([{"name":"a","uid":4294967296}])", "value of \"uid\" out of range"},
      {R"([{"name":"a","gid":-1}])", ""},
      {R"([{"name":"a","inode":1.5}])", ""},
      {R"([{"name":"a","size":18446744073709551616}])", ""},
      {R"([{"name":"a","mtime":"yesterday"}])", "invalid time \"yesterday\""},
      {R"([{"name":"a","atime":1}])", ""},
      {R"([{"name":"a","content":"abc"}])", ""},
      {R"([{"name":"a","content":{}}])", ""},
      {R"([{"name":"a","content":[1]}])", ""},
      {R"([{"name":"a","content":["zz"]}])", "invalid ID \"zz\""},
      {R"([{"name":"a","subtree":"00"}])", "invalid ID \"00\""},
      {R"([{"name":"a","rawname":"!!!!"}])", "illegal base64"},
      {R"([{"name":"."}])", "node name is a dot entry"},
      {R"([{"name":".."}])", "node name is a dot entry"},
      {R"([{"name":"a/b"}])", "node name holds \"/\""},
      {R"([{"name":"x","rawname":"L2V0Yw=="}])", "node name holds \"/\" (\"/etc\")"},
      {R"([{"name":"a\u0000b"}])", "node name holds NUL"},
      {R"([{"name":"a","linktarget":"x\u0000y"}])", "link target of \"a\" holds NUL"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because the trace would otherwise print the input of many megabytes in
    // full.
    SCOPED_TRACE(c.json.substr(0, 80));
    Tree t;
    // With a node already present, the final check shows that a refused input leaves the tree
    // empty, with neither the old nodes nor a partly decoded list.
    ASSERT_TRUE(t.Insert(namedNode("stale")).ok());
    base::Error err = t.UnmarshalJSON(c.json);
    ASSERT_FALSE(err.ok());
    // An empty expected message is a substring of any text, so those cases only require that there
    // is an error.
    EXPECT_THAT(err.text(), HasSubstr(c.message));
    EXPECT_TRUE(t.Nodes.empty());
  }
}

// ---- building nodes from the file system

struct stat lstatOf(const std::string& path) {
  // lstat and not stat, so a symlink is described itself instead of its target. EXPECT is used
  // because gtest's ASSERT macros return without a value and do not compile in a function that
  // returns one.
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path << ": " << std::strerror(errno);
  return st;
}

void setTimes(const std::string& path, int64_t atime, long ansec, int64_t mtime, long mnsec) {
  // utimensat takes the access time first and the modification time second. AT_SYMLINK_NOFOLLOW
  // makes it act on a link itself. A failed ASSERT leaves this helper only; the calling test goes
  // on.
  struct timespec ts[2] = {{static_cast<time_t>(atime), ansec}, {static_cast<time_t>(mtime), mnsec}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << std::strerror(errno);
}

std::string loginOf(uid_t uid) {
  // A user ID without a passwd entry, as can occur in containers, gives the empty string, and the
  // node's User is expected to match that.
  struct passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "";
}

TEST(NodeFromFileInfo, RegularFileDirectoryAndFifo) {
  testutil::TempDir dir;
  const std::string file = dir / "f.txt";
  testutil::WriteFile(file, "hello");
  // The second link raises the link count to 2. The file is then given mode 04754, whose
  // set-user-ID bit must not appear in the node: 0754 is expected below.
  ASSERT_EQ(0, ::link(file.c_str(), (dir / "hard").c_str()));
  ASSERT_EQ(0, ::chmod(file.c_str(), 04754));
  setTimes(file, 1547737445, 500000000, 1614830767, 123456789);
  const std::string sub = dir / "sub";
  testutil::MakeDirs(sub);
  ASSERT_EQ(0, ::chmod(sub.c_str(), 0750));
  const std::string fifo = dir / "p";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0640));

  struct Case {
    std::string path, name, type;
    uint32_t mode;
    uint64_t size, links;
  };
  // Size and links are expected for the regular file alone. The directory and the fifo must report
  // 0, although lstat gives a directory a link count of its own.
  for (const Case& c : {Case{file, "f.txt", "file", 0754, 5, 2}, Case{sub, "sub", "dir", 0750, 0, 0},
                        Case{fifo, "p", "fifo", 0640, 0, 0}}) {
    SCOPED_TRACE(c.path);
    struct stat st = lstatOf(c.path);
    base::Error err;
    NodePtr n = NodeFromFileInfo(c.path, st, &err);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(c.path, n->path);
    EXPECT_EQ(c.name, n->Name);
    EXPECT_EQ(c.type, n->Type);
    EXPECT_EQ(c.mode, n->Mode);
    EXPECT_EQ(c.size, n->Size);
    EXPECT_EQ(c.links, n->Links);
    EXPECT_EQ(st.st_uid, n->UID);
    EXPECT_EQ(st.st_gid, n->GID);
    EXPECT_EQ(loginOf(st.st_uid), n->User);
    // The group name stays empty while the user name is looked up; just the numeric GID is filled
    // in.
    EXPECT_EQ("", n->Group);
    EXPECT_EQ(st.st_ino, n->Inode);
    EXPECT_EQ(0u, n->Device);
    EXPECT_EQ("", n->LinkTarget);
    // Content stays unset, not an empty list: at this point nothing has read the file, and an
    // empty list would claim that it is an empty file.
    EXPECT_FALSE(n->Content.has_value());
    EXPECT_TRUE(n->Subtree.absent());
    EXPECT_EQ(st.st_ctim.tv_sec, n->ChangeTime.sec);
    EXPECT_EQ(st.st_ctim.tv_nsec, n->ChangeTime.nsec);
    // Times carry the local zone of their instant.
    EXPECT_EQ(base::LocalTime(st.st_mtim).offset, n->ModTime.offset);
  }

  // The exact times are checked for the file, the one path given fixed values by setTimes.
  // Different access and modification times would reveal a swap of the two.
  base::Error err;
  NodePtr n = NodeFromFileInfo(file, lstatOf(file), &err);
  EXPECT_EQ(1614830767, n->ModTime.sec);
  EXPECT_EQ(123456789, n->ModTime.nsec);
  EXPECT_EQ(1547737445, n->AccessTime.sec);
  EXPECT_EQ(500000000, n->AccessTime.nsec);
}

TEST(NodeFromFileInfo, SymlinkTargetAsReadAndVanishedLink) {
  testutil::TempDir dir;
  // A long target (beyond any small first buffer) that does not exist.
  std::string target = "no/such/place/";
  while (target.size() < 3000) target += "x\xff";
  const std::string link = dir / "l";
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));

  struct stat st = lstatOf(link);
  base::Error err;
  NodePtr n = NodeFromFileInfo(link, st, &err);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ("symlink", n->Type);
  EXPECT_EQ(target, n->LinkTarget);
  EXPECT_EQ(0u, n->Size);
  EXPECT_EQ(0u, n->Links);

  // The link goes away between listing and reading: the node comes back
  // with what was filled, together with the error.
  ASSERT_EQ(0, ::unlink(link.c_str()));
  // `st` still describes the removed link, so name, type and inode can be filled from it; reading
  // the target is the step that fails. Callers must therefore look at the error even though the
  // node is not null.
  n = NodeFromFileInfo(link, st, &err);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ENOENT, base::ErrnoOf(err));
  EXPECT_EQ("readlink " + link + ": No such file or directory", err.text());
  ASSERT_NE(nullptr, n);
  EXPECT_EQ("l", n->Name);
  EXPECT_EQ("symlink", n->Type);
  EXPECT_EQ(st.st_ino, n->Inode);
}

TEST(NodeFromFileInfo, SocketAndDevice) {
  testutil::TempDir dir;
  const std::string sock = dir / "s";
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. A longer temporary path cannot be bound, so the socket part
  // is passed over then. The strict comparison leaves room for the terminating NUL.
  if (sock.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    ::close(fd);
    // The file made by bind outlives the closed descriptor, so there is still a socket to lstat
    // here.
    base::Error err;
    NodePtr n = NodeFromFileInfo(sock, lstatOf(sock), &err);
    ASSERT_TRUE(err.ok());
    EXPECT_EQ("socket", n->Type);
    EXPECT_EQ(0u, n->Device);
  }

  // GTEST_SKIP returns from the test, so it comes after the socket checks, which need no special
  // rights.
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  const std::string dev = dir / "null";
  // Root may still be refused mknod, for instance in a container, so the first call skips on
  // failure. Once it has worked, the second is asserted.
  if (::mknod(dev.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  const std::string blk = dir / "blk";
  ASSERT_EQ(0, ::mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 200)));
  base::Error err;
  NodePtr c = NodeFromFileInfo(dev, lstatOf(dev), &err);
  EXPECT_EQ("chardev", c->Type);
  EXPECT_EQ(makedev(1, 3), c->Device);
  EXPECT_EQ(0644u, c->Mode);
  EXPECT_EQ(0u, c->Size);
  // The type names are uneven: a block device is "dev", a character device "chardev". Both carry
  // the device number in Device.
  NodePtr b = NodeFromFileInfo(blk, lstatOf(blk), &err);
  EXPECT_EQ("dev", b->Type);
  EXPECT_EQ(makedev(7, 200), b->Device);
}

// ---- text forms

TEST(NodeString, ListingLinesAndOtherTypes) {
  // Files and directories get a full listing line; the fifo falls back to a short form with type
  // and name. Owner and group are padded to five columns and size to six, and wider values such as
  // 123456 push the line out instead of being cut. Fractions lose their trailing zeros: 120
  // nanoseconds print as .00000012.
  Tree t;
  NodePtr d = namedNode("dir", "dir");
  d->Mode = 0755;
  d->UID = 1000;
  d->GID = 1000;
  d->Size = 4096;
  d->ModTime = timeAt(1547733845, 0, 3600, "CET");
  NodePtr f = namedNode("f", "file");
  f->Mode = 0644;
  f->Size = 3;
  f->ModTime = timeAt(1547733845, 500000000, 3600, "CET");
  NodePtr p = namedNode("p", "fifo");
  NodePtr odd = namedNode("x", "file");
  odd->Mode = 0421;
  odd->UID = 123456;
  odd->Size = 12345678;
  odd->ModTime = timeAt(1614830767, 120, 0, "UTC");
  EXPECT_EQ("drwxr-xr-x  1000  1000   4096 2019-01-17 15:04:05 +0100 CET dir", d->String());
  EXPECT_EQ("-rw-r--r--     0     0      3 2019-01-17 15:04:05.5 +0100 CET f", f->String());
  EXPECT_EQ("<Node(fifo) p>", p->String());
  EXPECT_EQ("-r---w---x 123456     0 12345678 2021-03-04 04:06:07.00000012 +0000 UTC x", odd->String());

  EXPECT_EQ("", t.String());
  ASSERT_TRUE(t.Insert(std::move(p)).ok());
  ASSERT_TRUE(t.Insert(std::move(f)).ok());
  // p went in first but f is listed first, as the tree is kept sorted. Lines are joined by
  // newlines, with none at the end, and an empty tree gives an empty string.
  EXPECT_EQ("-rw-r--r--     0     0      3 2019-01-17 15:04:05.5 +0100 CET f\n<Node(fifo) p>", t.String());
}

// ---- order and lookup

TEST(Tree, InsertKeepsByteOrderAndRefusesDuplicates) {
  Tree t;
  auto found = t.Find("a");
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().Is(ErrNodeNotFound));
  EXPECT_EQ("named node not found", found.error().text());

  for (const char* name : {"b", "a", "B", "ab", "\xff", "a\x80", "aa"}) {
    ASSERT_TRUE(t.Insert(namedNode(name)).ok()) << name;
  }
  // Bytes compare as unsigned: 80 sorts after b (62), so "a\x80" follows "ab", and ff comes last.
  // A signed comparison would put both too early.
  EXPECT_EQ((std::vector<std::string>{"B", "a", "aa", "ab", "a\x80", "b", "\xff"}), namesOf(t));

  // Keeps the node's address, so the checks after the refused insert can tell that the original
  // node is still there and was not swapped for the new "dir" one.
  Node* first_a = *t.Find("a");
  base::Error err = t.Insert(namedNode("a", "dir"));
  EXPECT_TRUE(err.Is(ErrNodeAlreadyInTree));
  EXPECT_EQ("node already present", err.text());
  EXPECT_EQ(7u, t.Nodes.size());
  EXPECT_EQ(first_a, *t.Find("a"));
  EXPECT_EQ("file", (*t.Find("a"))->Type);

  for (const NodePtr& n : t.Nodes) {
    auto f = t.Find(n->Name);
    ASSERT_TRUE(f.ok()) << n->Name;
    EXPECT_EQ(n.get(), *f);
  }
  // The absent names fall before the first entry, between neighbours and after the last one, which
  // covers the ends of a binary search.
  for (const char* absent : {"", "A", "a\x7f", "ba", "\xfe", "\xff\xff"}) {
    EXPECT_TRUE(t.Find(absent).error().Is(ErrNodeNotFound)) << absent;
  }
}

// A tree decoded in another writer's order: lookups find every name (the
// first of a repeated one), inserting keeps refusing present names, and a
// sorted decoded tree still searches by halves.
TEST(Tree, LookupsInAStoredOrderThatIsNotSorted) {
  const std::string fffd = "\xef\xbf\xbd";
  Tree t;
  // An Error converts to true when it holds an error, so ASSERT_FALSE means success here and
  // below.
  ASSERT_FALSE(t.UnmarshalJSON(R"([{"name":"b","type":"file"},{"name":"a"},{"name":"\ufffd","type":"dir"},)"
                               R"({"name":"\ufffd","type":"file"},{"name":"B"},{"name":"c"}])"));
  // "b" stands before "a", so a search by halves could miss names that are present; lookups in
  // this tree have to scan.
  EXPECT_FALSE(t.sorted());
  struct Case {
    std::string name;
    int index;  // -1: not found
  };
  for (const Case& c : {Case{"b", 0}, Case{"a", 1}, Case{fffd, 2}, Case{"B", 4}, Case{"c", 5}, Case{"d", -1},
                        Case{"", -1}, Case{"A", -1}}) {
    SCOPED_TRACE(c.name);
    auto found = t.Find(c.name);
    if (c.index < 0) {
      EXPECT_TRUE(found.error().Is(ErrNodeNotFound));
    } else {
      ASSERT_TRUE(found.ok());
      EXPECT_EQ(t.Nodes[static_cast<size_t>(c.index)].get(), *found);
    }
  }
  EXPECT_EQ("dir", (*t.Find(fffd))->Type);

  EXPECT_TRUE(t.Insert(namedNode("a")).Is(ErrNodeAlreadyInTree));
  // With no sorted position to insert at, the new node goes to the end, as the next check shows.
  ASSERT_FALSE(t.Insert(namedNode("aa")));
  EXPECT_EQ((std::vector<std::string>{"b", "a", fffd, fffd, "B", "c", "aa"}), namesOf(t));
  EXPECT_EQ(t.Nodes.back().get(), *t.Find("aa"));

  // The scan's next tree takes content over from it by name.
  Tree now;
  // Both "c" nodes have default times and inode. The decoded one carries no type, so it is set to
  // "file" below; without that it would not count as the same file.
  ASSERT_FALSE(now.Insert(namedNode("c", "file")));
  (*t.Find("c"))->Type = "file";
  (*t.Find("c"))->Content = std::vector<backend::ID>{idOf('5')};
  ASSERT_FALSE(now.PopulateFrom(t));
  EXPECT_EQ(std::vector<backend::ID>{idOf('5')}, (*now.Find("c"))->Content);

  Tree sorted;
  ASSERT_FALSE(sorted.UnmarshalJSON(R"([{"name":"B"},{"name":"a"},{"name":"b"}])"));
  EXPECT_TRUE(sorted.sorted());
  EXPECT_EQ(sorted.Nodes[1].get(), *sorted.Find("a"));
  // In a tree that was decoded in sorted order, the new name goes to its place between a and b
  // instead of the end.
  ASSERT_FALSE(sorted.Insert(namedNode("ab")));
  EXPECT_EQ((std::vector<std::string>{"B", "a", "ab", "b"}), namesOf(sorted));
}

// ---- unchanged files

TEST(Node, SameContent) {
  // Returns a new node for each call, so a case can alter one side of its pair without touching
  // the other or later cases.
  auto base = [] {
    NodePtr n = namedNode("f", "file");
    n->ModTime = timeAt(1614830767, 123456789, 3600);
    n->ChangeTime = timeAt(1614830800, 7, 3600);
    n->Inode = 42;
    n->Size = 10;
    n->Mode = 0644;
    return n;
  };
  struct Case {
    const char* label;
    std::function<void(Node& now, Node& older)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"identical", [](Node&, Node&) {}, true},
      {"size, mode, owner, links, atime differ",
       [](Node& now, Node&) {
         // None of these fields takes part in the comparison. Name, type, inode, mtime and ctime
         // decide, as the cases further down show one at a time.
         now.Size = 11;
         now.Mode = 0600;
         now.UID = 5;
         now.Links = 3;
         now.AccessTime = timeAt(1, 0, 0);
       },
       true},
      {"same instants in other zones",
       [](Node& now, Node&) {
         now.ModTime = timeAt(1614830767, 123456789, -7200);
         now.ChangeTime = timeAt(1614830800, 7, 0);
       },
       true},
      {"ctime one nanosecond later", [](Node& now, Node&) { now.ChangeTime.nsec++; }, false},
      {"mtime one nanosecond earlier", [](Node& now, Node&) { now.ModTime.nsec--; }, false},
      {"mtime one second later", [](Node& now, Node&) { now.ModTime.sec++; }, false},
      {"other inode", [](Node& now, Node&) { now.Inode = 43; }, false},
      {"other name", [](Node& now, Node&) { now.Name = "g"; }, false},
      {"older is a directory", [](Node&, Node& older) { older.Type = "dir"; }, false},
      {"both symlinks",
       [](Node& now, Node& older) {
         // Equal in all compared fields, yet not the same: the answer is yes for regular files
         // alone.
         now.Type = "symlink";
         older.Type = "symlink";
       },
       false},
  };
  for (const Case& c : cases) {
    NodePtr now = base(), older = base();
    c.change(*now, *older);
    EXPECT_EQ(c.same, now->SameContent(*older)) << c.label;
  }
}

TEST(Tree, PopulateFromCopiesContentOfUnchangedFilesOnly) {
  // Modification time and inode are the same for all these files, so a pair can differ just in
  // ctime, type or content.
  auto file = [](std::string name, int64_t ctime,
                 std::optional<std::vector<backend::ID>> content = std::nullopt) {
    NodePtr n = namedNode(std::move(name), "file");
    n->ModTime = timeAt(1000, 1, 0);
    n->ChangeTime = timeAt(ctime, 0, 0);
    n->Inode = 7;
    n->Content = std::move(content);
    return n;
  };
  // Out of order and with a repeat, because the list describes the sequence of a file's parts:
  // copying must neither sort it nor drop duplicates.
  const std::vector<backend::ID> ids = {idOf('2'), idOf('1'), idOf('2')};

  Tree older;
  ASSERT_TRUE(older.Insert(file("same", 2000, ids)).ok());
  ASSERT_TRUE(older.Insert(file("changed", 2000, std::vector<backend::ID>{idOf('3')})).ok());
  ASSERT_TRUE(older.Insert(file("empty", 2000, std::vector<backend::ID>{})).ok());
  ASSERT_TRUE(older.Insert(file("unknown", 2000)).ok());
  NodePtr was_dir = file("wasdir", 2000, std::vector<backend::ID>{idOf('4')});
  was_dir->Type = "dir";
  ASSERT_TRUE(older.Insert(std::move(was_dir)).ok());

  Tree now;
  ASSERT_TRUE(now.Insert(file("same", 2000)).ok());
  ASSERT_TRUE(now.Insert(file("changed", 2001)).ok());
  ASSERT_TRUE(now.Insert(file("empty", 2000)).ok());
  ASSERT_TRUE(now.Insert(file("unknown", 2000)).ok());
  ASSERT_TRUE(now.Insert(file("wasdir", 2000)).ok());
  ASSERT_TRUE(now.Insert(file("new", 2000)).ok());

  // With nothing to compare against, the call succeeds and leaves all content unset.
  Tree empty;
  ASSERT_TRUE(now.PopulateFrom(empty).ok());
  for (const NodePtr& n : now.Nodes) EXPECT_FALSE(n->Content.has_value()) << n->Name;

  ASSERT_TRUE(now.PopulateFrom(older).ok());
  EXPECT_EQ(ids, (*now.Find("same"))->Content);
  EXPECT_FALSE((*now.Find("changed"))->Content.has_value());
  // The known empty list is copied as a present value, whereas "unknown" matches an older node
  // that has no content itself and so stays unset.
  ASSERT_TRUE((*now.Find("empty"))->Content.has_value());
  EXPECT_TRUE((*now.Find("empty"))->Content->empty());
  EXPECT_FALSE((*now.Find("unknown"))->Content.has_value());
  EXPECT_FALSE((*now.Find("wasdir"))->Content.has_value());
  EXPECT_FALSE((*now.Find("new"))->Content.has_value());
}

// ---- stored trees

// A backend that refuses everything and counts the calls.
class CountingBackend : public backend::Server {
 public:
  // Location and VersionFile return constants and are not counted; the other calls go through
  // refuse().
  std::atomic<int> calls{0};
  base::Error Close() override { return refuse(); }
  base::Error Create(backend::Type, std::string_view, backend::ID*) override { return refuse(); }
  base::Result<std::string> Get(backend::Type, const backend::ID&, uint64_t) override { return refuse(); }
  base::Result<std::optional<uint64_t>> Size(backend::Type, const backend::ID&) override { return refuse(); }
  base::Result<backend::IDs> List(backend::Type) override { return refuse(); }
  std::string Location() const override { return "counting"; }
  base::Error Remove(backend::Type, const backend::ID&) override { return refuse(); }
  base::Result<bool> Test(backend::Type, const backend::ID&) override { return refuse(); }
  std::string VersionFile() const override { return "1\n"; }
  base::Error Sync() override { return refuse(); }

 private:
  // The same Error serves both kinds of return type, since a Result can be built from one.
  base::Error refuse() {
    ++calls;
    return base::Error::New("backend used");
  }
};

TEST(LoadTree, AbsentIDGivesEmptyTreeWithoutTheRepository) {
  CountingBackend be;
  auto key = Key::WithMaster(testutil::MasterKeys(5));
  ContentHandler ch(be, *key);
  // A default-constructed ID is the absent one. The call count of zero below proves that it is
  // handled before the backend is asked; a single access would also make LoadTree fail.
  auto t = LoadTree(ch, backend::ID());
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_TRUE((*t)->Nodes.empty());
  EXPECT_EQ(0, be.calls.load());
}

TEST(LoadTree, StoredTreeComesBackAsWritten) {
  testutil::MemoryServer be;
  auto key = Key::WithMaster(testutil::MasterKeys(5));
  ContentHandler ch(be, *key);

  Tree t;
  NodePtr f = namedNode("\xff name", "file");
  f->ModTime = timeAt(1614830767, 5, 3600);
  f->Content = std::vector<backend::ID>{idOf('c')};
  ASSERT_TRUE(t.Insert(std::move(f)).ok());
  ASSERT_TRUE(t.Insert(namedNode("d", "dir")).ok());
  auto saved = ch.SaveJSON(backend::kTree, t);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // The ID is taken over the compressed JSON, so it follows from the tree's content, and LoadTree
  // accepts this ID.
  EXPECT_EQ(backend::Hash(kolvar::Compress(t.MarshalJSON())), saved->ID);

  auto loaded = LoadTree(ch, saved->ID);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(t.MarshalJSON(), (*loaded)->MarshalJSON());
  // Index 1, because "d" sorts before the byte ff although it was inserted later. The invalid byte
  // survives storage through the raw name key.
  EXPECT_EQ("\xff name", (*loaded)->Nodes[1]->Name);

  // An ID that was never saved gives an error, unlike the absent ID, which gives an empty tree.
  auto missing = LoadTree(ch, idOf('9'));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("Storage ID " + hexOf('9') + " not found", missing.error().text());
}

}  // namespace
}  // namespace kolvar
