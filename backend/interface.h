// The backend interface: the one route to a repository's objects.
//
// A repository holds objects of six types, each a byte string named by the
// SHA-256 of those bytes, and a version file. The backend stores and returns
// bytes exactly as they are given; encryption and compression happen above
// it, and so does the meaning of the version file.
//
// Thread safety: every Server accepts concurrent calls from any number of
// threads, except Close, after which nothing may be called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
extern const base::Error ErrNotFound;           // "object not found"

// True when err says that an object does not exist: ErrNotFound at any depth
// of annotation, or a system call's ENOENT (how Local reports it).
bool IsNotFound(const base::Error& err);

// A temporary file of the repository: an object a store began and never
// renamed into place (the storing process was killed, or its rename
// failed).
struct TemporaryFile {
  // As RemoveTemporary takes it: the file name in tmp, such as "temp-123",
  // or a path below the repository for one kept elsewhere (Local keeps
  // some beside their objects: "data/0a/temp-123").
  std::string name;
  uint64_t size = 0;       // bytes
  int64_t mtime_sec = 0;   // last modification, seconds since the epoch
};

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
  // (ErrWrongData otherwise). An absent id gives "unable to load nil ID". An
  // object of more than max_size bytes is refused before any of it is read
  // into memory, with an error naming the object, its size and the limit:
  // the repository is outside input, and callers know what to expect (the
  // stored size a blob record gives, or a bound for the type).
  virtual base::Result<std::string> Get(Type t, const ID& id, uint64_t max_size) = 0;

  // The repository location as given when the backend was made.
  virtual std::string Location() const = 0;

  // Deletes the object.
  virtual base::Error Remove(Type t, const ID& id) = 0;

  // Whether the object exists. "Does not exist" is false, not an error.
  virtual base::Result<bool> Test(Type t, const ID& id) = 0;

  // The stored size of the object in bytes, or nullopt when it does not
  // exist. Nothing is read: this is a metadata query (a stat locally), cheap
  // enough to check a known object on every use.
  virtual base::Result<std::optional<uint64_t>> Size(Type t, const ID& id) = 0;

  // Every object of type t with its stored size, in ascending ID order. The
  // default lists and asks Size of each; backends whose listing carries the
  // sizes (a remote directory listing does) answer from it.
  virtual base::Result<std::vector<std::pair<ID, uint64_t>>> ListWithSizes(Type t);

  // Whether ListWithSizes costs about one round trip for many objects, so
  // that a run that checks more than a few objects of a type does better to
  // list them once than to ask Size for each (true for remote backends).
  virtual bool ListsSizesCheaply() const { return false; }

  // How many requests the backend wants in flight at once to keep its link
  // busy: a remote store with a long round trip needs many uploads or
  // downloads outstanding, a local disk few. The save and the restore keep
  // about this many stores and loads running (memory stays bounded by their
  // buffer pools either way). Always at least 1.
  virtual int InFlight() const { return 8; }

  // The repository's version file as it was read when the backend was
  // opened: its first bytes (at most kMaxVersionFileBytes of layout.h), or
  // for a backend handed to the fill of a repository being made, the text
  // about to be written. The backend does not judge it: which versions this
  // program reads, and what each means for the objects stored, is decided
  // above it (kolvar/repository_format.h).
  virtual std::string VersionFile() const = 0;

  // Moves the object out of the object directories, keeping its bytes, for
  // an object found damaged: afterwards List, Test, Size and Get no longer
  // find it, so that the next backup that meets its blob stores it anew
  // under a name of its own, and the bytes stay for whoever wants to look
  // at them. The object goes to the repository's "damaged" directory
  // (layout.h, SetAsidePath): under its own name, or with a suffix ".N"
  // when that is taken. A missing object gives an error for which
  // IsNotFound holds; nothing else is changed then. The default refuses.
  virtual base::Error SetAside(Type t, const ID& id);

  // The temporary files. The default knows of none: a backend that
  // cannot list them gives an empty list, and nothing is cleaned.
  virtual base::Result<std::vector<TemporaryFile>> ListTemporary();

  // Removes the temporary file `name` as ListTemporary gave it. The default
  // refuses.
  virtual base::Error RemoveTemporary(const std::string& name);

  // Makes every object stored so far durable: after Sync returns, they
  // survive a crash or power loss. Objects stored concurrently with Sync may
  // or may not be covered.
  virtual base::Error Sync() = 0;
};

}  // namespace backend
