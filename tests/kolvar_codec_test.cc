/*
 * Exercises Compress and Uncompress as a pair: what goes in must come back byte for byte, and a
 * stream that is damaged, cut or too large must be refused. Failures come back as a result with an
 * error, and its exact text is part of what is checked. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "kolvar/codec.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

TEST(Compress, RoundTrip) {
  std::string cases[] = {"", "x", std::string(100000, 'a'), testutil::RandomBytes(1 << 20, 7)};
  for (const std::string& in : cases) {
    std::string z = Compress(in);
    ASSERT_GE(z.size(), 2u);
    // RFC 1950 header for deflate with a 32 KiB window at the default level.
    EXPECT_EQ("\x78\x9c", z.substr(0, 2));
    base::Result<std::string> out = Uncompress(z);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(in, *out);
  }
  EXPECT_LT(Compress(std::string(100000, 'a')).size(), 1000u);
}

TEST(Compress, UncompressRefusesBadStreams) {
  // Random bytes followed by a long run give a stream with both poorly and highly compressible
  // parts.
  std::string text = testutil::RandomBytes(3000, 1) + std::string(3000, 'q');
  std::string z = Compress(text);

  std::string bad_trailer = z;
  // A zlib stream ends with a checksum of the plaintext, so flipping its last bit leaves the
  // deflate data intact and only the final check fails.
  bad_trailer.back() = static_cast<char>(bad_trailer.back() ^ 1);
  std::string bad_body = z;
  bad_body[z.size() / 2] = static_cast<char>(bad_body[z.size() / 2] ^ 0x40);

  struct Case {
    const char* what;
    std::string in;
    std::string err;
  } cases[] = {
      {"empty", "", "zlib: unexpected end of stream"},
      {"garbage", "this is not zlib", "zlib: invalid stream: incorrect header check"},
      {"bad trailer", bad_trailer, "zlib: invalid stream: incorrect data check"},
      {"trailing garbage", z + "x", "zlib: unexpected data after the end of the stream"},
      {"second stream", z + z, "zlib: unexpected data after the end of the stream"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> r = Uncompress(c.in);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(c.err, r.error().text()) << c.what;
  }
  // A flipped bit inside the body is caught by the inflater or by the check.
  EXPECT_FALSE(Uncompress(bad_body).ok());
  // Every truncation is refused.
  for (size_t n = 0; n < z.size(); n++) {
    EXPECT_FALSE(Uncompress(z.substr(0, n)).ok()) << n;
  }
}

TEST(Compress, UncompressHonoursSizeLimit) {
  std::string z = Compress(std::string(1 << 20, '\0'));
  base::Result<std::string> r = Uncompress(z, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("zlib: decompressed data exceeds 1000 bytes", r.error().text());
  // The limit is inclusive: 1048576 bytes fail against 1048575 and pass against 1048576.
  r = Uncompress(z, (1 << 20) - 1);
  ASSERT_FALSE(r.ok());
  r = Uncompress(z, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(size_t{1} << 20, r->size());

  // A limit of 0 means no output at all, not unlimited output.
  r = Uncompress(Compress(""), 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ("", *r);
  EXPECT_FALSE(Uncompress(Compress("a"), 0).ok());
}

}  // namespace
}  // namespace kolvar
