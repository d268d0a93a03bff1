// The backend interface: the one route to a repository's objects.
//
// A repository holds objects of six types, each a byte string named by the
// SHA-256 of those bytes. The backend stores and returns bytes exactly as they
// are given; encryption and compression happen above it.
//
// Thread safety: every Server accepts concurrent calls from any number of
// threads, except Close, after which nothing may be called.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/id.h"
#include "base/error.h"

namespace backend {

// Object type text: one of the constants below.
using Type = std::string_view;

inline constexpr Type kData = "data";
inline constexpr Type kTree = "tree";
inline constexpr Type kSnapshot = "snapshot";
inline constexpr Type kKey = "key";
inline constexpr Type kLock = "lock";
inline constexpr Type kMap = "map";

// Shared errors of the backends and their helpers, compared by identity.
extern const base::Error ErrNoIDPrefixFound;    // "no ID found"
extern const base::Error ErrMultipleIDMatches;  // "multiple IDs with prefix found"
extern const base::Error ErrAlreadyPresent;     // "blob is already present in backend"
extern const base::Error ErrWrongData;          // "wrong data returned by backend, checksum does not match"
// A missing object, reported by every backend alike, annotated with its path.
extern const base::Error ErrNotFound;  // "not found"

// True when err is ErrNotFound or made from it.
inline bool IsNotFound(const base::Error& err) { return err.Is(ErrNotFound); }

class Lister {
 public:
  virtual ~Lister() = default;

  // IDs of all objects of type t. Stray and temporary names are skipped.
  virtual base::Result<IDs> List(Type t) = 0;
};

class Server : public Lister {
 public:
  // Ends the use of the backend and releases its connection, if any.
  virtual base::Error Close() = 0;

  // Stores `data` as an object of type t named by its SHA-256 and sets *id to
  // that name. The object comes into place complete or not at all. If it is
  // present already, *id is set, ErrAlreadyPresent is returned and the object
  // is left untouched.
  virtual base::Error Create(Type t, std::string_view data, ID* id) = 0;

  // The whole object, after checking that its SHA-256 equals id
  // (ErrWrongData otherwise). An absent id gives "unable to load nil ID".
  virtual base::Result<std::string> Get(Type t, const ID& id) = 0;

  // The repository location as given when the backend was made.
  virtual std::string Location() const = 0;

  // Deletes the object.
  virtual base::Error Remove(Type t, const ID& id) = 0;

  // Whether the object exists. "Does not exist" is false, not an error.
  virtual base::Result<bool> Test(Type t, const ID& id) = 0;

  // The repository version from the version file (always 1).
  virtual uint32_t Version() const = 0;

  // Makes every object stored so far durable: after Sync returns, they
  // survive a crash or power loss. Objects stored concurrently with Sync may
  // or may not be covered.
  virtual base::Error Sync() = 0;
};

}  // namespace backend
