// Label: concurrent
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/id.h"
#include "kolvar/bloblist.h"

namespace kolvar {

// Readable failure output for records.
static void PrintTo(const Blob& b, std::ostream* os) {
  *os << "{id " << b.ID.String().substr(0, 12) << " size " << b.Size << " sid "
      << b.Storage.String().substr(0, 12) << " ssize " << b.StorageSize << "}";
}

namespace {

// An ID of 32 bytes equal to `b`, except the last one, which is `last`.
backend::ID idOf(uint8_t b, uint8_t last) {
  uint8_t bytes[32];
  std::fill(bytes, bytes + 32, b);
  bytes[31] = last;
  return backend::ID::FromBytes(bytes);
}

// Gives the last byte the same value as the rest, so all 32 bytes equal `b` and IDs made this way
// sort in the order of their argument.
backend::ID idOf(uint8_t b) { return idOf(b, b); }

// Fills the 32 bytes from four 64-bit draws. The generator comes by reference, so each call moves
// it on; a copy would yield the same ID every time.
backend::ID randomID(std::mt19937_64& rng) {
  uint64_t w[4] = {rng(), rng(), rng(), rng()};
  return backend::ID::FromBytes(w);
}

// The text form used to build expected JSON: the two lower-case hex digits of `b` repeated 32
// times, so hex(0xaa) is 64 letters 'a'.
std::string hex(uint8_t b) { return idOf(b).String(); }

TEST(BlobList, MarshalWritesAscendingCompactRecordsLeavingOutEmptyFields) {
  std::shared_ptr<BlobList> bl = NewBlobList();
  // An empty list encodes as an empty array, not as null, though UnmarshalTable shows that
  // decoding takes both.
  EXPECT_EQ("[]", bl->MarshalJSON());

  // Inserted in descending order; one record without size, one with nothing
  // but its ID.
  bl->Insert(Blob{.ID = idOf(0xcc), .Size = 5, .Storage = idOf(0x0c), .StorageSize = 53});
  // A zero size is left out by itself: "sid" and "ssize" of the same record must still be written.
  bl->Insert(Blob{.ID = idOf(0xbb), .Size = 0, .Storage = idOf(0x0b), .StorageSize = 48});
  bl->Insert(Blob{.ID = idOf(0xaa)});
  const std::string want = "[{\"id\":\"" + hex(0xaa) + "\"}," + "{\"id\":\"" + hex(0xbb) + "\",\"sid\":\"" +
                           hex(0x0b) + "\",\"ssize\":48}," + "{\"id\":\"" + hex(0xcc) +
                           "\",\"size\":5,\"sid\":\"" + hex(0x0c) + "\",\"ssize\":53}]";
  EXPECT_EQ(want, bl->MarshalJSON());
  EXPECT_EQ(3u, bl->Len());
}

TEST(BlobList, FirstRecordForAnIDWins) {
  BlobList bl;
  const Blob first{.ID = idOf(1), .Size = 10, .Storage = idOf(2), .StorageSize = 58};
  bl.Insert(first);
  bl.Insert(Blob{.ID = idOf(1), .Size = 99, .Storage = idOf(3), .StorageSize = 147});
  EXPECT_EQ(1u, bl.Len());
  // The query carries the size of the ignored second record, yet the first one comes back: lookup
  // goes by ID alone.
  base::Result<Blob> got = bl.Find(Blob{.ID = idOf(1), .Size = 99});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(first, *got);
}

TEST(BlobList, FindMissing) {
  BlobList bl;
  base::Result<Blob> r = bl.Find(Blob{.ID = idOf(5)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrBlobNotFound));
  EXPECT_EQ("Blob not found", r.error().text());
  // A failed lookup still has a readable value, which is an empty record.
  EXPECT_TRUE(r.value().empty());

  bl.Insert(Blob{.ID = idOf(1)});
  bl.Insert(Blob{.ID = idOf(3)});
  // With 1 and 3 stored, these fall before, between and after the stored IDs, so a lookup that
  // stops at a neighbour would show. int{b} prints a number where a uint8_t would print as a
  // character.
  for (uint8_t b : {0, 2, 4, 0xff}) {
    EXPECT_TRUE(bl.Find(Blob{.ID = idOf(b)}).error().Is(ErrBlobNotFound)) << int{b};
  }
  // Differs from a stored ID in the last byte only.
  EXPECT_TRUE(bl.Find(Blob{.ID = idOf(3, 4)}).error().Is(ErrBlobNotFound));
}

// Random inserts mixed with encodings (each of which sorts what was added
// since the one before) agree with a sorted reference at every step.
TEST(BlobList, OrderSurvivesInsertsBetweenEncodings) {
  // The fixed seed gives the same IDs on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  BlobList bl;
  std::map<std::string, Blob> reference;  // keyed by hex, which sorts like the bytes
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 3000; i++) {
      // The storage size uses the full 64-bit range, so the JSON round trip below also fails if
      // large numbers lose precision, as they would when passing through a double.
      Blob b{.ID = randomID(rng), .Size = rng() % 1000, .Storage = randomID(rng), .StorageSize = rng()};
      bl.Insert(b);
      // emplace leaves an existing entry alone, the same first-wins rule that the list follows.
      reference.emplace(b.ID.String(), b);
      // The entry taken is the smallest ID so far, often one from an earlier round that has
      // already been sorted. Its size is raised by one, so an overwrite would break the comparison
      // with the reference.
      if (i % 7 == 0) {  // re-insert a known ID with other fields: ignored
        Blob again = reference.begin()->second;
        again.Size++;
        bl.Insert(again);
      }
    }
    std::vector<Blob> want;
    for (const auto& [k, b] : reference) want.push_back(b);
    ASSERT_EQ(want, bl.Records()) << "round " << round;

