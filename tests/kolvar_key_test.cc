/*
 * Tests the sealing of data under a key pair, and the password-protected key files that carry such
 * a pair. The first tests compare encrypt and decrypt with an independent construction of the same
 * bytes, then probe sizes, buffer limits and altered input. The key file tests mostly assemble
 * JSON records by hand at a low scrypt cost, store them in a temporary local repository and open
 * them through OpenKey or SearchKey. The path under test runs from the password and the file's
 * parameters to a user pair, which opens the sealed JSON of the master pair, which in turn opens
 * data objects. The last tests cover the record's JSON and printed forms.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/local.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "kolvar/key.h"
#include "kolvar/pools.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

// The exact text decrypt must give for anything shorter than 48 bytes, the size of a 16-byte IV
// plus a 32-byte tag. Longer input gets as far as the tag check and fails with ErrUnauthenticated
// instead.
constexpr char kTooSmall[] = "trying to decrypt invalid data: ciphertext too small";

// The bytes depend on the seed alone, so a test can call this again for an equal pair instead of
// keeping the first one. Values wrap modulo 256. Seed 1 gives Sign 1, 2, 3, ... and Encrypt 8, 11,
// 14, ..., so mixing up the two halves shows.
keys pairFrom(uint8_t seed) {
  keys k;
  for (size_t i = 0; i < 32; i++) {
    k.Sign[i] = static_cast<uint8_t>(seed + i);
    k.Encrypt[i] = static_cast<uint8_t>(seed * 7 + 3 * i + 1);
  }
  return k;
}

// The length is passed explicitly because key bytes may be zero, which would end a C string early.
std::string bytesOf(const std::array<uint8_t, 32>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), 32);
}

// Sizes the buffer to exactly what the ciphertext needs. The check is an EXPECT because ASSERT
// macros return without a value and cannot be used in a function that returns a string.
std::string seal(const keys& k, std::string_view plaintext) {
  std::string out(plaintext.size() + CiphertextOverhead, '\0');
  base::Result<size_t> n = encrypt(k, out.data(), out.size(), plaintext);
  EXPECT_TRUE(n.ok()) << n.error().text();
  return out;
}

// The ciphertext of `plaintext` under `iv`, built from the primitives alone:
// AES-256 block encryptions of the counter IV, IV+1, ... (a 128-bit
// big-endian number) XORed over the plaintext, then HMAC-SHA256 of IV and
// ciphertext.
std::string handSeal(const keys& k, std::string_view iv, std::string_view plaintext) {
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, k.Encrypt.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  // The result starts with the IV, so the HMAC taken over `out` further down covers IV and
  // ciphertext together.
  std::string out(iv);
  uint8_t counter[16];
  // The IV is the first counter value. Sixteen bytes are read, so `iv` must be at least that long.
  std::memcpy(counter, iv.data(), 16);
  for (size_t off = 0; off < plaintext.size(); off += 16) {
    uint8_t stream[16];
    int len = 0;
    EVP_EncryptUpdate(ecb, stream, &len, counter, 16);
    // The last block may be partial: only as many stream bytes are used as plaintext remains, so
    // the ciphertext is exactly as long as the plaintext.
    for (size_t i = 0; i < 16 && off + i < plaintext.size(); i++)
      out.push_back(plaintext[off + i] ^ stream[i]);
    // Adds one to the big-endian counter. The loop moves to the next higher byte only while the
    // current one has wrapped to zero: a counter ending in 00 ff becomes 01 00 and the loop stops
    // at the 01. Sixteen ff bytes become all zero.
    for (int i = 15; i >= 0 && ++counter[i] == 0; i--) {
    }
  }
  EVP_CIPHER_CTX_free(ecb);
  uint8_t tag[32];
  unsigned tag_len = 0;
  HMAC(EVP_sha256(), k.Sign.data(), 32, reinterpret_cast<const uint8_t*>(out.data()), out.size(), tag,
       &tag_len);
  return out + std::string(reinterpret_cast<char*>(tag), tag_len);
}

// The IV differs from call to call, so it is read back from the output and given to handSeal,
// which must then arrive at the same 148 bytes: 16 of IV, 100 of ciphertext and 32 of tag.
TEST(Seal, LayoutIsIVThenCounterModeThenHMAC) {
  const keys k = pairFrom(1);
  const std::string plaintext = testutil::RandomBytes(100, 7);  // six full blocks and a partial one
  const std::string c = seal(k, plaintext);
  ASSERT_EQ(c.size(), 148u);
  EXPECT_EQ(c, handSeal(k, c.substr(0, 16), plaintext));
}

// A vector computed with other tools (doc/crypto_format.md).
TEST(Seal, OpensKnownVector) {
  // Sign is 00 to 1f and Encrypt 20 to 3f. The 51 bytes decoded below are the IV 40 to 4f, three
  // bytes of ciphertext and the tag.
  keys k;
  for (uint8_t i = 0; i < 32; i++) {
    k.Sign[i] = i;
    k.Encrypt[i] = static_cast<uint8_t>(0x20 + i);
  }
  std::string c, err;
  ASSERT_TRUE(
      base::HexDecode("404142434445464748494a4b4c4d4e4fffabbf12b79f4f01f7416b83b30139f640f9b63bcca9434905b54f"
                      "15ac06755236d3c1",
                      &c, &err));
  base::Result<std::string> opened = decrypt(k, c);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, "abc");
}

// IVs whose counter carries across the 32- and 64-bit halves and wraps
// around entirely: opening must count the way the format says.
TEST(Seal, OpensCounterThatCarriesAcrossWords) {
  const keys k = pairFrom(2);
  // 69 bytes take five counter values, IV to IV+4, so each IV below, ending in ff bytes, carries
  // right after the first block.
  const std::string plaintext = testutil::RandomBytes(4 * 16 + 5, 8);
  // handSeal is needed here because encrypt takes no IV from its caller. The first IV carries from
  // the low 64 bits into the high ones, the second out of the low 32 bits, and the third wraps to
  // zero.
  for (const std::string& iv : {std::string(8, '\x01') + std::string(8, '\xff'),
                                std::string(12, '\x02') + std::string(4, '\xff'), std::string(16, '\xff')}) {
    base::Result<std::string> opened = decrypt(k, handSeal(k, iv, plaintext));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plaintext);
  }
}

// The sizes sit on both sides of a 16-byte block boundary. Of the large ones, 64 * 1024 + 3 ends
// in a partial block and 200'000 is a whole number of blocks.
TEST(Seal, RoundTripsAndChecksCapacity) {
  const keys k = pairFrom(3);
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{64 * 1024 + 3}, size_t{200'000}}) {
    SCOPED_TRACE(n);
    const std::string plaintext = testutil::RandomBytes(n, n);

    // One byte short: refused, and not a byte of the destination touched.
    std::string dst(n + 47, '\xaa');
    base::Result<size_t> short_result = encrypt(k, dst.data(), dst.size(), plaintext);
    ASSERT_FALSE(short_result.ok());
    EXPECT_TRUE(short_result.error().Is(ErrBufferTooSmall));
    EXPECT_EQ(short_result.error().text(), "destination buffer too small");
    EXPECT_EQ(dst, std::string(n + 47, '\xaa'));

    // Exactly enough, with the tag landing in the last 32 bytes.
    dst.assign(n + 48, '\xaa');
    base::Result<size_t> written = encrypt(k, dst.data(), dst.size(), plaintext);
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_EQ(*written, n + 48);
    base::Result<std::string> opened = decrypt(k, dst);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plaintext);
  }
}

// In counter mode a repeated IV under the same key repeats the key stream, and the XOR of two
// ciphertexts would then give the XOR of their plaintexts. Both the IV (bytes 0 to 15) and the
// body (bytes 16 to 79) must therefore differ.
TEST(Seal, SameInputSealsDifferently) {
  const keys k = pairFrom(4);
  const std::string plaintext(64, 'x');
  const std::string a = seal(k, plaintext), b = seal(k, plaintext);
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a.substr(16, 64), b.substr(16, 64));
  EXPECT_EQ(*decrypt(k, a), plaintext);
  EXPECT_EQ(*decrypt(k, b), plaintext);
}

TEST(Seal, RefusesEveryAlteredOrCutCiphertext) {
  const keys k = pairFrom(5);
  const std::string good = seal(k, "forty bytes of plaintext, IV and tag...");
  // 39 bytes of text plus 48 of overhead. The loops below take their bounds from this size, 696
  // single-bit changes in all.
  ASSERT_EQ(good.size(), 87u);

  // Every single bit of IV, body and tag.
  for (size_t i = 0; i < good.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      base::Result<std::string> r = decrypt(k, bad);
      ASSERT_FALSE(r.ok()) << "byte " << i << " bit " << bit;
      EXPECT_TRUE(r.error().Is(ErrUnauthenticated)) << r.error().text();
    }
  }
  // Every cut from the end, and one byte too many.
  for (size_t len = 0; len < good.size(); len++) {
    base::Result<std::string> r = decrypt(k, good.substr(0, len));
    ASSERT_FALSE(r.ok()) << len;
    // Cuts to 0 to 47 bytes cannot hold an IV and a tag and fail on size. Cuts to 48 to 86 bytes
    // still have the right form, but their last 32 bytes are no longer the matching tag.
    if (len < 48) {
      EXPECT_EQ(r.error().text(), kTooSmall) << len;
    } else {
      EXPECT_TRUE(r.error().Is(ErrUnauthenticated)) << len;
    }
  }
  EXPECT_TRUE(decrypt(k, good + "x").error().Is(ErrUnauthenticated));
  // A pair with another MAC key refuses it as well.
  keys other = k;
  // Only one bit of the MAC key changes and the encryption key stays the same, so the refusal can
  // come from nothing but the tag.
  other.Sign[31] ^= 1;
  EXPECT_TRUE(decrypt(other, good).error().Is(ErrUnauthenticated));
}

// An empty plaintext is valid and yields the minimum of 48 bytes. One byte less, or nothing at
// all, falls under the size check.
TEST(Seal, EmptyPlaintextIsIVAndTagOnly) {
  const keys k = pairFrom(6);
  char dst[48];
  base::Result<size_t> n = encrypt(k, dst, sizeof(dst), "");
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 48u);
  base::Result<std::string> opened = decrypt(k, std::string_view(dst, 48));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, "");
  EXPECT_EQ(decrypt(k, std::string_view(dst, 47)).error().text(), kTooSmall);
  EXPECT_EQ(decrypt(k, "").error().text(), kTooSmall);
}

// WithMaster gives a key that has a master pair but no password-derived one. The 64-byte buffer
// has room for the 49 bytes needed, as the later Encrypt into it shows, so EncryptUser is not
// failing for lack of space.
TEST(Seal, KeyWithoutUserPairRefusesUserOperations) {
  std::shared_ptr<Key> k = Key::WithMaster(pairFrom(7));
  char dst[64];
  EXPECT_FALSE(k->EncryptUser(dst, sizeof(dst), "x").ok());
  EXPECT_FALSE(k->DecryptUser(std::string(48, '\0')).ok());
  base::Result<size_t> n = k->Encrypt(dst, sizeof(dst), "x");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*k->Decrypt(std::string_view(dst, *n)), "x");
}

// --- key files ---

std::string b64(std::string_view raw) { return base::Base64Encode(raw); }

// Member order and the lack of spaces matter, because the text is compared byte for byte with what
// a key file holds. Each 32-byte key takes 44 base64 characters, and the names and punctuation
// another 24, which makes 112 bytes.
std::string masterJSON(const keys& m) {
  return "{\"Sign\":\"" + b64(bytesOf(m.Sign)) + "\",\"Encrypt\":\"" + b64(bytesOf(m.Encrypt)) + "\"}";
}

// Members of a key file, values as raw JSON, in file order.
using Members = std::vector<std::pair<std::string, std::string>>;

// Nothing is escaped or checked here, so string values must bring their own quotes. That lets a
// test write members of the wrong type.
std::string fileText(const Members& members) {
  std::string s = "{";
  for (const auto& [name, value] : members) {
    // Anything beyond the opening brace means a member has already been written and a comma is
    // due.
    if (s.size() > 1) s += ",";
    s += "\"" + name + "\":" + value;
  }
  return s + "}";
}

// Replaces the value in place, which keeps the file order, or appends a new member at the end,
// after "data". Appending instead of replacing would leave two members of the same name.
void setMember(Members* m, const std::string& name, const std::string& value) {
  for (auto& kv : *m) {
    if (kv.first == name) {
      kv.second = value;
      return;
    }
  }
  m->emplace_back(name, value);
}

void dropMember(Members* m, const std::string& name) {
  std::erase_if(*m, [&](const auto& kv) { return kv.first == name; });
}

// A key file made by hand: `master` sealed under the pair that `password`
// gives with these scrypt parameters.
struct HandMade {
  std::string salt = testutil::RandomBytes(64, 99);
  // Kept so that a test can seal other content under the pair the password gives, and so get past
  // the tag check to the parsing behind it.
  keys user;
  Members members;
};

HandMade handMadeKeyFile(const std::string& password, const keys& master, int64_t n) {
  HandMade h;
  Key params;
  params.Salt = h.salt;
  params.N = n;
  // These two must match the literal "r" and "p" members below. Otherwise OpenKey would derive
  // another pair from the file and could not open "data".
  params.R = 8;
  params.P = 1;
  base::Result<keys> user = params.scrypt(password);
  EXPECT_TRUE(user.ok()) << user.error().text();
  h.user = *user;
  h.members = {{"created", "\"2015-03-01T11:20:30.5+01:00\""},
               {"username", "\"alice\""},
               {"hostname", "\"box\""},
               {"kdf", "\"scrypt\""},
               {"N", std::to_string(n)},
               {"r", "8"},
               {"p", "1"},
               {"salt", "\"" + b64(h.salt) + "\""},
               {"data", "\"" + b64(seal(h.user, masterJSON(master))) + "\""}};
  return h;
}

// The derivation against the published scrypt test vector, and which half
// becomes which key.
TEST(KeyDerivation, MatchesKnownVectorAndSplitsEncryptFirst) {
  // The derivation yields 64 bytes. The first 32 become Encrypt and the last 32 Sign, the reverse
  // of the order in the JSON. Swapping them would make existing key files impossible to open.
  Key params;
  params.Salt = "NaCl";
  params.N = 1024;
  params.R = 8;
  params.P = 16;
  base::Result<keys> k = params.scrypt("password");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(base::HexEncode(bytesOf(k->Encrypt)),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162");
  EXPECT_EQ(base::HexEncode(bytesOf(k->Sign)),
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
}

// Each test gets its own fixture object, and with it a fresh, empty repository. A fatal failure in
// SetUp keeps the test body from running, so tests may use `be_` without checking it.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::unique_ptr<backend::Local>> be = backend::CreateLocal(dir_ / "repo");
    ASSERT_TRUE(be.ok()) << be.error().text();
    be_ = std::move(be).value();
  }

  // Writes the text as it is, malformed or not. An Error converts to true when it holds a failure,
  // hence EXPECT_FALSE.
  backend::ID store(const std::string& file) {
    backend::ID id;
    base::Error err = be_->Create(backend::kKey, file, &id);
    EXPECT_FALSE(err) << err.text();
    return id;
  }

  // Declared before `be_` so that it is destroyed after it: the backend is gone before its
  // directory is.
  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
};

// Returns the member names in file order. Skip must consume each value before NextKey can read the
// next name. The final check is there because a loop that ended early on bad input would otherwise
// pass for a short object.
std::vector<std::string> objectKeys(std::string_view json) {
  base::JsonReader r(json);
  std::vector<std::string> names;
  std::string name;
  EXPECT_TRUE(r.BeginObject());
  while (r.NextKey(&name)) {
    names.push_back(name);
    EXPECT_TRUE(r.Skip());
  }
  EXPECT_FALSE(r.failed()) << r.error().text();
  return names;
}

// A user id with no passwd entry gives an empty name, so the test then expects an empty Username
// in the key file.
std::string passwdName() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

std::string hostName() {
  // One byte larger than the length passed on and zeroed first, so the name is terminated even if
  // gethostname cuts it off without a terminator.
  char buf[257] = {};
  return gethostname(buf, 256) == 0 ? buf : "";
}

// The one test that pays for derivations at the cost of new key files.
TEST_F(KeyFileTest, CreateAddOpenAndSearch) {
  base::Result<std::shared_ptr<Key>> first = CreateKey(*be_, "first password");
  ASSERT_TRUE(first.ok()) << first.error().text();
  const Key& k1 = **first;
  ASSERT_NE(k1.master(), nullptr);

  // The stored file, byte for byte.
  base::Result<std::string> file = be_->Get(backend::kKey, k1.ID(), testutil::kAnySize);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // There is no "comment" member because an empty comment is left out of the file.
  EXPECT_EQ(objectKeys(*file), (std::vector<std::string>{"created", "username", "hostname", "kdf", "N", "r",
                                                         "p", "salt", "data"}));
  Key stored;
  ASSERT_FALSE(stored.UnmarshalJSON(*file));
  EXPECT_EQ(stored.MarshalJSON(), *file);  // compact, no newline, nothing left out
  EXPECT_EQ(stored.KDF, "scrypt");
  EXPECT_EQ(stored.N, 65536);
  EXPECT_EQ(stored.R, 8);
  EXPECT_EQ(stored.P, 1);
  EXPECT_EQ(stored.Username, passwdName());
  EXPECT_EQ(stored.Hostname, hostName());
  // 64 bytes of salt take 88 base64 characters. The data is the 112-byte pair JSON plus 48 bytes
  // of overhead, 160 bytes, which take 216.
  EXPECT_EQ(b64(stored.Salt).size(), 88u);
  EXPECT_EQ(b64(stored.Data).size(), 216u);
  EXPECT_NE(file->find("\"N\":65536,\"r\":8,\"p\":1,\"salt\":\""), std::string::npos) << *file;
  // The sealed pair opens with the password-derived pair to exactly the
  // 112-byte JSON of the master pair.
  base::Result<std::string> sealed_pair = k1.DecryptUser(stored.Data);
  ASSERT_TRUE(sealed_pair.ok()) << sealed_pair.error().text();
  EXPECT_EQ(sealed_pair->size(), 112u);
  EXPECT_EQ(*sealed_pair, masterJSON(*k1.master()));

  // A second password for the same master pair.
  base::Result<backend::ID> id2 = k1.AddKey(*be_, "second password");
  ASSERT_TRUE(id2.ok()) << id2.error().text();
  EXPECT_NE(*id2, k1.ID());
  base::Result<std::shared_ptr<Key>> second = OpenKey(*be_, *id2, "second password");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ((*second)->ID(), *id2);
  EXPECT_EQ(masterJSON(*(*second)->master()), masterJSON(*k1.master()));

  // What one seals the other opens; user-pair ciphertexts are not master ones.
  char buf[64];
  base::Result<size_t> n = k1.Encrypt(buf, sizeof(buf), "shared");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*(*second)->Decrypt(std::string_view(buf, *n)), "shared");
  // `buf` was sealed under the master pair, which both keys share. The user pair comes from the
  // password and must not open it.
  EXPECT_TRUE((*second)->DecryptUser(std::string_view(buf, *n)).error().Is(ErrUnauthenticated));

  base::Result<std::shared_ptr<Key>> found = SearchKey(*be_, "first password");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ((*found)->ID(), k1.ID());
}

TEST_F(KeyFileTest, UserAndMasterPairsAreNotInterchangeable) {
  HandMade h = handMadeKeyFile("pw", pairFrom(10), 1024);
  base::Result<std::shared_ptr<Key>> k = OpenKey(*be_, store(fileText(h.members)), "pw");
  ASSERT_TRUE(k.ok()) << k.error().text();
  char buf[80];
  base::Result<size_t> by_user = (*k)->EncryptUser(buf, sizeof(buf), "sealed by user");
  ASSERT_TRUE(by_user.ok());
  // Copied out because the next call writes into the same buffer.
  std::string user_sealed(buf, *by_user);
  base::Result<size_t> by_master = (*k)->Encrypt(buf, sizeof(buf), "sealed by master");
  ASSERT_TRUE(by_master.ok());
  std::string master_sealed(buf, *by_master);

  EXPECT_TRUE((*k)->Decrypt(user_sealed).error().Is(ErrUnauthenticated));
  EXPECT_TRUE((*k)->DecryptUser(master_sealed).error().Is(ErrUnauthenticated));
  EXPECT_EQ(*(*k)->DecryptUser(user_sealed), "sealed by user");
  EXPECT_EQ(*(*k)->Decrypt(master_sealed), "sealed by master");
  // Opening with a freshly built pair shows that the key really uses the master pair from the
  // file, not merely one that agrees with itself.
  EXPECT_EQ(*decrypt(pairFrom(10), master_sealed), "sealed by master");
}

// Parameters come from the file, so cheaper old files stay readable; and
// names the reader does not know are ignored.
TEST_F(KeyFileTest, OpensFileWithItsOwnParameters) {
  const keys master = pairFrom(11);
  HandMade h = handMadeKeyFile("old password", master, 16384);
  // Both additions land after "data", so the reader must not depend on the order of members. The
  // nested value of the second has to be skipped as a whole.
  setMember(&h.members, "comment", "\"made by hand\"");
  setMember(&h.members, "future", "{\"nested\":[1,{\"x\":null}],\"s\":\"\\u00e9\"}");
  const backend::ID id = store(fileText(h.members));

  base::Result<std::shared_ptr<Key>> k = OpenKey(*be_, id, "old password");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ((*k)->ID(), id);
  EXPECT_EQ((*k)->N, 16384);
  EXPECT_EQ((*k)->Comment, "made by hand");
  EXPECT_EQ((*k)->Username, "alice");
  EXPECT_EQ(masterJSON(*(*k)->master()), masterJSON(master));

  // Only the last letter differs. The derivation runs as usual and gives a different user pair, so
  // the wrong password shows up as a failed tag on "data".
  base::Result<std::shared_ptr<Key>> wrong = OpenKey(*be_, id, "old passwore");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrUnauthenticated));
}

TEST_F(KeyFileTest, MalformedFilesAreRefusedAndSkipped) {
  const std::string pw = "pw";
  const keys master = pairFrom(12);
  HandMade h = handMadeKeyFile(pw, master, 1024);
  // Edits a copy, so every case starts from the same valid file and differs from it only in what
  // it names.
  auto with = [&](std::function<void(Members*)> edit) {
    Members m = h.members;
    edit(&m);
    return fileText(m);
  };
  auto set = [&](const std::string& name, const std::string& value) {
    return with([&](Members* m) { setMember(m, name, value); });
  };
  const std::string huge_n = std::to_string(int64_t{1} << 40);

  struct Case {
    std::string name;
    std::string file;
    std::string want;  // exact text; "" when only an error is asked for
    std::string want_prefix;
  };
  // The huge values of r and p fit in 64 bits but their products do not: 1024 * 2^62 wraps to 0,
  // which would slip under a bound checked after multiplying. For the work limit, 1024 * 8 * 4096
  // is exactly 33554432 and allowed by the wording, while p = 4097 goes 8192 over. The last two
  // cases are sealed under the right user pair, so their tag is good and the error must come from
  // reading the content.
  const std::vector<Case> cases = {
      {"not json", "{\"created\":", "", ""},
      {"not an object", "[1,2]", "", ""},
      {"trailing garbage", fileText(h.members) + "x", "", ""},
      {"N as text", set("N", "\"1024\""), "", ""},
      {"salt not base64", set("salt", "\"***\""), "", ""},
      {"no salt", with([](Members* m) { dropMember(m, "salt"); }), "scrypt() called with empty salt", ""},
      // The salt is looked at before the (absurd) parameters.
      {"empty salt", with([&](Members* m) {
         setMember(m, "salt", "\"\"");
         setMember(m, "N", huge_n);
       }),
       "scrypt() called with empty salt", ""},
      // The derivation is never started for another KDF, whatever its cost.
      {"other kdf", with([&](Members* m) {
         setMember(m, "kdf", "\"pbkdf2\"");
         setMember(m, "N", huge_n);
       }),
       "only supported KDF is scrypt()", ""},
      {"no kdf", with([](Members* m) { dropMember(m, "kdf"); }), "only supported KDF is scrypt()", ""},
      {"N = 2^40", set("N", huge_n), "", "error deriving keys from password: "},
      {"N = 2^62", set("N", std::to_string(int64_t{1} << 62)), "", "error deriving keys from password: "},
      // Just over 1 GiB of memory.
      {"N = 2^20", set("N", std::to_string(1 << 20)), "", "error deriving keys from password: "},
      {"N = 3", set("N", "3"), "", "error deriving keys from password: "},
      {"N = 1", set("N", "1"), "", "error deriving keys from password: "},
      {"N = 0", set("N", "0"), "", "error deriving keys from password: "},
      {"r = 0", set("r", "0"), "", "error deriving keys from password: "},
      {"r huge", set("r", "4611686018427387904"), "", "error deriving keys from password: "},
      {"p = -1", set("p", "-1"), "", "error deriving keys from password: "},
      {"p huge", set("p", "9223372036854775807"), "", "error deriving keys from password: "},
      // Memory within bounds, but work past 64 times that of a new key file:
      // refused before any derivation (this one would take some 36 hours).
      {"p = 2^19 at N = 2^16", with([](Members* m) {
         // The work is 2^16 * 2^3 * 2^19 = 2^38, against a limit of 2^25.
         setMember(m, "N", "65536");
         setMember(m, "p", "524288");
       }),
       "error deriving keys from password: N = 65536, r = 8, p = 524288 need more than 64 times the work of "
       "new key files (N*r*p above 33554432)",
       ""},
      {"work just past the bound", set("p", "4097"),
       "error deriving keys from password: N = 1024, r = 8, p = 4097 need more than 64 times the work of new "
       "key files (N*r*p above 33554432)",
       ""},
      {"data too short", set("data", "\"" + b64("short") + "\""), kTooSmall, ""},
      {"no data", with([](Members* m) { dropMember(m, "data"); }), kTooSmall, ""},
      {"data of another pair", set("data", "\"" + b64(seal(pairFrom(13), masterJSON(master))) + "\""),
       "ciphertext verification failed", ""},
      {"sealed pair not a pair", set("data", "\"" + b64(seal(h.user, "{\"Sign\":\"AAAA\"}")) + "\""), "", ""},
      {"sealed pair not json", set("data", "\"" + b64(seal(h.user, "not json")) + "\""), "", ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad files stay in the repository, so the searches after this loop have to get past all
    // of them.
    const backend::ID id = store(c.file);
    base::Result<std::shared_ptr<Key>> k = OpenKey(*be_, id, pw);
    ASSERT_FALSE(k.ok());
    const std::string text = k.error().text();
    EXPECT_FALSE(text.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_EQ(text.substr(0, c.want_prefix.size()), c.want_prefix) << text;
    }
  }

  // With only bad files there is nothing to find; with a good one added, it
  // is found wherever it is listed.
  base::Result<std::shared_ptr<Key>> none = SearchKey(*be_, pw);
  ASSERT_FALSE(none.ok());
  // Files exist but none opens, which is a different error from the ErrNoKeyFiles of an empty
  // repository.
  EXPECT_TRUE(none.error().Is(ErrNoKeyFound));
  const backend::ID good = store(fileText(h.members));
  base::Result<std::shared_ptr<Key>> found = SearchKey(*be_, pw);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ((*found)->ID(), good);
  EXPECT_EQ(masterJSON(*(*found)->master()), masterJSON(master));
}

// No key files at all is not a wrong password, and says so.
TEST_F(KeyFileTest, SearchWithoutKeyFiles) {
  base::Result<std::shared_ptr<Key>> k = SearchKey(*be_, "anything");
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(k.error().Is(ErrNoKeyFiles));
  EXPECT_EQ(k.error().text(), "repository has no key files; was init interrupted?");
}

// NewKey derives and seals without touching any repository; StoreKey writes
// the file once, and the stored key opens with the password.
TEST_F(KeyFileTest, NewKeyThenStoreKey) {
  base::Result<std::shared_ptr<Key>> k = NewKey("pw");
  ASSERT_TRUE(k.ok()) << k.error().text();
  // The ID stays absent until StoreKey has written the file and recorded its ID in the key. A
  // present ID is what marks the key as stored, so the second StoreKey below is refused and adds
  // no file.
  EXPECT_TRUE((*k)->ID().absent());
  EXPECT_TRUE(be_->List(backend::kKey)->empty());

  ASSERT_FALSE(StoreKey(*be_, k->get()));
  EXPECT_EQ(backend::IDs{(*k)->ID()}, *be_->List(backend::kKey));
  EXPECT_EQ("key file already stored", StoreKey(*be_, k->get()).text());
  EXPECT_EQ(1u, be_->List(backend::kKey)->size());

  base::Result<std::shared_ptr<Key>> opened = OpenKey(*be_, (*k)->ID(), "pw");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(masterJSON(*(*opened)->master()), masterJSON(*(*k)->master()));
}

// A backend whose listing fails; everything else is unused here.
class UnlistableServer : public backend::Server {
 public:
  base::Error Close() override { return {}; }
  base::Error Create(backend::Type, std::string_view, backend::ID*) override { return failure; }
  base::Result<std::string> Get(backend::Type, const backend::ID&, uint64_t) override { return failure; }
  base::Result<std::optional<uint64_t>> Size(backend::Type, const backend::ID&) override { return failure; }
  base::Result<backend::IDs> List(backend::Type) override { return failure; }
  std::string Location() const override { return "unlistable"; }
  base::Error Remove(backend::Type, const backend::ID&) override { return failure; }
  base::Result<bool> Test(backend::Type, const backend::ID&) override { return failure; }
  std::string VersionFile() const override { return "1\n"; }
  base::Error Sync() override { return {}; }
  // The tests compare the returned error with this one, so SearchKey and Each must pass it on as
  // it is, neither wrapped nor turned into an error about missing keys.
  const base::Error failure = base::Error::New("listing refused");
};

TEST(KeySearch, ListingFailureIsPassedUp) {
  UnlistableServer be;
  base::Result<std::shared_ptr<Key>> k = SearchKey(be, "pw");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error(), be.failure);
  // The callback must not run at all when there is no listing to walk through.
  EXPECT_EQ(Key::WithMaster(pairFrom(1))
                ->Each(be, backend::kData, testutil::kAnySize, [](auto&&...) { ADD_FAILURE(); }),
            be.failure);
}

// Covers three outcomes in one walk: objects that open, one sealed under another pair, and one
// whose stored bytes were changed. A bad object goes to the callback and the walk continues, so
// Each itself still returns no error.
TEST_F(KeyFileTest, EachDecryptsWithMasterAndReportsBadObjects) {
  std::shared_ptr<Key> k = Key::WithMaster(pairFrom(20));
  std::map<backend::ID, std::string> want;
  for (const char* plain : {"one", "two", ""}) {
    backend::ID id;
    ASSERT_FALSE(be_->Create(backend::kData, seal(pairFrom(20), plain), &id));
    want[id] = plain;
  }
  backend::ID foreign, damaged;
  ASSERT_FALSE(be_->Create(backend::kData, seal(pairFrom(21), "foreign"), &foreign));
  ASSERT_FALSE(be_->Create(backend::kData, seal(pairFrom(20), "damaged"), &damaged));
  // Overwritten behind the backend's back, so the contents no longer fit the ID. This must come
  // out as the backend's ErrWrongData, whereas the foreign object is intact and fails only at
  // decryption.
  testutil::WriteFile(be_->filename(backend::kData, damaged), "changed on disk");

  std::map<backend::ID, std::string> got;
  std::map<backend::ID, base::Error> failed;
  auto visit = [&](const backend::ID& id, const std::string* plain, const base::Error& e) {
    if (e) {
      EXPECT_EQ(plain, nullptr);
      failed[id] = e;
    } else if (plain != nullptr) {
      // The empty plaintext arrives here too, as a pointer to an empty string. A null pointer is
      // kept for failures, so empty data and an error cannot be confused.
      got[id] = *plain;
    } else {
      ADD_FAILURE() << "neither plaintext nor error for " << id.String();
    }
  };
  base::Error err = k->Each(*be_, backend::kData, testutil::kAnySize, visit);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(got, want);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[foreign].Is(ErrUnauthenticated)) << failed[foreign].text();
  EXPECT_TRUE(failed[damaged].Is(backend::ErrWrongData)) << failed[damaged].text();
}

// --- the record's text forms, without any derivation ---

Key sampleRecord() {
  Key k;
  // The instant is 10:20:30.5 UTC. With an offset of 3600 seconds it is written as
  // 11:20:30.5+01:00.
  k.Created = base::Time{1425205230, 500'000'000, 3600, "CET"};
  k.Username = "alice";
  k.Hostname = "box<1>";
  k.KDF = "scrypt";
  k.N = 65536;
  k.R = 8;
  k.P = 1;
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once.
  k.Salt = std::string("\x00\x01\x02", 3);
  k.Data = "abc";
  return k;
}

TEST(KeyRecord, JSONBytes) {
  Key k = sampleRecord();
  const std::string without_comment =
      "{\"created\":\"2015-03-01T11:20:30.5+01:00\",\"username\":\"alice\",\"hostname\":"
      "\"box\\u003c1\\u003e\","
      "\"kdf\":\"scrypt\",\"N\":65536,\"r\":8,\"p\":1,\"salt\":\"AAEC\",\"data\":\"YWJj\"}";
  EXPECT_EQ(k.MarshalJSON(), without_comment);

  k.Comment = "c";
  const std::string with_comment =
      "{\"created\":\"2015-03-01T11:20:30.5+01:00\",\"username\":\"alice\",\"hostname\":"
      "\"box\\u003c1\\u003e\","
      "\"comment\":\"c\",\"kdf\":\"scrypt\",\"N\":65536,\"r\":8,\"p\":1,\"salt\":\"AAEC\",\"data\":\"YWJj\"}";
  EXPECT_EQ(k.MarshalJSON(), with_comment);

  Key back;
  ASSERT_FALSE(back.UnmarshalJSON(with_comment));
  EXPECT_EQ(back.MarshalJSON(), with_comment);
  EXPECT_EQ(back.Hostname, "box<1>");
  EXPECT_EQ(back.Salt, std::string("\x00\x01\x02", 3));

  // Empty user and host are still written.
  k.Comment.clear();
  k.Username.clear();
  k.Hostname.clear();
  EXPECT_NE(k.MarshalJSON().find(",\"username\":\"\",\"hostname\":\"\",\"kdf\""), std::string::npos);
}

TEST(KeyRecord, FailedDecodeLeavesRecordUnchanged) {
  Key k = sampleRecord();
  const std::string before = k.MarshalJSON();
  // "username" is well formed and comes before the bad "N". A decoder that wrote straight into the
  // record would leave "mallory" behind, so fields may be taken over only once the whole text has
  // been read.
  EXPECT_TRUE(k.UnmarshalJSON("{\"username\":\"mallory\",\"N\":\"x\"}"));
  EXPECT_EQ(k.MarshalJSON(), before);
}

// KeyString accepts a null pointer and prints a fixed text for it. The time is printed in the
// record's own zone, so the zero offset set here gives 10:20:30.5.
TEST(KeyRecord, Strings) {
  EXPECT_EQ(KeyString(nullptr), "<Key nil>");
  Key k = sampleRecord();
  k.Created = base::Time{1425205230, 500'000'000, 0, "UTC"};
  k.Hostname = "box";
  EXPECT_EQ(KeyString(&k), "<Key of alice@box, created on 2015-03-01 10:20:30.5 +0000 UTC>");
}

}  // namespace
}  // namespace kolvar
