/*
 * Keeps backend objects in memory, in maps keyed by type and then by ID, for tests to run against.
 * Create names an object by the hash of its bytes and Get checks that hash again, while Put stores
 * any bytes under any ID, so a test can plant damaged objects for Get to reject. Objects set aside
 * and temporary files live in maps of their own and do not appear in List or Count. The public
 * methods lock mu_, which is not recursive; the private find expects the caller to hold it.
 */
#include "tests/memory_server.h"

#include "base/strings.h"

namespace testutil {

namespace {

std::string describe(backend::Type t, const backend::ID& id) { return std::string(t) + " " + id.String(); }

}  // namespace

base::Error MemoryServer::Create(backend::Type t, std::string_view data, backend::ID* id) {
  const backend::ID name = backend::IDFromData(data);
  // Set before the duplicate check, so the caller learns the ID even when ErrAlreadyPresent is
  // returned. A null `id` is allowed.
  if (id) *id = name;
  std::lock_guard<std::mutex> lock(mu_);
  auto& objects = objects_[std::string(t)];
  if (objects.contains(name)) return backend::ErrAlreadyPresent;
  objects.emplace(name, std::string(data));
  return base::Error();
}

// `max_size` is inclusive: with a limit of 10, an object of 10 bytes is returned and one of 11 is
// refused before it is copied.
base::Result<std::string> MemoryServer::Get(backend::Type t, const backend::ID& id, uint64_t max_size) {
  if (id.absent()) return base::Error::New("unable to load nil ID");
  std::string data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string* stored = find(t, id);
    if (!stored) return base::Annotate(backend::ErrNotFound, "get " + describe(t, id));
    if (stored->size() > max_size) {
      return base::Errorf("%s object %s has %llu bytes, more than the limit of %llu", std::string(t).c_str(),
                          id.String().c_str(), static_cast<unsigned long long>(stored->size()),
                          static_cast<unsigned long long>(max_size));
    }
    // Copied while the lock is held, because `stored` points into the map and another thread could
    // remove the object. The hash is then computed without holding up other callers.
    data = *stored;
  }
  if (!(backend::Hash(data) == id)) return backend::ErrWrongData;
  return data;
}

base::Result<backend::IDs> MemoryServer::List(backend::Type t) {
  backend::IDs ids;
  std::lock_guard<std::mutex> lock(mu_);
  // Looks up with find and not operator[], so listing an unknown type gives an empty list and adds
  // no entry.
  if (auto type = objects_.find(t); type != objects_.end()) {
    for (const auto& [id, data] : type->second) ids.push_back(id);
  }
  return ids;
}

base::Error MemoryServer::Remove(backend::Type t, const backend::ID& id) {
  if (id.absent()) return base::Error::New("unable to remove nil ID");
  std::lock_guard<std::mutex> lock(mu_);
  auto type = objects_.find(t);
  if (type == objects_.end() || type->second.erase(id) == 0) {
    return base::Annotate(backend::ErrNotFound, "remove " + describe(t, id));
  }
  return base::Error();
}

base::Error MemoryServer::SetAside(backend::Type t, const backend::ID& id) {
  if (id.absent()) return base::Error::New("unable to set aside nil ID");
  std::lock_guard<std::mutex> lock(mu_);
  auto type = objects_.find(t);
  if (type != objects_.end()) {
    if (auto it = type->second.find(id); it != type->second.end()) {
      // Appended to a list, so an object that is stored again and set aside again keeps both
      // versions, oldest first.
      aside_[std::string(t)][id].push_back(std::move(it->second));
      type->second.erase(it);
      return base::Error();
    }
  }
  return base::Annotate(backend::ErrNotFound, "set aside " + describe(t, id));
}

std::vector<std::string> MemoryServer::SetAsideBytes(backend::Type t, const backend::ID& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto type = aside_.find(t);
  if (type == aside_.end()) return {};
  auto it = type->second.find(id);
  return it == type->second.end() ? std::vector<std::string>() : it->second;
}

base::Result<bool> MemoryServer::Test(backend::Type t, const backend::ID& id) {
  // Takes no lock itself: Size locks mu_, and locking it twice in one thread is undefined for
  // std::mutex.
  ASSIGN_OR_RETURN(std::optional<uint64_t> size, Size(t, id));
  return size.has_value();
}

base::Result<std::optional<uint64_t>> MemoryServer::Size(backend::Type t, const backend::ID& id) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string* stored = find(t, id);
  // A missing object is an empty optional, not an error; Test relies on this to answer false.
  if (!stored) return std::optional<uint64_t>();
  return std::optional<uint64_t>(stored->size());
}

// Call with mu_ held. The pointer refers to the stored string and must not be used after the lock
// is released.
const std::string* MemoryServer::find(backend::Type t, const backend::ID& id) const {
  auto type = objects_.find(t);
  if (type == objects_.end()) return nullptr;
  auto it = type->second.find(id);
  return it == type->second.end() ? nullptr : &it->second;
}

base::Result<std::vector<std::pair<backend::ID, uint64_t>>> MemoryServer::ListWithSizes(backend::Type t) {
  std::vector<std::pair<backend::ID, uint64_t>> sized;
  std::lock_guard<std::mutex> lock(mu_);
  if (auto type = objects_.find(t); type != objects_.end()) {
    for (const auto& [id, data] : type->second) sized.emplace_back(id, data.size());
  }
  return sized;
}

base::Result<std::vector<backend::TemporaryFile>> MemoryServer::ListTemporary() {
  std::vector<backend::TemporaryFile> files;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, file] : temporary_) files.push_back(file);
  return files;
}

base::Error MemoryServer::RemoveTemporary(const std::string& name) {
  const size_t slash = name.rfind('/');
  // Checks the part after the last slash: "data/temp-1" is judged by "temp-1", and a name without
  // a slash as a whole.
  if (!std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1).starts_with("temp-")) {
    return base::Errorf("%s is not the name of a temporary file", base::Quote(name).c_str());
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (temporary_.erase(name) == 0) return base::Annotate(backend::ErrNotFound, "remove " + name);
  return base::Error();
}

base::Error MemoryServer::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  syncs_++;
  return base::Error();
}

void MemoryServer::Put(backend::Type t, const backend::ID& id, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces existing bytes and compares no hash, unlike Create.
  objects_[std::string(t)][id] = std::move(bytes);
}

void MemoryServer::AddTemporary(backend::TemporaryFile file) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = file.name;
  // Keyed by the full name, which RemoveTemporary must be given; a second file with the same name
  // replaces the first.
  temporary_[name] = std::move(file);
}

size_t MemoryServer::Count(backend::Type t) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto type = objects_.find(t);
  return type == objects_.end() ? 0 : type->second.size();
}

int MemoryServer::Syncs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

}  // namespace testutil
