/*
 * Checks the backend helpers Find, FindSnapshot, PrefixLength, Each and EachID against an
 * in-memory server instead of a real store. A test fills the fake with IDs, calls a helper on it
 * and compares the ID, number, callback arguments or error that comes back. The fake can be told
 * to fail its listing or the reading of one ID, which shows whether a helper passes such an error
 * on or hands it to the callback. Its count of List calls shows when a lookup was skipped.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/generic.h"
#include "base/strings.h"

namespace backend {
namespace {

// A text that does not parse records a failure and yields the absent ID, so the calling test goes
// on.
ID Parsed(const std::string& text) {
  base::Result<ID> r = ParseID(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  return r.ok() ? *r : ID();
}

// A server that lists a fixed set of IDs per type, in the order given, and
// returns stored bytes for the ones that have them.
class FakeServer final : public Server {
 public:
  void Add(Type t, const ID& id, std::string content = "") {
    // An ID added twice is listed twice, though its content is stored once. The "duplicate" case
    // of PrefixLength depends on that.
    lists_[std::string(t)].push_back(id);
    contents_[{std::string(t), id.String()}] = std::move(content);
  }
  // Keyed by the ID alone, so reading it fails under whatever type it was added.
  void FailGet(const ID& id) { fail_get_.insert(id.String()); }

  base::Error list_err;
  int list_calls = 0;

  base::Result<IDs> List(Type t) override {
    // Counted before the error is looked at, so a failing listing counts as a call too.
    list_calls++;
    if (list_err) return list_err;
    // A type nothing was added for gets an empty list here, not an error.
    return lists_[std::string(t)];
  }
  base::Result<std::string> Get(Type t, const ID& id, uint64_t max_size) override {
    if (fail_get_.count(id.String())) return base::Errorf("cannot read %s", id.String().c_str());
    // at() throws for an ID that was never added, so a test must Add before it reads.
    const std::string& content = contents_.at({std::string(t), id.String()});
    // The limit is inclusive: content of exactly max_size bytes is returned.
    if (content.size() > max_size) return base::Errorf("%s is too large", id.String().c_str());
    return content;
  }
  base::Result<std::optional<uint64_t>> Size(Type t, const ID& id) override {
    auto it = contents_.find({std::string(t), id.String()});
    if (it == contents_.end()) return std::optional<uint64_t>();
    return std::optional<uint64_t>(it->second.size());
  }
  base::Error Close() override { return base::Error(); }
  base::Error Create(Type, std::string_view, ID*) override { return base::Error::New("read-only"); }
  std::string Location() const override { return "fake"; }
  base::Error Remove(Type, const ID&) override { return base::Error::New("read-only"); }
  base::Result<bool> Test(Type, const ID&) override { return false; }
  std::string VersionFile() const override { return "1\n"; }
  base::Error Sync() override { return base::Error(); }

 private:
  std::map<std::string, IDs> lists_;
  std::map<std::pair<std::string, std::string>, std::string> contents_;
  std::set<std::string> fail_get_;
};

// 8 chosen digits and 56 filler digits make the 64 of a full ID. kA and kB share six digits, and
// kC shares the first four with both.
const std::string kA = "aabbcc01" + std::string(56, '1');
const std::string kB = "aabbcc02" + std::string(56, '2');
const std::string kC = "aabbdd00" + std::string(56, '3');

class FindTest : public ::testing::Test {
 protected:
  FindTest() {
    for (const std::string& s : {kA, kB, kC}) be_.Add(kData, Parsed(s));
    // With kC as the single snapshot, a prefix that is ambiguous among the data IDs can still be
    // unique among snapshots.
    be_.Add(kSnapshot, Parsed(kC));
  }
  FakeServer be_;
};

// Malformed hex is reported as such and not as a missing match: "aabbzz" starts no ID, yet the
// error names the digit.
TEST_F(FindTest, Resolves) {
  struct Case {
    std::string prefix;
    std::string want;  // full ID text, or the error text
  } cases[] = {
      {"aabbcc01", kA},
      {"aabbdd", kC},
      {kB, kB},
      {"aabbcc", "multiple IDs with prefix found"},  // a third ID also matches
      {"aa", "multiple IDs with prefix found"},
      {"", "multiple IDs with prefix found"},
      {"ff", "no ID found"},
      {kA + "00", "no ID found"},  // longer than any ID
      {"aabbdd0", "hex text of odd length"},  // exactly one ID starts so
      {"aabbzz", "invalid hex digit \"z\""},
  };
  for (const Case& c : cases) {
    base::Result<ID> r = Find(be_, kData, c.prefix);
    EXPECT_EQ(c.want, r.ok() ? r->String() : r.error().text()) << c.prefix;
  }
}

TEST_F(FindTest, SentinelsAndListingErrors) {
  EXPECT_TRUE(Find(be_, kData, "aa").error().Is(ErrMultipleIDMatches));
  EXPECT_TRUE(Find(be_, kData, "ff").error().Is(ErrNoIDPrefixFound));
  // The empty prefix matches whatever is listed, so the count decides: no keys give the no-match
  // error, one snapshot resolves, and three data IDs are ambiguous.
  EXPECT_TRUE(Find(be_, kKey, "").error().Is(ErrNoIDPrefixFound));
  base::Result<ID> only = Find(be_, kSnapshot, "");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(kC, only->String());

  be_.list_err = base::Error::New("listing broke");
  // The listing error comes back equal to the original, not turned into a no-match error.
  EXPECT_EQ(be_.list_err, Find(be_, kData, "aa").error());
}

TEST_F(FindTest, FindSnapshot) {
  // Full IDs are taken as they are, without looking anything up.
  std::string absent = std::string(64, 'e');
  base::Result<ID> r = FindSnapshot(be_, absent);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(absent, r->String());
  EXPECT_EQ(0, be_.list_calls);

  r = FindSnapshot(be_, "aabb");  // only the snapshot list counts
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(kC, r->String());
  // Two data IDs start with "aabbcc" but no snapshot does, so this is a miss and not an ambiguity.
  EXPECT_EQ("no ID found", FindSnapshot(be_, "aabbcc").error().text());
  EXPECT_EQ("hex text of odd length", FindSnapshot(be_, "aab").error().text());
}

// The result counts bytes, not hex digits, and is at least 4. In the unsorted case the closest two
// IDs share 12 digits, or 6 bytes, and differ in the next digit, so 7 bytes are needed. Equal IDs
// cannot be told apart and give the full 32.
TEST(PrefixLength, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    int want;
  } cases[] = {
      {"empty", {}, 4},
      {"one", {kA}, 4},
      {"differ in first byte", {"00" + std::string(62, '0'), "01" + std::string(62, '0')}, 4},
      {"differ in fifth byte", {"0102030400" + std::string(54, '0'), "0102030401" + std::string(54, '0')}, 5},
      {"unsorted, closest pair in the middle",
       {"ff" + std::string(62, '0'), std::string(12, '1') + "0" + std::string(51, '0'),
        std::string(12, '1') + "8" + std::string(51, '0'), "00" + std::string(62, '0')},
       7},
      {"differ in last byte", {std::string(62, '0') + "00", std::string(62, '0') + "01"}, 32},
      {"differ in byte 31", {std::string(60, '0') + "0000", std::string(60, '0') + "0100"}, 31},
      {"duplicate", {kA, kB, kA}, 32},
  };
  for (const Case& c : cases) {
    FakeServer be;
    for (const std::string& s : c.ids) be.Add(kData, Parsed(s));
    base::Result<int> r = PrefixLength(be, kData);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(c.want, *r) << c.what;
  }

  FakeServer failing;
  failing.list_err = base::Error::New("listing broke");
  EXPECT_EQ(failing.list_err, PrefixLength(failing, kData).error());
}

TEST(Each, VisitsAllAndPassesReadErrors) {
  FakeServer be;
  ID ids[] = {Parsed(kA), Parsed(kB), Parsed(kC)};
  be.Add(kKey, ids[0], "first");
  be.Add(kKey, ids[1], "second");
  be.Add(kKey, ids[2], "third");
  be.FailGet(ids[1]);

  std::vector<std::string> seen;
  base::Error err = Each(be, kKey, 1000, [&](const ID& id, const std::string* content, const base::Error& e) {
    // "-" stands for a null content pointer. The error text is empty after a good read, which
    // leaves the trailing space in the expected strings.
    seen.push_back(id.String().substr(0, 8) + " " + (content ? *content : "-") + " " + e.text());
  });
  // One unreadable object reaches the callback as an error and does not stop the walk or become
  // the result of Each.
  EXPECT_FALSE(err);
  std::vector<std::string> want = {"aabbcc01 first ", "aabbcc02 - cannot read " + kB, "aabbdd00 third "};
  EXPECT_EQ(want, seen);

  std::vector<std::string> listed;
  EXPECT_FALSE(EachID(be, kKey, [&](const ID& id) { listed.push_back(id.String()); }));
  EXPECT_EQ((std::vector<std::string>{kA, kB, kC}), listed);

  be.list_err = base::Error::New("listing broke");
  int calls = 0;
  EXPECT_EQ(be.list_err,
            Each(be, kKey, 1000, [&](const ID&, const std::string*, const base::Error&) { calls++; }));
  EXPECT_EQ(be.list_err, EachID(be, kKey, [&](const ID&) { calls++; }));
  // Both walks add to the same counter, so zero shows that neither called back after the failed
  // listing.
  EXPECT_EQ(0, calls);
}

}  // namespace
}  // namespace backend