    BlobList decoded;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that decoding
    // succeeded.
    ASSERT_FALSE(decoded.UnmarshalJSON(bl.MarshalJSON()));
    ASSERT_EQ(want, decoded.Records());
  }
  for (const auto& [k, b] : reference) {
    base::Result<Blob> got = bl.Find(Blob{.ID = b.ID});
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(b, *got);
  }
}

TEST(BlobList, Merge) {
  const Blob a1{.ID = idOf(1), .Size = 1, .Storage = idOf(0x11), .StorageSize = 49};
  const Blob a2{.ID = idOf(2), .Size = 2, .Storage = idOf(0x12), .StorageSize = 50};
  const Blob b2{.ID = idOf(2), .Size = 7, .Storage = idOf(0x22), .StorageSize = 55};
  const Blob b3{.ID = idOf(3), .Size = 3, .Storage = idOf(0x23), .StorageSize = 51};

  BlobList a, b;
  a.Insert(a1);
  a.Insert(a2);
  b.Insert(b3);
  b.Insert(b2);

  // Only records missing in the receiver are added; its own stay.
  b.Merge(a);
  // ID 2 is in both lists with different fields: b keeps its own size 7 and does not take the 2
  // from a.
  EXPECT_EQ((std::vector<Blob>{a1, b2, b3}), b.Records());
  EXPECT_EQ((std::vector<Blob>{a1, a2}), a.Records());

  // Source and receiver are the same object here; the call must return and add nothing.
  b.Merge(b);
  EXPECT_EQ(3u, b.Len());

  // Into an empty list, then on with inserts: the copy is independent.
  BlobList empty;
  empty.Merge(b);
  empty.Insert(Blob{.ID = idOf(0)});
  EXPECT_EQ((std::vector<Blob>{Blob{.ID = idOf(0)}, a1, b2, b3}), empty.Records());
  EXPECT_EQ(b2, *empty.Find(Blob{.ID = idOf(2)}));
  EXPECT_EQ(3u, b.Len());
}

