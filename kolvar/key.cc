#include "kolvar/key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace kolvar {

const base::Error ErrBufferTooSmall = base::Error::New("destination buffer too small");
const base::Error ErrUnauthenticated = base::Error::New("ciphertext verification failed");
const base::Error ErrNoKeyFound = base::Error::New("no key could be found");
const base::Error ErrNoKeyFiles = base::Error::New("repository has no key files; was init interrupted?");

namespace {

constexpr size_t kIVSize = 16;
constexpr size_t kTagSize = 32;
static_assert(kIVSize + kTagSize == CiphertextOverhead);

// Cipher and MAC work on the data in pieces of this size: small enough that
// a piece just encrypted is still in cache when the MAC reads it, and far
// below the int lengths the cipher interface takes.
constexpr size_t kPiece = 64 * 1024;

// Parameters of new key files.
constexpr int64_t kScryptN = 65536;
constexpr int64_t kScryptR = 8;
constexpr int64_t kScryptP = 1;
constexpr size_t kSaltSize = 64;

// The most memory a derivation may take. Key files come from the repository,
// which need not be trusted: parameters beyond this are refused instead of
// exhausting memory (new files need 64 MiB).
constexpr uint64_t kScryptMaxMem = uint64_t{1} << 30;

// The most work a derivation may take, as N·r·p: 64 times that of new key
// files (a few seconds up to some tens of seconds). Memory alone does not
// bound it: p multiplies the time, not the memory, and p = 524288 would
// keep every command (each tries every key file for a wrong password)
// busy for more than a day.
constexpr uint64_t kScryptMaxWork = 64 * static_cast<uint64_t>(kScryptN * kScryptR * kScryptP);

// Ends the program: for failures of the platform's primitives, which do not
// arise in normal operation and leave no sensible way to go on. Never used
// for bad input.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The text of the oldest queued library error (the queue is then cleared).
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Fills p[0 .. n) from the kernel's random source. Returns 0 or an errno.
int readRandom(void* p, size_t n) {
  auto* out = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

// Fetched once: fetching is a locked lookup in the library's method store,
// which small objects would otherwise pay on every call.
const EVP_CIPHER* aesCTR() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    if (c == nullptr) fatal("unable to create cipher: " + opensslError());
    return c;
  }();
  return cipher;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatal("unable to calculate hmac of ciphertext: " + opensslError());
    return m;
  }();
  return mac;
}

// AES-256-CTR keyed by `Encrypt`, counter block starting at the IV.
class CTRStream {
 public:
  CTRStream(const keys& k, const uint8_t* iv) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_EncryptInit_ex2(ctx_, aesCTR(), k.Encrypt.data(), iv, nullptr) != 1) {
      fatal("unable to create cipher: " + opensslError());
    }
  }
  ~CTRStream() { EVP_CIPHER_CTX_free(ctx_); }
  CTRStream(const CTRStream&) = delete;
  CTRStream& operator=(const CTRStream&) = delete;

  // XORs the next n bytes of key stream over in into out (n <= kPiece).
  void Apply(const char* in, char* out, size_t n) {
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_, reinterpret_cast<uint8_t*>(out), &outl, reinterpret_cast<const uint8_t*>(in),
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(outl) != n) {
      fatal("unable to create cipher: " + opensslError());
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// HMAC-SHA256 keyed by `Sign`. `fatal_prefix` tells the two directions'
// failure texts apart.
class Tagger {
 public:
  Tagger(const keys& k, const char* fatal_prefix)
      : fatal_prefix_(fatal_prefix), ctx_(EVP_MAC_CTX_new(hmacAlgorithm())) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, k.Sign.data(), k.Sign.size(), params) != 1) Fail();
  }
  ~Tagger() { EVP_MAC_CTX_free(ctx_); }
  Tagger(const Tagger&) = delete;
  Tagger& operator=(const Tagger&) = delete;

  void Update(const char* p, size_t n) {
    if (EVP_MAC_update(ctx_, reinterpret_cast<const uint8_t*>(p), n) != 1) Fail();
  }
  void Final(uint8_t* tag) {
    size_t outl = 0;
    if (EVP_MAC_final(ctx_, tag, &outl, kTagSize) != 1 || outl != kTagSize) Fail();
  }

 private:
  [[noreturn]] void Fail() { fatal(fatal_prefix_ + opensslError()); }
  const char* fatal_prefix_;
  EVP_MAC_CTX* ctx_;
};

