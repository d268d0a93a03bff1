// The "key" command: lists the repository's key files, adds one for a new
// password, removes one, or changes the password in use. Every subcommand
// works from the key unlocked at start, the current key.
#include <cstdio>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "base/timeutil.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/json_out.h"
#include "cmd/pelmar/table.h"
#include "kolvar/key.h"

namespace pelmar {

namespace {

struct KeyOptions {
  bool json = false;
};

KeyOptions& keyOptions() {
  static KeyOptions opts;
  return opts;
}

// key list --json: one object per readable key file, in listing order.
base::Error list_keys_json(backend::Server& be, const kolvar::Key& key) {
  ASSIGN_OR_RETURN(int plen, backend::PrefixLength(be, backend::kKey));
  base::JsonWriter w;
  w.BeginArray();
  TRY(backend::Each(be, backend::kKey, kolvar::kMaxKeyFileSize,
                    [&](const backend::ID& id, const std::string* content, const base::Error& err) {
                      if (err || !content) return;
                      kolvar::Key k;
                      if (k.UnmarshalJSON(*content)) return;
                      w.BeginObject();
                      JSONID(w, "id", id);
                      w.Key("short_id");
                      w.String(id.String().substr(0, 2 * static_cast<size_t>(plen)));
                      w.Key("current");
                      w.Bool(id == key.ID());
                      w.Key("username");
                      w.String(k.Username);
                      w.Key("hostname");
                      w.String(k.Hostname);
                      JSONTime(w, "created", k.Created);
                      w.EndObject();
                    }));
  w.EndArray();
  return PrintJSON(stdout, w.str());
}

base::Error list_keys(backend::Server& be, const kolvar::Key& key) {
  if (keyOptions().json) return list_keys_json(be, key);
  ASSIGN_OR_RETURN(int plen, backend::PrefixLength(be, backend::kKey));

  Table tab;
  tab.Header = base::Sprintf(" %-10s  %-10s  %-10s  %s", "ID", "User", "Host", "Created");
  tab.RowFormat = "%s%-10s  %-10s  %-10s  %s";

  TRY(backend::Each(be, backend::kKey, kolvar::kMaxKeyFileSize,
                    [&](const backend::ID& id, const std::string* content, const base::Error& err) {
                      // Unreadable or malformed key files are left out.
                      if (err || !content) return;
                      kolvar::Key k;
                      if (k.UnmarshalJSON(*content)) return;
                      tab.Rows.push_back({id == key.ID() ? "*" : " ",
                                          id.String().substr(0, 2 * static_cast<size_t>(plen)), k.Username,
                                          k.Hostname, base::FormatDateTime(k.Created)});
                    }));

  // A listing cut short by a full disk or a closed pipe is a failure.
  return tab.Print(stdout);
}

// The new password, from KOLVAR_NEWPASSWORD or asked twice.
base::Result<std::string> newPassword() {
  std::string pw = readPassword("KOLVAR_NEWPASSWORD", "enter password for new key: ");
  std::string pw2 = readPassword("KOLVAR_NEWPASSWORD", "enter password again: ");
  ForgetSecretVariable("KOLVAR_NEWPASSWORD");
  const bool same = pw == pw2;
  ForgetSecret(&pw2);
  if (!same) {
    ForgetSecret(&pw);
    return base::Error::New("passwords do not match");
  }
  return pw;
}

// Writes a key file for the new password and returns its ID.
base::Result<backend::ID> addKeyFile(backend::Server& be, const kolvar::Key& key) {
  ASSIGN_OR_RETURN(std::string pw, newPassword());
  base::Result<backend::ID> id = key.AddKey(be, pw);
  ForgetSecret(&pw);
  if (!id.ok()) return base::Errorf("creating new key failed: %s\n", id.error().text().c_str());
  return id;
}

base::Error add_key(backend::Server& be, const kolvar::Key& key) {
  ASSIGN_OR_RETURN(backend::ID id, addKeyFile(be, key));
  std::printf("saved new key as %s\n", id.String().c_str());
  return base::Error();
}

base::Error delete_key(backend::Server& be, const kolvar::Key& key, const backend::ID& id) {
  if (id == key.ID()) return base::Error::New("refusing to remove key currently used to access repository");
  TRY(be.Remove(backend::kKey, id));
  std::printf("removed key %s\n", id.String().c_str());
  return base::Error();
}

// The new key file is written before the current one is removed, so that a
// failed removal leaves the repository reachable with either password.
base::Error change_password(backend::Server& be, const kolvar::Key& key) {
  ASSIGN_OR_RETURN(backend::ID id, addKeyFile(be, key));
  TRY(be.Remove(backend::kKey, key.ID()));
  std::printf("saved new key as %s\n", id.String().c_str());
  return base::Error();
}

}  // namespace

void declareKeyOptions(OptionParser& p) {
  p.Add(FlagOption("json", "Print the keys of \"key list\" as one JSON array", &keyOptions().json));
}

base::Error commandKey(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.empty() || (args[0] == "rm" && args.size() != 2)) {
    return base::Error::New("usage: key [list|add|rm|change] [ID]");
  }
  const std::string& word = args[0];
  if (keyOptions().json && word != "list") return base::Error::New("--json is for key list only");
  if (word == "list") return list_keys(be, key);
  if (word == "add") return add_key(be, key);
  if (word == "rm") {
    ASSIGN_OR_RETURN(backend::ID id, backend::Find(be, backend::kKey, args[1]));
    return delete_key(be, key, id);
  }
  if (word == "change") return change_password(be, key);
  return base::Error();
}

}  // namespace pelmar
