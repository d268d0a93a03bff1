/*
 * Pins down how an ID behaves as a value: hashing, parsing from hex, printing, comparing, sorting
 * and the JSON form. Expected values are known SHA-256 digests or IDs built from hex text whose
 * order is plain to see. The absent ID, which a default-constructed ID is, gets checks of its own,
 * because it prints as empty text that neither ParseID nor UnmarshalJSON accepts back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "backend/id.h"
#include "base/strings.h"
#include "tests/test_util.h"

namespace backend {
namespace {

// The SHA-256 of empty input, so Hash("") must print exactly this.
const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

ID Parsed(const std::string& text) {
  base::Result<ID> r = ParseID(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  return r.ok() ? *r : ID();
}

// An ID of 31 zero bytes followed by `last`.
ID Small(int last) { return Parsed(std::string(62, '0') + base::Sprintf("%02x", last)); }

TEST(ID, HashAndText) {
  EXPECT_EQ(kEmptyDigest, Hash("").String());
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hash("abc").String());
  EXPECT_EQ(Hash("abc"), IDFromData("abc"));
  EXPECT_EQ(32u, Hash("abc").bytes().size());
}

TEST(ID, AbsentIsNotZeroBytes) {
  ID absent;
  ID zero = Parsed(std::string(64, '0'));
  EXPECT_TRUE(absent.absent());
  EXPECT_TRUE(zero.present());
  // 32 zero bytes are a real value; treating them as absent would merge two different states.
  EXPECT_NE(absent, zero);
  EXPECT_EQ("", absent.String());
  EXPECT_EQ("", std::string(absent.bytes()));
  EXPECT_EQ("\"\"", absent.MarshalJSON());
  EXPECT_EQ(ID(), absent);
}

TEST(ID, ParseUpperCaseGivesLowerText) {
  std::string upper = kEmptyDigest;
  // Changes the letters a to f and leaves the digits alone, so parsing must accept either case and
  // print lower case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(kEmptyDigest, Parsed(upper).String());
  EXPECT_EQ(Hash(""), Parsed(upper));
}

// The order of the checks shows in the errors. 63 digits are called odd rather than of the wrong
// length, and a blank before 64 digits is reported as a bad digit although 65 characters are odd
// too.
TEST(ID, ParseRefusals) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {std::string(62, 'a'), "invalid length for sha256 hash"},
      {std::string(66, 'a'), "invalid length for sha256 hash"},
      {"", "invalid length for sha256 hash"},
      {std::string(63, 'a'), "hex text of odd length"},
      {std::string(63, 'a') + "g", "invalid hex digit \"g\""},
      {" " + std::string(64, 'a'), "invalid hex digit \" \""},
  };
  for (const Case& c : cases) {
    base::Result<ID> r = ParseID(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(c.err, r.error().text()) << c.text;
  }
}

TEST(ID, EqualString) {
  ID id = Hash("");
  base::Result<bool> r = id.EqualString(kEmptyDigest);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  r = id.EqualString(std::string(64, '0'));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // Text that is not hex of even length is an error, not a mere "not equal", so a caller must look
  // at ok() before the value.
  r = id.EqualString("abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("hex text of odd length", r.error().text());
}

// The sign is the reverse of the strcmp convention: one.Compare(two) is positive because two is
// larger. Code that sorts through Compare has to allow for this.
TEST(ID, CompareComparesArgumentAgainstReceiver) {
  ID one = Small(1), two = Small(2);
  EXPECT_GT(one.Compare(two), 0);  // argument sorts after the receiver
  EXPECT_LT(two.Compare(one), 0);  // argument sorts before the receiver
  EXPECT_EQ(0, one.Compare(Small(1)));
  // The first differing byte decides, not the later ones.
  ID high_first = Parsed("01" + std::string(62, '0'));
  EXPECT_LT(high_first.Compare(Small(0xff)), 0);
  // The absent ID sorts before every present one.
  EXPECT_GT(ID().Compare(one), 0);
  EXPECT_LT(one.Compare(ID()), 0);
  EXPECT_EQ(0, ID().Compare(ID()));
}

TEST(ID, SortIsAscendingByteOrder) {
  IDs ids = {Hash("a"), Small(2), Parsed("ff" + std::string(62, '0')), Small(1), Hash("b")};
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); i++) {
    // Lower-case hex sorts like the bytes it spells, since '0' to '9' come before 'a' to 'f' in
    // ASCII, so text order can check byte order.
    EXPECT_LT(ids[i - 1].String(), ids[i].String());
    EXPECT_TRUE(ids[i - 1] < ids[i]);
    EXPECT_FALSE(ids[i] < ids[i - 1]);
  }
  // std::sort needs a strict ordering, in which no element is less than itself.
  EXPECT_FALSE(ids[0] < ids[0]);
}

TEST(ID, JSONRoundTrip) {
  ID id = Hash("abc");
  EXPECT_EQ("\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"", id.MarshalJSON());
  ID back;
  ASSERT_FALSE(back.UnmarshalJSON(id.MarshalJSON()));
  EXPECT_EQ(id, back);

  ID spaced;
  // JSON white space is accepted on both sides of the string: blank, newline and tab before it,
  // carriage return and newline after it.
  ASSERT_FALSE(spaced.UnmarshalJSON(" \n\t\"" + std::string(kEmptyDigest) + "\"\r\n"));
  EXPECT_EQ(Hash(""), spaced);
}

TEST(ID, UnmarshalJSONRefusalsLeaveIDUnchanged) {
  std::string hex = kEmptyDigest;
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {"", "invalid JSON for ID: expected a string"},
      {"null", "invalid JSON for ID: expected a string"},
      {hex, "invalid JSON for ID: expected a string"},
      {"\"" + hex, "invalid JSON for ID: unterminated string"},
      {"\"" + hex + "\"x", "invalid JSON for ID: unexpected data after the string"},
      {"\"" + hex + "\"\"\"", "invalid JSON for ID: unexpected data after the string"},
      {"\"\\u0065" + hex.substr(1) + "\"", "invalid JSON for ID: escape sequence in an ID string"},
      {"\"\"", "invalid length for sha256 hash"},
      {"\"" + hex + "00\"", "invalid length for sha256 hash"},
      {"\"" + hex.substr(1) + "\"", "hex text of odd length"},
      {"\"" + hex.substr(1) + "x\"", "invalid hex digit \"x\""},
  };
  for (const Case& c : cases) {
    // Starting from a known value reveals a refusal that has already overwritten part of the ID.
    ID id = Hash("keep");
    base::Error err = id.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(c.err, err.text()) << c.json;
    EXPECT_EQ(Hash("keep"), id) << c.json;
  }
}

}  // namespace
}  // namespace backend