constexpr char kSealMacFailure[] = "unable to calculate hmac of ciphertext: ";
constexpr char kOpenMacFailure[] = "unable to calculate hmac of ciphertext, err ";

bool overlaps(const char* a, size_t an, const char* b, size_t bn) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return an > 0 && bn > 0 && x < y + bn && y < x + an;
}

// Wipes a buffer that held secrets.
void cleanse(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

// The login name of the process's real user, or "".
std::string currentUsername() {
  base::UserInfo user;
  if (!base::FS().CurrentUser(&user)) return "";
  return user.name;
}

// The kernel's host name, or "".
std::string currentHostname() { return base::FS().HostName(); }

// A fresh random pair.
keys newKeys() {
  keys k;
  if (readRandom(k.Encrypt.data(), k.Encrypt.size()) != 0) {
    fatal("unable to read enough random bytes for encryption key");
  }
  if (readRandom(k.Sign.data(), k.Sign.size()) != 0) {
    fatal("unable to read enough random bytes for signing key");
  }
  return k;
}

// The stored form of a pair: {"Sign":"<b64>","Encrypt":"<b64>"}.
std::string keysJSON(const keys& k) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("Sign");
  w.String(base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.Sign.data()), k.Sign.size())));
  w.Key("Encrypt");
  w.String(base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(k.Encrypt.data()), k.Encrypt.size())));
  w.EndObject();
  return w.Take();
}

// Completes a reader's work on one top-level value: its first error, or an
// error for anything but white space after the value.
base::Error finishReader(base::JsonReader& r) {
  if (!r.failed() && !r.AtEnd()) r.Fail("invalid character after top-level value");
  return r.error();
}

// Reads a base64 string value into *out (raw bytes). Null leaves it as is.
bool readBase64(base::JsonReader& r, const char* field, std::string* out) {
  if (r.TryNull()) return true;
  std::string text;
  if (!r.ReadString(&text)) return false;
  base::Result<std::string> raw = base::Base64Decode(text);
  if (!raw.ok()) {
    r.Fail(base::Sprintf("%s: %s", field, raw.error().text().c_str()));
    return false;
  }
  *out = std::move(raw).value();
  return true;
}

base::Result<keys> parseKeysJSON(std::string_view json) {
  base::JsonReader r(json);
  std::string sign, encrypt;
  if (r.BeginObject()) {
    std::string name;
    while (r.NextKey(&name)) {
      bool ok = name == "Sign"      ? readBase64(r, "Sign", &sign)
                : name == "Encrypt" ? readBase64(r, "Encrypt", &encrypt)
                                    : r.Skip();
      if (!ok) break;
    }
  }
  base::Error err = finishReader(r);
  keys k;
  if (!err && (sign.size() != k.Sign.size() || encrypt.size() != k.Encrypt.size())) {
    err = base::Errorf("invalid key pair: Sign has %zu bytes, Encrypt %zu, want 32 each", sign.size(),
                       encrypt.size());
  }
  if (!err) {
    std::memcpy(k.Sign.data(), sign.data(), k.Sign.size());
    std::memcpy(k.Encrypt.data(), encrypt.data(), k.Encrypt.size());
  }
  cleanse(&sign);
  cleanse(&encrypt);
  if (err) return err;
  return k;
}

// Why scrypt cannot run with these parameters within kScryptMaxMem and
// kScryptMaxWork, or "" when it can. The memory taken is 128·r·p for the blocks plus 128·r·(N+2)
// for the table.
std::string scryptParamsProblem(int64_t n, int64_t r, int64_t p) {
  if (n <= 1 || (n & (n - 1)) != 0) return base::Sprintf("N = %" PRId64 " is not a power of two above 1", n);
  if (r <= 0 || p <= 0) return base::Sprintf("r = %" PRId64 " and p = %" PRId64 " must be positive", r, p);
  const uint64_t un = static_cast<uint64_t>(n), ur = static_cast<uint64_t>(r), up = static_cast<uint64_t>(p);
  // 128·r·(N + 2 + p) <= kScryptMaxMem, without overflow.
  const uint64_t per_r = kScryptMaxMem / 128;
  if (ur > per_r || un > per_r || up > per_r || un + 2 + up > per_r / ur) {
    return base::Sprintf("N = %" PRId64 ", r = %" PRId64 ", p = %" PRId64 " need more than %" PRIu64
                         " bytes of memory",
                         n, r, p, kScryptMaxMem);
  }
  // No overflow: with r·(N + p) <= 2^23, as just checked, N·r·p < 2^46.
  if (un * ur * up > kScryptMaxWork) {
    return base::Sprintf("N = %" PRId64 ", r = %" PRId64 ", p = %" PRId64
                         " need more than 64 times the work of new key files (N*r*p above %" PRIu64 ")",
                         n, r, p, kScryptMaxWork);
  }
  return "";
}

}  // namespace

