/*
 * Encodes a directory's entries as JSON, decodes them again and looks entries up by name. Decoding
 * runs from LoadTree through Tree::UnmarshalJSON to Node::UnmarshalJSON; errors on the way are
 * recorded in the shared JsonReader and come out at its Finish. Tree::UnmarshalJSON also sets
 * sorted_, which decides whether find may use binary search, and Find, Insert and PopulateFrom all
 * rest on find. Code that changes Nodes directly must keep names strictly ascending while sorted_
 * is true, or lookups will miss entries.
 */
#include "kolvar/tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "kolvar/contenthandler.h"

namespace kolvar {

const base::Error ErrNodeNotFound = base::Error::New("named node not found");
const base::Error ErrNodeAlreadyInTree = base::Error::New("node already present");

// Only a whole name counts as a dot entry, so "..a" and "..." are accepted. The text returned is a
// string literal, which the caller must not free.
const char* NodeNameProblem(std::string_view name) {
  if (name.empty()) return "empty node name";
  if (name == "." || name == "..") return "node name is a dot entry";
  if (name.find('/') != std::string_view::npos) return "node name holds \"/\"";
  if (name.find('\0') != std::string_view::npos) return "node name holds NUL";
  return nullptr;
}

namespace {

// Whether `s` is valid UTF-8 in the sense of the JSON writer: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF. Exactly the texts
// the writer copies unchanged.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The lead byte fixes the length n, and lo and hi narrow the second byte alone; later bytes
    // take the full range 80 to BF. For example ED A0 80, an encoded U+D800, fails because A0 is
    // above 9F. Leads C0 and C1 could only begin overlong forms and fall to the last branch.
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads of
    // p[1] and beyond inside the string. "caf" followed by a lone E9 stops here: three bytes
    // wanted, one left.
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n;
  }
  return true;
}

// Writes a byte string as `key`, followed by `raw_key` with its base64 when
// the bytes are not valid UTF-8 (the writer would alter them).
void writeBytes(base::JsonWriter* w, const char* key, const char* raw_key, const std::string& s) {
  w->Key(key);
  w->String(s);
  if (!validUTF8(s)) {
    w->Key(raw_key);
    w->String(base::Base64Encode(s));
  }
}

// Bit 0400 goes with the first letter and each step moves one bit down, so kind '-' with mode 0644
// gives "-rw-r--r--".
std::string modeString(char kind, uint32_t mode) {
  std::string s(1, kind);
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    s += (mode & (0400u >> i)) ? kLetters[i] : '-';
  }
  return s;
}

// Reads a JSON string holding an RFC 3339 time.
bool readTime(base::JsonReader* r, base::Time* t) {
  std::string text;
  if (!r->ReadString(&text)) return false;
  auto parsed = base::ParseRFC3339(text);
  if (!parsed.ok()) {
    r->Fail(parsed.error().text());
    return false;
  }
  *t = std::move(parsed).value();
  return true;
}

// Like the other read helpers, returns false with the error recorded in the reader and *id
// untouched when the text does not parse.
bool readID(base::JsonReader* r, backend::ID* id) {
  std::string text;
  if (!r->ReadString(&text)) return false;
  auto parsed = backend::ParseID(text);
  if (!parsed.ok()) {
    r->Fail("invalid ID " + base::Quote(text) + ": " + parsed.error().text());
    return false;
  }
  *id = *parsed;
  return true;
}

bool readUint32(base::JsonReader* r, const std::string& key, uint32_t* v) {
  uint64_t u;
  if (!r->ReadUint64(&u)) return false;
  // Refused rather than cut down: 4294967296 would otherwise turn into 0, which as a uid means
  // root.
  if (u > std::numeric_limits<uint32_t>::max()) {
    r->Fail("value of \"" + key + "\" out of range");
    return false;
  }
  *v = static_cast<uint32_t>(u);
  return true;
}

