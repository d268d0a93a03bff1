/*
 * Exercises JSON writing, pull reading and indented display by comparing exact bytes, decoded
 * values and error text with byte offsets. Reader calls return false on failure, and NextElement
 * and NextKey also return false at a normal end. The first error stays recorded in the reader, and
 * Finish hands it back or complains about input that is left over. This lets a parsing loop leave
 * its calls unchecked and look at the error once, at the end. Tables of cases cover the edges, and
 * fixed-seed random strings try combinations of them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace {

using base::JsonReader;
using base::JsonWriter;

// The surrounding quotes come from AppendJsonString itself, so an empty input gives two quote
// characters and not an empty string.
std::string Encoded(std::string_view s) {
  std::string out;
  base::AppendJsonString(&out, s);
  return out;
}

// Reads one string document.
std::string Decoded(std::string_view json) {
  // Both checks are non-fatal: after a failed read the function still returns whatever s holds,
  // and the caller's own comparison then runs on that. Finish also rejects text after the closing
  // quote.
  JsonReader r(json);
  std::string s;
  EXPECT_TRUE(r.ReadString(&s)) << r.error().text();
  EXPECT_TRUE(r.Finish().ok());
  return s;
}

// Skips one whole document; the error text or "" for success.
std::string ParseError(std::string_view json) {
  // Skip's result can be dropped because a failure stays recorded in the reader and Finish returns
  // it. Finish adds the check for trailing input, as in "1 2".
  JsonReader r(json);
  r.Skip();
  return r.Finish().text();
}

TEST(JsonWriter, StringEscapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The input is a std::string so that a case can hold a NUL byte; such a case must pass its
  // length, as std::string("a\0b", 3) does, or the text would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\b\f\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      // Other characters in the same three-byte range are kept.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      // Each byte outside valid UTF-8 becomes one U+FFFD.
      {"\xff", "\"" + fffd + "\""},
      {"\x80", "\"" + fffd + "\""},
      {"a\xC3", "\"a" + fffd + "\""},
      {"\xE2\x82x", "\"" + fffd + fffd + "x\""},
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},                    // overlong '/'
      {"\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},         // overlong '/'
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},         // encoded surrogate
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\xF5\xC3\xA9", "\"" + fffd + "\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    // Quote makes control and invalid bytes readable in the failure message.
    EXPECT_EQ(c.want, Encoded(c.in)) << base::Quote(c.in);
  }
}

// The calls never write a comma or colon; the writer places them from its own state. An empty
// array or object, and text passed to Raw, each count as one element and get their comma like any
// other.
TEST(JsonWriter, CompactStructure) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a<b");
  w.String("x");
  w.Key("n");
  // INT64_MIN has no positive counterpart in int64_t, so this fails for a writer that simply
  // negates the value before printing digits. UINT64_MAX below needs the unsigned path, as it does
  // not fit a signed integer.
  w.Int(INT64_MIN);
  w.Key("u");
  w.Uint(UINT64_MAX);
  w.Key("list");
  w.BeginArray();
  w.Int(0);
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Raw(R"({"r":1})");
  w.EndArray();
  w.Key("last");
  w.Int(-7);
  w.EndObject();
  EXPECT_EQ(R"({"a\u003cb":"x","n":-9223372036854775808,"u":18446744073709551615,)"
            R"("list":[0,true,false,null,[],{},{"r":1}],"last":-7})",
            w.str());
  // The text is copied before Take is called, so the comparison does not depend on what Take
  // leaves in the writer.
  const std::string written = w.str();
  EXPECT_EQ(written, w.Take());
}

TEST(JsonReader, DecodesEscapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000")", std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)},
      {R"("\ud83d\ude00 \uD83D\uDE00")", "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      // Lone surrogates.
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud800\n")", fffd + "\n"},
      // Raw UTF-8 and long runs around escapes (the word-at-a-time scan).
      {"\"0123456789abcdef\xC3\xA9\\n0123456789abcdef\"", "0123456789abcdef\xC3\xA9\n0123456789abcdef"},
      {"\"\xE2\x80\xA8\x7f\"", "\xE2\x80\xA8\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, Decoded(c.json)) << c.json;
  }
}

TEST(JsonReader, WriterOutputReadsBack) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The pairs are input and expected text after one round trip; they differ where the input is not
  // valid UTF-8. The literal "a\xff" "b" is split because b is a hex digit and would otherwise be
  // read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"<&>\"\\\n\x01\x7f\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80",
       "<&>\"\\\n\x01\x7f\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80"},
      {"a\xff" "b\xED\xA0\x80", "a" + fffd + "b" + fffd + fffd + fffd},
  };
  for (const auto& [in, want] : fixed) EXPECT_EQ(want, Decoded(Encoded(in)));

  // Random bytes: the output always parses, and writing the decoded text
  // again gives the same JSON (replacement happens once, on the first write).
  std::mt19937 rng(7);
  // The explicit length is needed because the literal starts with a NUL; 14 also counts its
  // closing NUL, and must change if characters are added. The second part supplies lead and
  // continuation bytes, so random draws form whole sequences as well as broken ones.
  const std::string alphabet = std::string("\0\x01\x1f \"\\/<>&az\x7f", 14) +
                               "\x80\xBF\xC0\xC3\xA9\xE2\x80\xA8\xED\xA0\xF0\x9F\x98\xF4\x90\xFF";
  // The fixed seed makes the 500 strings, of 0 to 39 bytes, the same in each run, so a failure can
  // be reproduced.
  for (int i = 0; i < 500; ++i) {
    std::string s;
    const size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    const std::string json = Encoded(s);
    const std::string back = Decoded(json);
    // The JSON texts are compared, not s and back, because those two differ when s has invalid
    // bytes. A single 0xFF is written as U+FFFD, is read back as U+FFFD, and from then on no
    // longer changes.
    EXPECT_EQ(json, Encoded(back)) << base::Quote(s);
  }
}

// The initial values are what a record keeps for keys its object does not mention, so {} yields
// empty strings and zeros.
struct BlobRecord {
  std::string id;
  uint64_t size = 0;
  std::string sid;
  uint64_t ssize = 0;
};

// Appends one record for each object of an array; a null document yields none and succeeds. The
// key loop ends alike at a closing brace and on an error, so a record cut short by an error is
// still appended. The contents of out therefore count only when the returned error is empty.
base::Error ReadBlobRecords(std::string_view json, std::vector<BlobRecord>* out) {
  JsonReader r(json);
  std::string key;
  if (r.TryNull()) return r.Finish();
  if (r.BeginArray()) {
    while (r.NextElement()) {
      BlobRecord b;
      // An element that is not an object has already recorded its error here, so leaving the loop
      // is enough; Finish reports it.
      if (!r.BeginObject()) break;
      while (r.NextKey(&key)) {
        if (key == "id") {
          r.ReadString(&b.id);
        } else if (key == "size") {
          r.ReadUint64(&b.size);
        } else if (key == "sid") {
          r.ReadString(&b.sid);
        } else if (key == "ssize") {
          r.ReadUint64(&b.ssize);
        } else {
          // The value of an unknown key has to be consumed, however deeply nested, before NextKey
          // can find the next comma or closing brace.
          r.Skip();
        }
      }
      out->push_back(b);
    }
  }
  return r.Finish();
}

TEST(JsonReader, RecordsWithUnknownKeysAndWhiteSpace) {
  std::vector<BlobRecord> got;
  const std::string json =
      " [ {\"id\" : \"aa\", \"x\":{\"deep\":[1,2.5e-3,{\"k\":null}],\"s\":\"\\u0041\"},\"size\":12,"
      "\"sid\":\"bb\",\"ssize\":60 },\r\n\t{\"ssize\":0,\"flag\":true,\"id\":\"cc\"} , {} ] ";
  ASSERT_EQ("", ReadBlobRecords(json, &got).text());
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("aa", got[0].id);
  EXPECT_EQ(12u, got[0].size);
  EXPECT_EQ("bb", got[0].sid);
  EXPECT_EQ(60u, got[0].ssize);
  EXPECT_EQ("cc", got[1].id);
  EXPECT_EQ("", got[1].sid);
  EXPECT_EQ("", got[2].id);

  // ReadBlobRecords appends, so the earlier records must go before the check that null and [] add
  // nothing.
  got.clear();
  EXPECT_EQ("", ReadBlobRecords("null", &got).text());
  EXPECT_EQ("", ReadBlobRecords("[]", &got).text());
  EXPECT_TRUE(got.empty());
  // Offset 18 is the opening quote of "12", the place where a digit was expected, and not the
  // start of the key or the record.
  EXPECT_EQ("unexpected character '\"', expected number at offset 18",
            ReadBlobRecords(R"([{"id":"a","size":"12"}])", &got).text());
}

// Peek must not consume anything, since the value is read or skipped after it. The string s starts
// with other text and is reused for a short and then a longer value, which shows that ReadString
// replaces the content and does not append.
TEST(JsonReader, PeekKindsAndReuse) {
  JsonReader r(R"([null,true,-1,"s",[],{},"longer than before"])");
  using K = JsonReader::Kind;
  ASSERT_EQ(K::kArray, r.Peek());
  ASSERT_TRUE(r.BeginArray());
  std::vector<K> kinds;
  std::string s = "previous content";
  while (r.NextElement()) {
    kinds.push_back(r.Peek());
    if (kinds.back() == K::kString) {
      ASSERT_TRUE(r.ReadString(&s));
    } else {
      ASSERT_TRUE(r.Skip());
    }
  }
  EXPECT_EQ(K::kEnd, r.Peek());
  EXPECT_TRUE(r.AtEnd());
  // The extra parentheses keep the commas of the braced list from being taken as separate macro
  // arguments.
  EXPECT_EQ((std::vector<K>{K::kNull, K::kBool, K::kNumber, K::kString, K::kArray, K::kObject,
                            K::kString}),
            kinds);
  EXPECT_EQ("longer than before", s);
  EXPECT_TRUE(r.Finish().ok());
}

// The bounds are tested on both sides: 18446744073709551615 is the largest uint64_t and one more
// is refused. Any fraction or exponent makes a number a non-integer, even 1.0 and 1e3. For -0 the
// type decides: signed gives 0, unsigned refuses the minus sign.
TEST(JsonReader, Integers) {
  struct Case {
    const char* json;
    bool is_signed;
    const char* want;  // decimal value, or the error text
  } cases[] = {
      {"0", false, "0"},
      {" 42 ", false, "42"},
      {"18446744073709551615", false, "18446744073709551615"},
      {"18446744073709551616", false, "number out of range at offset 0"},
      {"99999999999999999999", false, "number out of range at offset 0"},
      {"-1", false, "negative number where an unsigned one is expected at offset 0"},
      {"-0", false, "negative number where an unsigned one is expected at offset 0"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"9223372036854775808", true, "number out of range at offset 0"},
      {"-9223372036854775809", true, "number out of range at offset 0"},
      {"-0", true, "0"},
      {"1.5", true, "number is not an integer at offset 0"},
      {"1.0", false, "number is not an integer at offset 0"},
      {"1e3", false, "number is not an integer at offset 0"},
      {"012", false, "leading zero in number at offset 0"},
      {"-", true, "unexpected end of input, expected digit at offset 1"},
      {"+1", true, "unexpected character '+', expected number at offset 0"},
      {"\"7\"", false, "unexpected character '\"', expected number at offset 0"},
      {"", false, "unexpected end of input, expected number at offset 0"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    std::string got;
    if (c.is_signed) {
      int64_t v;
      // v has no initial value, so it may be used only when the read returned true.
      if (r.ReadInt64(&v)) got = std::to_string(v);
    } else {
      uint64_t v;
      if (r.ReadUint64(&v)) got = std::to_string(v);
    }
    base::Error err = r.Finish();
    // An error replaces a value that was read, so input with trailing text could not pass as a
    // plain number.
    if (err) got = err.text();
    EXPECT_EQ(c.want, got) << c.json;
  }
}

TEST(JsonReader, RefusesMalformedInput) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "unexpected end of input, expected value at offset 0"},
      {"   ", "unexpected end of input, expected value at offset 3"},
      {"[1,2", "unexpected end of input, expected ',' or ']' at offset 4"},
      {"{\"a\":", "unexpected end of input, expected value at offset 5"},
      {"{\"a\"", "unexpected end of input, expected ':' at offset 4"},
      {"[1,]", "unexpected character ']', expected value at offset 3"},
      {"{\"a\":1,}", "unexpected character '}', expected object key at offset 7"},
      {"[,1]", "unexpected character ',', expected value at offset 1"},
      {"{\"a\" 1}", "unexpected character '1', expected ':' at offset 5"},
      {"{1:2}", "unexpected character '1', expected object key at offset 1"},
      {"{\"a\":}", "unexpected character '}', expected value at offset 5"},
      {"[1 2]", "unexpected character '2', expected ',' or ']' at offset 3"},
      {"[1}", "unexpected character '}', expected ',' or ']' at offset 2"},
      {"{\"a\":1]", "unexpected character ']', expected ',' or '}' at offset 6"},
      {"[01]", "leading zero in number at offset 1"},
      {"[-01]", "leading zero in number at offset 2"},
      {"[1.]", "unexpected character ']', expected digit at offset 3"},
      {"[1e+]", "unexpected character ']', expected digit at offset 4"},
      {"[.5]", "unexpected character '.', expected value at offset 1"},
      {"[-]", "unexpected character ']', expected digit at offset 2"},
      {"[0x1]", "unexpected character 'x', expected ',' or ']' at offset 2"},
      {"\"abc", "unexpected end of input in string at offset 4"},
      {"\"abc\\", "unexpected end of input in string at offset 5"},
      {"\"a\\x\"", "invalid escape in string at offset 2"},
      {"\"\\u12\"", "invalid \\u escape in string at offset 1"},
      {"\"\\u12g4\"", "invalid \\u escape in string at offset 1"},
      {"\"\\ud800\\uzzzz\"", "invalid \\u escape in string at offset 7"},
      {"\"a\nb\"", "control character in string at offset 2"},
      {std::string("\"a\0b\"", 5), "control character in string at offset 2"},
      {std::string("[1,\0]", 5), "unexpected byte 0x00, expected value at offset 3"},
      {std::string("[1]\0", 4), "unexpected byte 0x00, expected end of input at offset 3"},
      {"\"\xff\"", "invalid UTF-8 in string at offset 1"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at offset 1"},
      {"\xEF\xBB\xBF{}", "unexpected byte 0xef, expected value at offset 0"},
      {"tru", "unexpected end of input, expected 'true' at offset 3"},
      {"nul1", "unexpected character '1', expected 'null' at offset 3"},
      {"True", "unexpected character 'T', expected value at offset 0"},
      {"'a'", "unexpected character ''', expected value at offset 0"},
      {"1 2", "unexpected character '2', expected end of input at offset 2"},
      {"{} {}", "unexpected character '{', expected end of input at offset 3"},
      {std::string(1001, '[') + std::string(1001, ']'), "nesting deeper than 1000 levels at offset 1000"},
      {std::string(100000, '['), "nesting deeper than 1000 levels at offset 1000"},
      {std::string(100000, '{'), "unexpected character '{', expected object key at offset 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, ParseError(c.json)) << base::Quote(c.json);
  }
  // Each round adds the six bytes [{"k": and opens two levels, so kMaxDepth rounds go to twice the
  // limit. After 500 rounds, 3000 bytes, all 1000 levels are in use and the bracket at offset 3000
  // is refused. Arrays and objects thus share one count.
  std::string deepest;
  for (int i = 0; i < JsonReader::kMaxDepth; ++i) deepest += "[{\"k\":";
  deepest += "1";
  for (int i = 0; i < JsonReader::kMaxDepth; ++i) deepest += "}]";
  EXPECT_EQ("nesting deeper than 1000 levels at offset 3000", ParseError(deepest));
  // Exactly 1000 levels are still accepted; the table above has 1001 refused.
  EXPECT_EQ("", ParseError(std::string(1000, '[') + std::string(1000, ']')));
}

// Once an error is recorded, later calls fail without replacing it, even a second Fail. Fail uses
// the current position: after "other" has been read that is 14, the comma.
TEST(JsonReader, FirstErrorWins) {
  JsonReader r(R"({"kdf":"other","x":1})");
  std::string key, value;
  ASSERT_TRUE(r.BeginObject());
  ASSERT_TRUE(r.NextKey(&key));
  ASSERT_TRUE(r.ReadString(&value));
  r.Fail("unknown kdf");
  r.Fail("second");
  EXPECT_FALSE(r.NextKey(&key));
  EXPECT_FALSE(r.Skip());
  EXPECT_FALSE(r.TryNull());
  EXPECT_EQ(JsonReader::Kind::kError, r.Peek());
  EXPECT_FALSE(r.AtEnd());
  EXPECT_EQ("unknown kdf at offset 14", r.Finish().text());

  // Reading a container the input does not hold, or past its end.
  JsonReader r2("[1]");
  EXPECT_FALSE(r2.BeginObject());
  EXPECT_EQ("unexpected character '[', expected object at offset 0", r2.error().text());
  JsonReader r3("[]");
  ASSERT_TRUE(r3.BeginArray());
  // The first false is the normal end of the array and records no error. It also closes the array,
  // so asking again is misuse and does record one; a caller must stop at the first false.
  EXPECT_FALSE(r3.NextElement());
  EXPECT_FALSE(r3.failed());
  EXPECT_FALSE(r3.NextElement());
  EXPECT_EQ("NextElement outside an array at offset 2", r3.error().text());
}

// Empty containers stay on one line, others put each element on its own line with two spaces per
// level, and no newline is added at the end. Brackets, commas and colons inside a string are left
// alone, which requires that an escaped quote does not end the string.
TEST(IndentJSON, DisplayForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":1,"b":[1,"2"],"c":{},"d":[],"e":{"f":"x,y:{}[]\"\\","g":null}})",
       "{\n"
       "  \"a\": 1,\n"
       "  \"b\": [\n"
       "    1,\n"
       "    \"2\"\n"
       "  ],\n"
       "  \"c\": {},\n"
       "  \"d\": [],\n"
       "  \"e\": {\n"
       "    \"f\": \"x,y:{}[]\\\"\\\\\",\n"
       "    \"g\": null\n"
       "  }\n"
       "}"},
      {"[]", "[]"},
      {"[{}]", "[\n  {}\n]"},
      {"[[1]]", "[\n  [\n    1\n  ]\n]"},
      {"7", "7"},
      {"\"a\\\"]\"", "\"a\\\"]\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, base::IndentJSON(c.in)) << c.in;
  }
}

// Random JSON-like bytes: the reader must end every input with success or an
// error and the display form must not fail (run under the sanitizers).
TEST(JsonReader, ArbitraryInputEndsCleanly) {
  std::mt19937 rng(11);
  // The length keeps the NUL near the end of the literal and must match it when characters are
  // added. The letters include those of true and null, so some draws can form pieces of valid
  // JSON.
  const std::string alphabet = std::string("{}[]:,\"\\u0123456789abcdef-+.eE tnrul\0\x80\xff", 39);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const size_t len = rng() % 30;
    for (size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    JsonReader r(s);
    const bool skipped = r.Skip();
    const base::Error err = r.Finish();
    // When Finish reports an error both sides are false. The check therefore fails in just one
    // case: Skip returned false but Finish reports success, meaning that a failure got lost.
    EXPECT_EQ(skipped && !err, err.ok()) << base::Quote(s);
    (void)base::IndentJSON(s);
  }
}

}  // namespace