base::Result<size_t> encrypt(const keys& k, char* dst, size_t capacity, std::string_view plaintext) {
  const size_t n = plaintext.size();
  if (capacity < CiphertextOverhead || capacity - CiphertextOverhead < n) return ErrBufferTooSmall;
  if (overlaps(dst, n + CiphertextOverhead, plaintext.data(), n)) {
    return base::Error::New("destination buffer overlaps plaintext");
  }

  uint8_t* iv = reinterpret_cast<uint8_t*>(dst);
  if (int e = readRandom(iv, kIVSize)) {
    fatal(base::Sprintf("unable to generate new random iv: %s", std::strerror(e)));
  }

  CTRStream ctr(k, iv);
  Tagger mac(k, kSealMacFailure);
  mac.Update(dst, kIVSize);
  char* body = dst + kIVSize;
  for (size_t off = 0; off < n; off += kPiece) {
    const size_t len = std::min(kPiece, n - off);
    ctr.Apply(plaintext.data() + off, body + off, len);
    mac.Update(body + off, len);
  }
  mac.Final(reinterpret_cast<uint8_t*>(body + n));
  return n + CiphertextOverhead;
}

base::Result<std::string> decrypt(const keys& k, std::string_view ciphertext) {
  const size_t total = ciphertext.size();
  if (total < CiphertextOverhead) {
    return base::Error::New("trying to decrypt invalid data: ciphertext too small");
  }
  const size_t n = total - CiphertextOverhead;
  const char* body = ciphertext.data() + kIVSize;

  uint8_t tag[kTagSize];
  {
    Tagger mac(k, kOpenMacFailure);
    mac.Update(ciphertext.data(), kIVSize + n);
    mac.Final(tag);
  }
  if (CRYPTO_memcmp(tag, body + n, kTagSize) != 0) return ErrUnauthenticated;

  CTRStream ctr(k, reinterpret_cast<const uint8_t*>(ciphertext.data()));
  std::string plaintext;
  // Every byte is overwritten by the cipher, so skip clearing them first.
  plaintext.resize_and_overwrite(n, [&](char* out, size_t) {
    for (size_t off = 0; off < n; off += kPiece) ctr.Apply(body + off, out + off, std::min(kPiece, n - off));
    return n;
  });
  return plaintext;
}

namespace {
base::Error noPair(const char* which) { return base::Errorf("key holds no %s key pair", which); }
}  // namespace

base::Result<size_t> Key::Encrypt(char* dst, size_t capacity, std::string_view plaintext) const {
  if (!master_) return noPair("master");
  return encrypt(*master_, dst, capacity, plaintext);
}

base::Result<size_t> Key::EncryptUser(char* dst, size_t capacity, std::string_view plaintext) const {
  if (!user_) return noPair("user");
  return encrypt(*user_, dst, capacity, plaintext);
}

base::Result<std::string> Key::Decrypt(std::string_view ciphertext) const {
  if (!master_) return noPair("master");
  return decrypt(*master_, ciphertext);
}

base::Result<std::string> Key::DecryptUser(std::string_view ciphertext) const {
  if (!user_) return noPair("user");
  return decrypt(*user_, ciphertext);
}

keys::~keys() {
  OPENSSL_cleanse(Sign.data(), Sign.size());
  OPENSSL_cleanse(Encrypt.data(), Encrypt.size());
}

base::Result<keys> Key::scrypt(const std::string& password) const {
  if (Salt.empty()) return base::Error::New("scrypt() called with empty salt");
  if (std::string problem = scryptParamsProblem(N, R, P); !problem.empty()) {
    return base::Errorf("error deriving keys from password: %s", problem.c_str());
  }
  uint8_t out[64];
  ERR_clear_error();
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const uint8_t*>(Salt.data()),
                     Salt.size(), static_cast<uint64_t>(N), static_cast<uint64_t>(R),
                     static_cast<uint64_t>(P), kScryptMaxMem, out, sizeof(out)) != 1) {
    return base::Errorf("error deriving keys from password: %s", opensslError().c_str());
  }
  keys k;
  std::memcpy(k.Encrypt.data(), out, 32);
  std::memcpy(k.Sign.data(), out + 32, 32);
  OPENSSL_cleanse(out, sizeof(out));
  return k;
}