bool readBase64(base::JsonReader* r, std::string* out) {
  std::string text;
  if (!r->ReadString(&text)) return false;
  auto decoded = base::Base64Decode(text);
  if (!decoded.ok()) {
    r->Fail(decoded.error().text());
    return false;
  }
  *out = std::move(decoded).value();
  return true;
}

// The number of objects directly inside the top-level array of `json`,
// counted up to limit + 1 (no further): a cheap pass before decoding, so
// that a tree of too many nodes costs no more than its text. Brackets inside
// strings do not count. Malformed text gives some count; the decode that
// follows refuses it.
size_t countTopLevelObjects(std::string_view json, size_t limit) {
  // Depth 1 is the inside of the outer array. In [{"a":{}},{}] the first and last objects open at
  // depth 1 and count, the inner one opens at depth 2 and does not, giving 2.
  size_t depth = 0;
  size_t count = 0;
  const size_t n = json.size();
  for (size_t i = 0; i < n; i++) {
    switch (json[i]) {
      case '"':
        // On to the closing quote, past escaped characters.
        for (i++; i < n && json[i] != '"'; i++) {
          if (json[i] == '\\') i++;
        }
        break;
      case '{':
        if (depth == 1 && ++count > limit) return count;
        depth++;
        break;
      case '[':
        depth++;
        break;
      case '}':
      case ']':
        // Surplus closing brackets in malformed text must not wrap the unsigned depth around.
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return count;
}

}  // namespace

NodePtr GetNode() { return std::make_unique<Node>(); }

std::string Node::String() const {
  if (Type == "dir" || Type == "file") {
    return base::Sprintf("%s %5u %5u %6llu %s %s", modeString(Type == "dir" ? 'd' : '-', Mode).c_str(), UID,
                         GID, static_cast<unsigned long long>(Size), base::FormatLong(ModTime).c_str(),
                         Name.c_str());
  }
  return base::Sprintf("<Node(%s) %s>", Type.c_str(), Name.c_str());
}

// A ctime moves on with a content change even when a program sets the mtime back, which is why
// both times are compared. They are compared as instants, so the same moment recorded in another
// zone still matches.
bool Node::SameContent(const Node& older) const {
  return Type == "file" && Name == older.Name && Type == older.Type && ModTime.SameInstant(older.ModTime) &&
         ChangeTime.SameInstant(older.ChangeTime) && Inode == older.Inode;
}

// The order of the keys and the choice of which empty fields to leave out are part of the format:
// changing either changes the encoded bytes, and with them the plaintext IDs of trees and the
// recognition of unchanged directories. A field left out reads back as its default in a fresh
// node.
void Node::MarshalJSON(base::JsonWriter* w) const {
  w->BeginObject();
  writeBytes(w, "name", "rawname", Name);
  w->Key("type");
  w->String(Type);
  if (Mode != 0) {
    w->Key("mode");
    w->Uint(Mode);
  }
  w->Key("mtime");
  w->String(base::FormatRFC3339(ModTime));
  w->Key("atime");
  w->String(base::FormatRFC3339(AccessTime));
  w->Key("ctime");
  w->String(base::FormatRFC3339(ChangeTime));
  w->Key("uid");
  w->Uint(UID);
  w->Key("gid");
  w->Uint(GID);
  if (!User.empty()) {
    w->Key("user");
    w->String(User);
  }
  if (!Group.empty()) {
    w->Key("group");
    w->String(Group);
  }
  if (Inode != 0) {
    w->Key("inode");
    w->Uint(Inode);
  }
  if (Size != 0) {
    w->Key("size");
    w->Uint(Size);
  }
  if (Links != 0) {
    w->Key("links");
    w->Uint(Links);
  }
  if (!LinkTarget.empty()) writeBytes(w, "linktarget", "rawlinktarget", LinkTarget);
  if (Device != 0) {
    w->Key("device");
    w->Uint(Device);
  }
  // Written for every node, because null and [] mean different things: content not known, and a
  // file of zero bytes.
  w->Key("content");
  if (Content.has_value()) {
    w->BeginArray();
    for (const backend::ID& id : *Content) w->String(id.String());
    w->EndArray();
  } else {
    w->Null();
  }
  if (Subtree.present()) {
    w->Key("subtree");
    w->String(Subtree.String());
  }
  w->EndObject();
}

bool Node::UnmarshalJSON(base::JsonReader* r) {
  if (!r->BeginObject()) return false;
  std::string key;
  // Held aside until all keys are read, so that the raw form wins whether it comes before or after
  // its display form.
  std::optional<std::string> raw_name, raw_target;
  bool ok = true;
  while (ok && r->NextKey(&key)) {
    if (key == "name") {
      ok = r->ReadString(&Name);
    } else if (key == "rawname") {
      ok = readBase64(r, &raw_name.emplace());
    } else if (key == "type") {
      ok = r->ReadString(&Type);
    } else if (key == "mode") {
      ok = readUint32(r, key, &Mode);
      // Setuid, setgid and sticky bits are refused too: 0755 passes, 04755 does not.
      if (ok && Mode > 0777) {
        r->Fail("\"mode\" holds more than permission bits");
        ok = false;
      }
    } else if (key == "mtime") {
      ok = readTime(r, &ModTime);
    } else if (key == "atime") {
      ok = readTime(r, &AccessTime);
    } else if (key == "ctime") {
      ok = readTime(r, &ChangeTime);
    } else if (key == "uid") {
      ok = readUint32(r, key, &UID);
    } else if (key == "gid") {
      ok = readUint32(r, key, &GID);
    } else if (key == "user") {
      ok = r->ReadString(&User);
    } else if (key == "group") {
      ok = r->ReadString(&Group);
    } else if (key == "inode") {
      ok = r->ReadUint64(&Inode);
    } else if (key == "size") {
      ok = r->ReadUint64(&Size);
    } else if (key == "links") {
      ok = r->ReadUint64(&Links);
    } else if (key == "linktarget") {
      ok = r->ReadString(&LinkTarget);
    } else if (key == "rawlinktarget") {
      ok = readBase64(r, &raw_target.emplace());
    } else if (key == "device") {
      ok = r->ReadUint64(&Device);
    } else if (key == "content") {
      if (r->TryNull()) {
        Content.reset();
        continue;
      }
      std::vector<backend::ID> ids;
      ok = r->BeginArray();
      while (ok && r->NextElement()) {
        ok = readID(r, &ids.emplace_back());
      }
      // NextElement also returns false on an error, so the end of the loop alone does not show
      // that the array was complete.
      ok = ok && !r->failed();
      if (ok) Content = std::move(ids);
    } else if (key == "subtree") {
      if (r->TryNull()) {
        Subtree = backend::ID();
        continue;
      }
      ok = readID(r, &Subtree);
    } else {
      ok = r->Skip();
    }
  }
  // The key loop may likewise have ended on a reader error while ok was still true.
  if (!ok || r->failed()) return false;
  if (raw_name) Name = std::move(*raw_name);
  if (raw_target) LinkTarget = std::move(*raw_target);
  return true;
}

std::pair<size_t, Node*> Tree::find(std::string_view name) const {
  // An unsorted tree needs the scan, since binary search could miss a name that is there. Scanning
  // from the front also gives the first of repeated names.
  if (!sorted_) {
    for (size_t i = 0; i < Nodes.size(); ++i) {
      if (Nodes[i]->Name == name) return {i, Nodes[i].get()};
    }
    return {Nodes.size(), nullptr};
  }
  // string_view compares bytes as unsigned, the order the scan sorts by, so a name starting with
  // byte C3 comes after one starting with "z".
  auto it = std::lower_bound(Nodes.begin(), Nodes.end(), name, [](const NodePtr& n, std::string_view want) {
    return std::string_view(n->Name) < want;
  });
  const size_t pos = static_cast<size_t>(it - Nodes.begin());
  if (it != Nodes.end() && (*it)->Name == name) return {pos, it->get()};
  return {pos, nullptr};
}

base::Result<Node*> Tree::Find(std::string_view name) const {
  auto [pos, node] = find(name);
  if (node == nullptr) return ErrNodeNotFound;
  return node;
}

base::Error Tree::Insert(NodePtr node) {
  // In a sorted tree with "a" and "c", the name "b" gives position 1, and inserting there keeps
  // the order that sorted_ promises. A refused node is destroyed, as the call took ownership of
  // it.
  auto [pos, present] = find(node->Name);
  if (present != nullptr) return ErrNodeAlreadyInTree;
  // Unsorted, find gave the end.
  Nodes.insert(Nodes.begin() + static_cast<std::ptrdiff_t>(pos), std::move(node));
  return {};
}

base::Error Tree::PopulateFrom(const Tree& older) {
  for (const NodePtr& node : Nodes) {
    if (node->Type != "file") continue;
    auto [pos, old] = older.find(node->Name);
    if (old == nullptr) continue;
    // Copies the list, so the older tree stays unchanged. Content the older node does not know is
    // taken over as unknown.
    if (node->SameContent(*old)) node->Content = old->Content;
  }
  return {};
}

std::string Tree::String() const {
  std::string out;
  for (size_t i = 0; i < Nodes.size(); ++i) {
    if (i > 0) out += '\n';
    out += Nodes[i]->String();
  }
  return out;
}

std::string Tree::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginArray();
  for (const NodePtr& node : Nodes) node->MarshalJSON(&w);
  w.EndArray();
  return w.Take();
}

