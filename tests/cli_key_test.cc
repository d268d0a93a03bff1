// The key command through the real binary: listing with the current key
// marked, adding, removing and changing keys, refusals and usage errors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backend/generic.h"
#include "backend/id.h"
#include "backend/local.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/commands.h"
#include "kolvar/key.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using backend::ID;
using testutil::RunResult;
using testutil::TempDir;

const std::string kHeader =
    " ID          User        Host        Created\n"
    "----------------------------------------------------------------------\n";
const std::string kUsage = "error executing command \"key\": usage: key [list|add|rm|change] [ID]\n";

std::string Failed(const std::string& msg) { return "error executing command \"key\": " + msg + "\n"; }

// One run: its arguments, the passwords it is given ("" for none) and what
// it must give.
struct Want {
  std::string trace;
  std::vector<std::string> args;
  std::string password = e2e::kPassword;
  std::string new_password;
  int status = 0;
  std::string out;
  std::string err;
};

class Key : public ::testing::Test {
 protected:
  void SetUp() override { e2e::InitRepo(repo()); }

  std::string repo() const { return tmp_ / "repo"; }

  RunResult Run(const Want& w) const {
    testutil::RunOptions o = e2e::RepoEnv(repo());
    o.env["TZ"] = "UTC";
    o.env["KOLVAR_PASSWORD"] = w.password;
    if (!w.new_password.empty()) o.env["KOLVAR_NEWPASSWORD"] = w.new_password;
    return testutil::RunPelmar(w.args, o);
  }

  // Runs all at once (each spends most of its time deriving keys) and checks
  // each.
  void CheckAll(const std::vector<Want>& wants) const {
    std::vector<RunResult> got(wants.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < wants.size(); i++) threads.emplace_back([&, i] { got[i] = Run(wants[i]); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < wants.size(); i++) {
      SCOPED_TRACE(wants[i].trace);
      EXPECT_EQ(wants[i].status, got[i].status);
      EXPECT_EQ(wants[i].out, got[i].out);
      EXPECT_EQ(wants[i].err, got[i].err);
    }
  }

  // IDs of the key files in listing order.
  backend::IDs KeyFiles() const {
    auto be = backend::OpenLocal(repo());
    EXPECT_TRUE(be.ok()) << be.error().text();
    if (!be.ok()) return {};
    auto ids = (*be)->List(backend::kKey);
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : backend::IDs();
  }

  // The key list table with `current` marked: a row per key file of
  // `shown`, in that order, with the fields read from the file itself and the
  // ID cut to the prefix length over all key files.
  std::string Table(const backend::IDs& shown, const ID& current) const {
    auto be = backend::OpenLocal(repo());
    EXPECT_TRUE(be.ok());
    if (!be.ok()) return "";
    auto plen = backend::PrefixLength(**be, backend::kKey);
    EXPECT_TRUE(plen.ok());
    std::string out = kHeader;
    for (const ID& id : shown) {
      auto file = (*be)->Get(backend::kKey, id, testutil::kAnySize);
      EXPECT_TRUE(file.ok()) << id.String();
      kolvar::Key k;
      EXPECT_TRUE(k.UnmarshalJSON(file.ok() ? file.value() : "").ok()) << id.String();
      out += base::Sprintf("%s%-10s  %-10s  %-10s  %s\n", id == current ? "*" : " ",
                           id.String().substr(0, 2 * static_cast<size_t>(*plen)).c_str(), k.Username.c_str(),
                           k.Hostname.c_str(), base::FormatDateTime(k.Created).c_str());
    }
    return out;
  }

  // The ID named in "saved new key as ID\n", which must be all of `out`.
  static ID SavedKey(const std::string& out) {
    std::smatch m;
    if (!std::regex_match(out, m, std::regex("saved new key as ([0-9a-f]{64})\n"))) {
      ADD_FAILURE() << "no saved key in: " << out;
      return ID();
    }
    auto id = backend::ParseID(m[1].str());
    return id.ok() ? *id : ID();
  }

  TempDir tmp_;
};

// A prefix of even length that all of `ids` share (possibly empty).
std::string CommonPrefix(const backend::IDs& ids) {
  std::string p = ids.front().String();
  for (const ID& id : ids) {
    size_t n = 0;
    const std::string s = id.String();
    while (n < p.size() && p[n] == s[n]) n++;
    p.resize(n);
  }
  p.resize(p.size() & ~size_t{1});
  return p;
}

TEST_F(Key, ListAddAndRemove) {
  const backend::IDs first = KeyFiles();
  ASSERT_EQ(1u, first.size());
  const ID current = first[0];
  const std::string refused = Failed("refusing to remove key currently used to access repository");

  CheckAll({
      {"list of one key", {"key", "list"}, e2e::kPassword, "", 0, Table(first, current), ""},
      {"no word", {"key"}, e2e::kPassword, "", 1, "", kUsage},
      {"rm without an ID", {"key", "rm"}, e2e::kPassword, "", 1, "", kUsage},
      {"rm with two IDs",
       {"key", "rm", current.String(), current.String()},
       e2e::kPassword,
       "",
       1,
       "",
       kUsage},
      {"unknown word", {"key", "show", "x"}, e2e::kPassword, "", 0, "", ""},
      {"rm of the current key", {"key", "rm", current.String()}, e2e::kPassword, "", 1, "", refused},
      {"rm of the current key by prefix",
       {"key", "rm", current.String().substr(0, 6)},
       e2e::kPassword,
       "",
       1,
       "",
       refused},
      {"rm of an unknown prefix",
       {"key", "rm", current.String()[0] == 'f' ? "00" : "ff"},
       e2e::kPassword,
       "",
       1,
       "",
       Failed("no ID found")},
      {"add without a new password and no terminal",
       {"key", "add"},
       e2e::kPassword,
       "",
       2,
       "enter password for new key: ",
       "unable to read password: standard input is not a terminal\n"},
  });
  ASSERT_EQ(first, KeyFiles());

  RunResult added = Run({"add", {"key", "add"}, e2e::kPassword, "second"});
  ASSERT_EQ(0, added.status) << added.err;
  EXPECT_EQ("", added.err);
  const ID second = SavedKey(added.out);
  // Listing order is ascending ID order.
  backend::IDs keys = {current, second};
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys, KeyFiles());