TEST(BlobList, MergeOfLargeListsKeepsEveryIDOnce) {
  std::mt19937_64 rng(7);
  BlobList a, b;
  std::vector<Blob> shared;
  for (int i = 0; i < 20000; i++) {
    // Size marks where a record came from: 1 was inserted into a, 2 is b's version of an ID shared
    // with a, 3 exists in b only.
    Blob x{.ID = randomID(rng), .Size = 1};
    a.Insert(x);
    if (i % 2 == 0) {
      Blob y = x;
      y.Size = 2;
      b.Insert(y);
    }
    b.Insert(Blob{.ID = randomID(rng), .Size = 3});
  }
  b.Merge(a);
  // b: 20000 of its own and 10000 shared with a; a adds its other 10000.
  EXPECT_EQ(40000u, b.Len());
  for (const Blob& r : a.Records()) {
    base::Result<Blob> got = b.Find(r);
    ASSERT_TRUE(got.ok());
    // Shared IDs keep b's record.
    ASSERT_TRUE(got->Size == 1 || got->Size == 2);
  }
  // Counts b's versions of the shared IDs. The loop above accepts size 1 as well, so only this
  // count notices a shared record replaced by the one from a.
  size_t kept_b = 0;
  for (const Blob& r : b.Records()) kept_b += r.Size == 2;
  EXPECT_EQ(10000u, kept_b);
}

// Decoding stored maps, which may come from a hostile repository.
TEST(BlobList, UnmarshalTable) {
  const std::string A = hex(0xaa), B = hex(0xbb), S = hex(0x05);
  struct Case {
    std::string name;
    std::string json;
    // "*" stands for a failure whose text is not checked.
    std::string err;            // empty: success
    std::vector<Blob> records;  // on success, ascending
  };
  const Blob ra{.ID = idOf(0xaa), .Size = 1, .Storage = idOf(0x05), .StorageSize = 49};
  const Blob rb{.ID = idOf(0xbb), .Size = 2};
  // Offsets in the expected errors count bytes from 0. In "[{},1]" the 1 sits at offset 4; for the
  // short ID, 13 is the position just after the closing quote of "abcd". The size limit is tested
  // on both sides: 18446744073709551615 is UINT64_MAX and decodes, one more fails. Records without
  // an ID share the empty ID, so the first of them wins and the size 5 of the second is dropped.
  const std::vector<Case> cases = {
      {"empty array", "[]", "", {}},
      {"null", "null", "", {}},
      {"canonical", "[{\"id\":\"" + A + "\",\"size\":1,\"sid\":\"" + S + "\",\"ssize\":49}]", "", {ra}},
      {"blanks, key order, unknown keys, upper-case hex",
       " [ { \"ssize\" : 49 , \"x\" : [1,{\"y\":2}], \"sid\" : \"" + hex(0x05) + "\", \"size\":1, \"id\":\"" +
           std::string(64, 'A') + "\"} ] ",
       "",
       {ra}},
      {"null fields and empty IDs",
       "[{\"id\":\"" + B + "\",\"size\":2,\"sid\":\"\",\"ssize\":null}]",
       "",
       {rb}},
      {"unsorted",
       "[{\"id\":\"" + B + "\",\"size\":2},{\"id\":\"" + A + "\",\"size\":1,\"sid\":\"" + S +
           "\",\"ssize\":49}]",
       "",
       {ra, rb}},
      {"duplicates: first wins",
       "[{\"id\":\"" + B + "\",\"size\":2},{\"id\":\"" + B + "\",\"size\":3}]",
       "",
       {rb}},
      {"largest size",
       "[{\"id\":\"" + B + "\",\"size\":18446744073709551615}]",
       "",
       {Blob{.ID = idOf(0xbb), .Size = UINT64_MAX}}},
      {"records without ID are one record", "[{},{\"size\":5},{}]", "", {Blob{}}},
      {"not an array", "{\"id\":\"" + A + "\"}", "map is not a JSON array at offset 0", {}},
      {"element not an object", "[{},1]", "map record is not a JSON object at offset 4", {}},
      {"trailing data", "[]x", "unexpected data after the map at offset 2", {}},
      {"bad hex", "[{\"id\":\"" + std::string(63, 'a') + "g\"}]", "*", {}},
      {"short ID",
       "[{\"id\":\"abcd\"}]",
       "invalid ID in map record: invalid length for sha256 hash at offset 13",
       {}},
      {"ID of wrong type", "[{\"id\":12}]", "*", {}},
      {"negative size", "[{\"size\":-1}]", "*", {}},
      {"fractional size", "[{\"size\":1.5}]", "*", {}},
      {"size too large", "[{\"size\":18446744073709551616}]", "*", {}},
      {"size as string", "[{\"size\":\"1\"}]", "*", {}},
      {"leading zero", "[{\"size\":01}]", "*", {}},
      {"truncated", "[{\"id\":\"" + A, "*", {}},
      {"truncated after record", "[{\"id\":\"" + A + "\"},", "*", {}},
      {"empty text", "", "*", {}},
      {"garbage", "\x01\xff garbage", "*", {}},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "*", {}},
  };
  for (const Case& c : cases) {
    BlobList bl;
    const Blob kept{.ID = idOf(0x77)};
    // Present before each decode to tell the outcomes apart: success replaces the contents, so
    // this record must be gone, while failure must leave it as the only one.
    bl.Insert(kept);
    base::Error err = bl.UnmarshalJSON(c.json);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_EQ(c.records, bl.Records()) << c.name;
      for (const Blob& r : c.records) EXPECT_EQ(r, *bl.Find(r)) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name;
      if (c.err != "*") {
        EXPECT_EQ(c.err, err.text()) << c.name;
      }
      EXPECT_EQ(std::vector<Blob>{kept}, bl.Records()) << c.name << ": a failed decode changes nothing";
    }
  }
}

