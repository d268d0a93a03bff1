/*
 * Captures the description of a new snapshot and converts it to and from its JSON form.
 * NewSnapshot fills in the directory, time, host and user; the IDs stay at their defaults for the
 * caller to set. MarshalJSON leaves out an absent parent and empty host and user fields, and
 * UnmarshalJSON takes a missing key as the default value, so what was left out reads back as
 * empty.
 */
#include "kolvar/snapshot.h"

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace kolvar {

namespace {

// Fills the user fields from the user-database entry of the real user id;
// leaves all three empty when there is none.
void fillUser(Snapshot* sn) {
  base::UserInfo user;
  if (!base::FS().CurrentUser(&user)) return;
  sn->Username = user.name;
  // IDs are kept as decimal text, so uid 0 becomes "0", which is not empty and is therefore still
  // written by writeText.
  sn->UID = std::to_string(user.uid);
  sn->GID = std::to_string(user.gid);
}

// Reads an ID value: a string of 64 hex digits, "" or null for the absent ID.
bool readID(base::JsonReader* r, backend::ID* id) {
  if (r->TryNull()) {
    *id = backend::ID();
    return true;
  }
  std::string text;
  if (!r->ReadString(&text)) return false;
  if (text.empty()) {
    *id = backend::ID();
    return true;
  }
  base::Result<backend::ID> parsed = backend::ParseID(text);
  if (!parsed.ok()) {
    // The reader keeps this error; the false result only stops the key loop, and UnmarshalJSON
    // then returns r.error().
    r->Fail("invalid ID in snapshot: " + parsed.error().text());
    return false;
  }
  *id = *parsed;
  return true;
}

bool readText(base::JsonReader* r, std::string* s) {
  if (r->TryNull()) {
    s->clear();
    return true;
  }
  return r->ReadString(s);
}

void writeText(base::JsonWriter* w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w->Key(key);
  w->String(value);
}

}  // namespace

std::string Snapshot::String() const {
  return base::Sprintf("<Snapshot %s at %s>", base::Quote(Dir).c_str(), base::FormatLong(Time).c_str());
}

std::string Snapshot::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("time");
  w.String(base::FormatRFC3339(Time));
  if (Parent.present()) {
    w.Key("parent");
    w.String(Parent.String());
  }
  w.Key("content");
  w.String(Content.String());
  w.Key("map");
  w.String(Map.String());
  w.Key("dir");
  w.String(Dir);
  writeText(&w, "hostname", Hostname);
  writeText(&w, "username", Username);
  writeText(&w, "uid", UID);
  writeText(&w, "gid", GID);
  w.EndObject();
  return w.Take();
}

base::Error Snapshot::UnmarshalJSON(std::string_view json) {
  // Parsing fills a local snapshot, so a failure leaves this object unchanged, and success also
  // resets the fields whose keys were missing.
  Snapshot sn;
  base::JsonReader r(json);
  if (r.Peek() != base::JsonReader::Kind::kObject) {
    r.Fail("snapshot is not a JSON object");
    return r.error();
  }
  r.BeginObject();
  std::string key, text;
  while (r.NextKey(&key)) {
    bool ok = true;
    if (key == "time") {
      // Null keeps the time sn already has, while for the text and ID fields it clears the value.
      if (r.TryNull()) continue;
      if (!r.ReadString(&text)) break;
      base::Result<base::Time> t = base::ParseRFC3339(text);
      if (!t.ok()) {
        r.Fail("invalid snapshot time: " + t.error().text());
        break;
      }
      sn.Time = std::move(t).value();
      continue;
    } else if (key == "parent") {
      ok = readID(&r, &sn.Parent);
    } else if (key == "content") {
      ok = readID(&r, &sn.Content);
    } else if (key == "map") {
      ok = readID(&r, &sn.Map);
    } else if (key == "dir") {
      ok = readText(&r, &sn.Dir);
    } else if (key == "hostname") {
      ok = readText(&r, &sn.Hostname);
    } else if (key == "username") {
      ok = readText(&r, &sn.Username);
    } else if (key == "uid") {
      ok = readText(&r, &sn.UID);
    } else if (key == "gid") {
      ok = readText(&r, &sn.GID);
    } else {
      // The value of an unknown key has to be consumed before NextKey can go on; extra fields are
      // thus accepted.
      ok = r.Skip();
    }
    if (!ok) break;
  }
  // Checked only when nothing failed before, so that the first error is the one returned.
  if (!r.failed() && !r.AtEnd()) r.Fail("unexpected data after the snapshot");
  TRY(r.error());

  Time = std::move(sn.Time);
  Parent = sn.Parent;
  Content = sn.Content;
  Map = sn.Map;
  Dir = std::move(sn.Dir);
  Hostname = std::move(sn.Hostname);
  Username = std::move(sn.Username);
  UID = std::move(sn.UID);
  GID = std::move(sn.GID);
  return base::Error();
}

std::shared_ptr<Snapshot> NewSnapshot(const std::string& dir) {
  std::string path = dir;
  if (!dir.empty() && dir[0] == '/') {
    // An absolute path needs no working directory. A relative one, or an empty one, is joined to
    // it, and stays as given when the working directory is unknown.
    path = base::CleanPath(dir);
  } else if (std::string cwd = base::FS().WorkingDir(); !cwd.empty()) {
    path = base::JoinPath(cwd, dir);
  }

  auto sn = std::make_shared<Snapshot>();
  sn->Dir = std::move(path);
  sn->Time = base::Now();
  if (const char* fixed = std::getenv(kTestSnapshotTimeVariable)) {
    // A value that does not parse is ignored and the current time stays.
    if (base::Result<base::Time> t = base::ParseRFC3339(fixed); t.ok()) sn->Time = std::move(t).value();
  }
  sn->Hostname = base::FS().HostName();
  fillUser(sn.get());
  return sn;
}

}  // namespace kolvar
