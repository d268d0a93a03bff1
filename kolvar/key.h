// Sealing and keys.
//
// Ciphertext format (doc/crypto_format.md): 16-byte random IV, the plaintext
// under AES-256-CTR (counter block = IV, incremented as a 128-bit big-endian
// number), then HMAC-SHA256 over IV and ciphertext: plaintext + 48 bytes. The
// tag is checked, in constant time, before anything is decrypted.
//
// A Key is a key file's record together with the unlocked pairs: `user`
// (derived from the password with scrypt; seals the master pair in the key
// file) and `master` (random per repository; seals every stored object).
//
// Thread safety: a Key is made once and read-only afterwards; any number of
// threads may encrypt and decrypt with it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/generic.h"
#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace kolvar {

inline constexpr size_t CiphertextOverhead = 48;

// Bound on the size of a key file read from the repository. Key files are a
// few hundred bytes (about 450); anything near this is not one, and is
// refused by its size before it is read.
inline constexpr uint64_t kMaxKeyFileSize = uint64_t{1} << 20;

extern const base::Error ErrBufferTooSmall;   // "destination buffer too small"
extern const base::Error ErrUnauthenticated;  // "ciphertext verification failed"
extern const base::Error ErrNoKeyFound;       // "no key could be found"
extern const base::Error ErrNoKeyFiles;       // "repository has no key files; was init interrupted?"

// A pair of 32-byte secrets, wiped when destroyed: no copy of a key lingers
// in freed memory (or in a core file) once it has served.
struct keys {
  std::array<uint8_t, 32> Sign{};
  std::array<uint8_t, 32> Encrypt{};
  ~keys();
};

// Seals plaintext into dst[0 .. capacity): returns plaintext.size() + 48, or
// ErrBufferTooSmall (nothing written) when capacity is short. A destination
// overlapping the plaintext is refused with an error (nothing written).
// Failure of the random source or of the cipher or MAC set-up ends the
// program with a message on standard error; bad input never does.
base::Result<size_t> encrypt(const keys& k, char* dst, size_t capacity, std::string_view plaintext);

// Opens a ciphertext into a new buffer of exactly size - 48 bytes. The tag is
// checked first; an altered, truncated or foreign ciphertext gives
// ErrUnauthenticated and no plaintext, one shorter than 48 bytes "trying to
// decrypt invalid data: ciphertext too small".
base::Result<std::string> decrypt(const keys& k, std::string_view ciphertext);

class Key {
 public:
  // Stored fields of the key file, in file order.
  base::Time Created;
  std::string Username;
  std::string Hostname;
  std::string Comment;
  std::string KDF;
  int64_t N = 0;
  int64_t R = 0;
  int64_t P = 0;
  std::string Salt;  // raw bytes
  std::string Data;  // raw bytes: the sealed master pair

  // encrypt/decrypt with the master pair (Encrypt, Decrypt) or the user pair
  // (EncryptUser, DecryptUser). A key without that pair gives an error.
  base::Result<size_t> Encrypt(char* dst, size_t capacity, std::string_view plaintext) const;
  base::Result<size_t> EncryptUser(char* dst, size_t capacity, std::string_view plaintext) const;
  base::Result<std::string> Decrypt(std::string_view ciphertext) const;
  base::Result<std::string> DecryptUser(std::string_view ciphertext) const;

  // Writes a new key file sealing this key's master pair under `password`
  // and returns its ID. This key is unchanged.
  base::Result<backend::ID> AddKey(backend::Server& be, const std::string& password) const;

  // Every object of type t, decrypted with the master pair: f(id, plaintext,
  // no error) or f(id, nullptr, the read or decryption error). Objects of
  // more than max_size bytes are not read (their error goes to f). Returns
  // the listing's error.
  base::Error Each(backend::Server& be, backend::Type t, uint64_t max_size,
                   const backend::EachFunc& f) const;

  // "<Key of user@host, created on TIME>".
  std::string String() const;

  // ID of the key file this key was read from or written to.
  const backend::ID& ID() const { return id_; }

  // The key-file JSON of the stored fields.
  std::string MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view json);

  // A key holding `master` only (for tests and tools that never touch key
  // files).
  static std::shared_ptr<Key> WithMaster(const keys& master);

  // Internal steps, exposed for tests.
  // The user pair derived from `password` with this record's Salt, N, R and
  // P. Parameters scrypt refuses, or that would need more than 1 GiB or more
  // than 64 times the work (N·r·p) of new key files, give "error deriving
  // keys from password: ..." without any derivation.
  base::Result<keys> scrypt(const std::string& password) const;
  const keys* master() const { return master_.get(); }

 private:
  friend struct KeyWriter;
  friend base::Result<std::shared_ptr<Key>> OpenKey(backend::Server& be, const backend::ID& id,
                                                    const std::string& password);
  std::shared_ptr<const keys> user_;
  std::shared_ptr<const keys> master_;
  backend::ID id_;
};

// "<Key nil>" for a null key, otherwise key->String().
std::string KeyString(const Key* key);

// A new key around a fresh master pair: the record with a fresh salt, the
// pair derived from `password` (the slow step) and the master pair sealed
// under it. Nothing is stored; StoreKey writes the key file. init derives
// the key this way before it creates anything.
base::Result<std::shared_ptr<Key>> NewKey(const std::string& password);

// Stores the key file of a key made by NewKey, makes it durable (Sync) and
// sets the key's ID. A key whose file is stored already is refused.
base::Error StoreKey(backend::Server& be, Key* key);

// NewKey and StoreKey: writes the first key file of a new repository.
base::Result<std::shared_ptr<Key>> CreateKey(backend::Server& be, const std::string& password);

// Opens the key file `id` with `password`.
base::Result<std::shared_ptr<Key>> OpenKey(backend::Server& be, const backend::ID& id,
                                           const std::string& password);

// The first key file, in listing order, that `password` opens; ErrNoKeyFound
// when none does, ErrNoKeyFiles when there are no key files at all (init
// stopped before writing one, or every key removed by hand). A listing
// failure is returned as it is.
base::Result<std::shared_ptr<Key>> SearchKey(backend::Server& be, const std::string& password);

}  // namespace kolvar