// Many records with chosen IDs that share every byte but one do not degrade
// lookups into a scan (each lookup would then probe every record).
TEST(BlobList, ChosenIDsStayFast) {
  std::string json = "[";
  for (int i = 0; i < 100000; i++) {
    // The counter goes into bytes 28 to 30, high byte first, so IDs ascend with i: 99999 is
    // 0x01869f and gives 01, 86, 9f.
    uint8_t bytes[32] = {};
    bytes[28] = static_cast<uint8_t>(i >> 16);
    bytes[29] = static_cast<uint8_t>(i >> 8);
    bytes[30] = static_cast<uint8_t>(i);
    if (i) json += ",";
    json += "{\"id\":\"" + backend::ID::FromBytes(bytes).String() + "\"}";
  }
  json += "]";
  BlobList bl;
  ASSERT_FALSE(bl.UnmarshalJSON(json));
  EXPECT_EQ(100000u, bl.Len());
  // The input is already ascending and compact, so encoding must return it byte for byte.
  EXPECT_EQ(json, bl.MarshalJSON());
}

TEST(BlobList, ConcurrentUse) {
  BlobList a, b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // `t` is captured by value because the loop changes it while threads run; the two lists are
    // shared by reference.
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 2000; i++) {
        // The thread number is the last byte, so threads never produce each other's IDs. Within a
        // thread the first bytes repeat after 251 steps, which makes later inserts duplicates. The
        // size depends on `t` alone, so repeats of an ID are identical records.
        Blob x{.ID = idOf(static_cast<uint8_t>(i % 251), static_cast<uint8_t>(t)), .Size = uint64_t(t)};
        (t % 2 ? a : b).Insert(x);
        (void)(t % 2 ? b : a).Find(x);
        if (i % 500 == 0) {
          // Two threads merging the two lists in opposite directions.
          if (t % 2)
            a.Merge(b);
          else
            b.Merge(a);
          (void)a.MarshalJSON();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // After the joins, a takes what it lacks from b, then b takes the full set back. Both hold the
  // union, 251 first bytes times 8 threads, or 2008 records, however the threads interleaved.
  a.Merge(b);
  b.Merge(a);
  EXPECT_EQ(251u * 8, a.Len());
  EXPECT_EQ(a.MarshalJSON(), b.MarshalJSON());
}

}  // namespace
}  // namespace kolvar