base::Error Tree::UnmarshalJSON(std::string_view json) {
  // Reset first and filled only after Finish succeeds, so that each refusal leaves an empty tree
  // marked as sorted.
  Nodes.clear();
  sorted_ = true;
  const size_t count = countTopLevelObjects(json, kMaxTreeNodes);
  if (count > kMaxTreeNodes) return base::Errorf("tree holds more than %zu nodes", kMaxTreeNodes);
  std::vector<NodePtr> nodes;
  nodes.reserve(count);
  // The stored order is the writer's: not checked, only noted.
  bool sorted = true;
  base::JsonReader r(json);
  if (!r.TryNull() && r.BeginArray()) {
    while (r.NextElement()) {
      NodePtr node = GetNode();
      if (!node->UnmarshalJSON(&r)) break;
      // An empty name leaves no directory; fsck names it in place.
      if (const char* why = node->Name.empty() ? nullptr : NodeNameProblem(node->Name)) {
        r.Fail(base::Sprintf("%s (%s)", why, base::Quote(node->Name).c_str()));
        break;
      }
      if (node->LinkTarget.find('\0') != std::string::npos) {
        r.Fail(base::Sprintf("link target of %s holds NUL", base::Quote(node->Name).c_str()));
        break;
      }
      // Comparing with the previous name is enough to prove strict order. Equal names also clear
      // the flag: "a", "b", "b" counts as unsorted, so that find scans and returns the first "b".
      if (sorted && !nodes.empty() && std::string_view(node->Name) <= std::string_view(nodes.back()->Name)) {
        sorted = false;
      }
      nodes.push_back(std::move(node));
    }
  }
  // The breaks above end up here too: the error recorded in the reader is returned before any
  // decoded node reaches Nodes.
  TRY(r.Finish());
  Nodes = std::move(nodes);
  sorted_ = sorted;
  return {};
}

base::Result<TreePtr> LoadTree(ContentHandler& ch, const backend::ID& id) {
  auto tree = std::make_unique<Tree>();
  if (id.absent()) return tree;
  TRY(ch.LoadJSON(backend::kTree, id, tree.get()));
  return tree;
}

}  // namespace kolvar
