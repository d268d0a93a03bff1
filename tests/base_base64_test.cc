/*
 * Checks the base64 encoder and decoder against each other and against fixed texts: known pairs in
 * both directions, round trips over binary data, and the exact error for each malformed input.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace {

TEST(Base64, KnownVectors) {
  // Bytes are held as std::string so that the case of three NULs, built with an explicit length,
  // keeps them.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, base::Base64Encode(c.bytes));
    auto back = base::Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().text();
    EXPECT_EQ(c.bytes, *back);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 250 to 256 leave remainders 1, 2 and 0 modulo 3, so each padding form occurs; only the
  // last includes byte 255.
  for (size_t len = 0; len <= 6; ++len) {
    const std::string bytes = all.substr(0, 250 + len);
    const std::string text = base::Base64Encode(bytes);
    // Integer division rounds up to whole groups: 250 bytes give 252 / 3 * 4 = 336 characters, 253
    // give 340.
    EXPECT_EQ((bytes.size() + 2) / 3 * 4, text.size());
    auto back = base::Base64Decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(bytes, *back);
  }
  // A 64-byte salt takes 88 characters.
  EXPECT_EQ(88u, base::Base64Encode(std::string(64, 'x')).size());
}

TEST(Base64, RefusesMalformedText) {
  // Offsets count from 0. A bad length is reported ahead of a bad character: nine characters with
  // a newline at 4 yield the length error.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Zg=", "illegal base64 data: length 3 is not a multiple of 4"},
      {"Zg", "illegal base64 data: length 2 is not a multiple of 4"},
      {"Zm9vY", "illegal base64 data: length 5 is not a multiple of 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zg=a", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm9-", "illegal base64 data at input byte 3"},
      {"Zm9_", "illegal base64 data at input byte 3"},
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Zm9v\nZm9v", "illegal base64 data: length 9 is not a multiple of 4"},
      {"Zm9v\n\n\n\n", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = base::Base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(c.want, r.error().text()) << c.text;
  }
}

}  // namespace