std::shared_ptr<Key> Key::WithMaster(const keys& master) {
  auto k = std::make_shared<Key>();
  k->master_ = std::make_shared<const keys>(master);
  return k;
}

std::string Key::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("created");
  w.String(base::FormatRFC3339(Created));
  w.Key("username");
  w.String(Username);
  w.Key("hostname");
  w.String(Hostname);
  if (!Comment.empty()) {
    w.Key("comment");
    w.String(Comment);
  }
  w.Key("kdf");
  w.String(KDF);
  w.Key("N");
  w.Int(N);
  w.Key("r");
  w.Int(R);
  w.Key("p");
  w.Int(P);
  w.Key("salt");
  w.String(base::Base64Encode(Salt));
  w.Key("data");
  w.String(base::Base64Encode(Data));
  w.EndObject();
  return w.Take();
}

base::Error Key::UnmarshalJSON(std::string_view json) {
  Key k;
  base::JsonReader r(json);
  auto readString = [&r](std::string* s) { return r.TryNull() || r.ReadString(s); };
  auto readInt = [&r](int64_t* v) { return r.TryNull() || r.ReadInt64(v); };
  if (r.BeginObject()) {
    std::string name;
    while (r.NextKey(&name)) {
      bool ok;
      if (name == "created") {
        std::string text;
        ok = readString(&text);
        if (ok && !text.empty()) {
          base::Result<base::Time> t = base::ParseRFC3339(text);
          if (t.ok()) {
            k.Created = std::move(t).value();
          } else {
            r.Fail("created: " + t.error().text());
            ok = false;
          }
        }
      } else if (name == "username") {
        ok = readString(&k.Username);
      } else if (name == "hostname") {
        ok = readString(&k.Hostname);
      } else if (name == "comment") {
        ok = readString(&k.Comment);
      } else if (name == "kdf") {
        ok = readString(&k.KDF);
      } else if (name == "N") {
        ok = readInt(&k.N);
      } else if (name == "r") {
        ok = readInt(&k.R);
      } else if (name == "p") {
        ok = readInt(&k.P);
      } else if (name == "salt") {
        ok = readBase64(r, "salt", &k.Salt);
      } else if (name == "data") {
        ok = readBase64(r, "data", &k.Data);
      } else {
        ok = r.Skip();
      }
      if (!ok) break;
    }
  }
  TRY(finishReader(r));
  Created = std::move(k.Created);
  Username = std::move(k.Username);
  Hostname = std::move(k.Hostname);
  Comment = std::move(k.Comment);
  KDF = std::move(k.KDF);
  N = k.N;
  R = k.R;
  P = k.P;
  Salt = std::move(k.Salt);
  Data = std::move(k.Data);
  return base::Error();
}

std::string Key::String() const {
  return base::Sprintf("<Key of %s@%s, created on %s>", Username.c_str(), Hostname.c_str(),
                       base::FormatLong(Created).c_str());
}

std::string KeyString(const Key* key) { return key == nullptr ? "<Key nil>" : key->String(); }

namespace {

// A key record for a new key file: time, host, user, a fresh salt and the
// pair derived from `password`.
base::Result<std::shared_ptr<Key>> newKeyRecord(const std::string& password,
                                                std::shared_ptr<const keys>* user) {
  auto k = std::make_shared<Key>();
  k->Created = base::Now();
  k->KDF = "scrypt";
  k->N = kScryptN;
  k->R = kScryptR;
  k->P = kScryptP;
  k->Hostname = currentHostname();
  k->Username = currentUsername();
  k->Salt.resize(kSaltSize);
  if (readRandom(k->Salt.data(), k->Salt.size()) != 0) fatal("unable to read enough random bytes for salt");
  ASSIGN_OR_RETURN(keys derived, k->scrypt(password));
  *user = std::make_shared<const keys>(derived);
  return k;
}

}  // namespace