  // A key file that is no key file is left out of the list without a word.
  {
    auto be = backend::OpenLocal(repo());
    ASSERT_TRUE(be.ok());
    ID junk;
    ASSERT_TRUE((*be)->Create(backend::kKey, "{\"created\":5}", &junk).ok());
  }

  CheckAll({
      {"list with the first password", {"key", "list"}, e2e::kPassword, "", 0, Table(keys, current), ""},
      {"list with the second password", {"key", "list"}, "second", "", 0, Table(keys, second), ""},
      {"rm of a prefix of several",
       {"key", "rm", CommonPrefix(KeyFiles())},
       e2e::kPassword,
       "",
       1,
       "",
       Failed("multiple IDs with prefix found")},
  });
  ASSERT_EQ(3u, KeyFiles().size());

  CheckAll({{"rm of the second key by prefix",
             {"key", "rm", second.String().substr(0, 8)},
             e2e::kPassword,
             "",
             0,
             "removed key " + second.String() + "\n",
             ""}});
  for (const ID& id : KeyFiles()) EXPECT_NE(second, id);
  EXPECT_EQ(2u, KeyFiles().size());
}

TEST_F(Key, ChangeReplacesTheCurrentKey) {
  const backend::IDs before = KeyFiles();
  ASSERT_EQ(1u, before.size());

  RunResult changed = Run({"change", {"key", "change"}, e2e::kPassword, "changed"});
  ASSERT_EQ(0, changed.status) << changed.err;
  EXPECT_EQ("", changed.err);
  const ID fresh = SavedKey(changed.out);
  ASSERT_EQ(backend::IDs{fresh}, KeyFiles());

  CheckAll({
      {"old password",
       {"key", "list"},
       e2e::kPassword,
       "",
       2,
       "",
       "unable to open repo: no key could be found\n"},
      {"new password", {"key", "list"}, "changed", "", 0, Table({fresh}, fresh), ""},
  });
}

TEST_F(Key, FailedKeyCreationChangesNothing) {
  // New objects are written through tmp first: a file in its place makes
  // every store fail while reading keeps working.
  testutil::RemoveAll(tmp_ / "repo/tmp");
  testutil::WriteFile(tmp_ / "repo/tmp", "");
  const backend::IDs before = KeyFiles();

  std::vector<RunResult> got(2);
  std::thread add([&] { got[0] = Run({"add", {"key", "add"}, e2e::kPassword, "new"}); });
  got[1] = Run({"change", {"key", "change"}, e2e::kPassword, "new"});
  add.join();
  const std::string prefix =
      "error executing command \"key\": creating new key failed: open " + repo() + "/tmp/temp-";
  for (const RunResult& r : got) {
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    // The error text ends in a newline of its own, and the report adds one:
    // the report ends with an empty line.
    EXPECT_TRUE(r.err.ends_with(": Not a directory\n\n")) << r.err;
  }
  EXPECT_EQ(before, KeyFiles());

  // The command's own message ends in a newline, on top of the one the
  // report adds.
  auto be = backend::OpenLocal(repo());
  ASSERT_TRUE(be.ok());
  auto key = kolvar::SearchKey(**be, e2e::kPassword);
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_EQ(0, setenv("KOLVAR_NEWPASSWORD", "new", 1));
  const std::string err = pelmar::commandKey(**be, **key, {"add"}).text();
  unsetenv("KOLVAR_NEWPASSWORD");
  EXPECT_TRUE(err.starts_with("creating new key failed: open " + repo() + "/tmp/temp-")) << err;
  EXPECT_TRUE(err.ends_with(": Not a directory\n")) << err;
  EXPECT_EQ(before, KeyFiles());
}

}  // namespace