// Seals `master` under the new record's user pair, and stores the key file.
// Shared by NewKey, StoreKey and AddKey, which are friends of Key; kept as
// static helpers here so that they may set the private pairs.
struct KeyWriter {
  static base::Error seal(Key* k, std::shared_ptr<const keys> user, std::shared_ptr<const keys> master) {
    k->user_ = std::move(user);
    k->master_ = std::move(master);
    std::string plain = keysJSON(*k->master_);
    // A key file seals a few hundred bytes: a buffer of exactly that size.
    std::string buf(plain.size() + CiphertextOverhead, '\0');
    base::Result<size_t> sealed = k->EncryptUser(buf.data(), buf.size(), plain);
    cleanse(&plain);
    if (!sealed.ok()) return sealed.error();
    buf.resize(*sealed);
    k->Data = std::move(buf);
    return base::Error();
  }

  static base::Error write(backend::Server& be, Key* k) {
    if (k->Data.empty()) return base::Error::New("key file already stored");
    std::string file = k->MarshalJSON();
    backend::ID id;
    TRY(be.Create(backend::kKey, file, &id));
    // A key file must be on disk before anyone relies on it: `key change`
    // removes the old key right after, init writes the version file that
    // makes the repository one, and a crash in between must not leave the
    // repository without a key that opens it.
    TRY(be.Sync());
    k->id_ = id;
    // The in-memory key works through its pairs from here on.
    k->Data.clear();
    return base::Error();
  }
};

base::Result<std::shared_ptr<Key>> NewKey(const std::string& password) {
  std::shared_ptr<const keys> user;
  ASSIGN_OR_RETURN(std::shared_ptr<Key> k, newKeyRecord(password, &user));
  TRY(KeyWriter::seal(k.get(), std::move(user), std::make_shared<const keys>(newKeys())));
  return k;
}

base::Error StoreKey(backend::Server& be, Key* key) { return KeyWriter::write(be, key); }

base::Result<std::shared_ptr<Key>> CreateKey(backend::Server& be, const std::string& password) {
  ASSIGN_OR_RETURN(std::shared_ptr<Key> k, NewKey(password));
  TRY(StoreKey(be, k.get()));
  return k;
}

base::Result<backend::ID> Key::AddKey(backend::Server& be, const std::string& password) const {
  if (!master_) return noPair("master");
  std::shared_ptr<const keys> user;
  ASSIGN_OR_RETURN(std::shared_ptr<Key> k, newKeyRecord(password, &user));
  TRY(KeyWriter::seal(k.get(), std::move(user), master_));
  TRY(KeyWriter::write(be, k.get()));
  return k->id_;
}

base::Result<std::shared_ptr<Key>> OpenKey(backend::Server& be, const backend::ID& id,
                                           const std::string& password) {
  ASSIGN_OR_RETURN(std::string file, be.Get(backend::kKey, id, kMaxKeyFileSize));
  auto k = std::make_shared<Key>();
  TRY(k->UnmarshalJSON(file));
  if (k->KDF != "scrypt") return base::Error::New("only supported KDF is scrypt()");
  ASSIGN_OR_RETURN(keys user, k->scrypt(password));
  k->user_ = std::make_shared<const keys>(user);
  ASSIGN_OR_RETURN(std::string plain, k->DecryptUser(k->Data));
  base::Result<keys> master = parseKeysJSON(plain);
  cleanse(&plain);
  if (!master.ok()) return master.error();
  k->master_ = std::make_shared<const keys>(master.value());
  k->id_ = id;
  return k;
}

base::Result<std::shared_ptr<Key>> SearchKey(backend::Server& be, const std::string& password) {
  ASSIGN_OR_RETURN(backend::IDs ids, be.List(backend::kKey));
  // Not a wrong password: there is nothing to try it on.
  if (ids.empty()) return ErrNoKeyFiles;
  for (const backend::ID& id : ids) {
    base::Result<std::shared_ptr<Key>> k = OpenKey(be, id, password);
    if (k.ok()) return k;
  }
  return ErrNoKeyFound;
}

base::Error Key::Each(backend::Server& be, backend::Type t, uint64_t max_size,
                      const backend::EachFunc& f) const {
  return backend::Each(be, t, max_size,
                       [&](const backend::ID& id, const std::string* content, const base::Error& err) {
                         if (err) {
                           f(id, nullptr, err);
                           return;
                         }
                         base::Result<std::string> plain = Decrypt(*content);
                         if (plain.ok()) {
                           f(id, &plain.value(), base::Error());
                         } else {
                           f(id, nullptr, plain.error());
                         }
                       });
}

}  // namespace kolvar
