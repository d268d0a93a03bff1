// The "snapshots" command, a table of all snapshots ordered by time, and the
// Table printer it shares with "key list".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/json_out.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/table.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"

namespace pelmar {

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence
// counts, so names pad to the same column as plain ASCII ones.
size_t displayLength(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

base::Error writeAll(std::FILE* w, std::string_view s) {
  if (s.empty()) return base::Error();
  errno = 0;
  if (std::fwrite(s.data(), 1, s.size(), w) == s.size()) return base::Error();
  return base::PosixError("write", "", errno != 0 ? errno : EIO);
}

}  // namespace

std::string FormatRow(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    bool left = false;
    if (j < format.size() && format[j] == '-') {
      left = true;
      j++;
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9' && width < 1000) {
      width = width * 10 + static_cast<size_t>(format[j] - '0');
      j++;
    }
    if (j >= format.size() || (format[j] != 's' && format[j] != 'v')) {
      // Not a verb this table knows: kept as written.
      out.append(format.substr(i, j - i));
      i = j - 1;
      continue;
    }
    std::string_view value = next < values.size() ? std::string_view(values[next]) : std::string_view();
    next++;
    const size_t len = displayLength(value);
    const std::string pad(len < width ? width - len : 0, ' ');
    if (!left) out += pad;
    out.append(value);
    if (left) out += pad;
    i = j;
  }
  return out;
}

base::Error FlushOutput(std::FILE* w) {
  errno = 0;
  if (std::fflush(w) == 0 && !std::ferror(w)) return base::Error();
  // An earlier failed write leaves the stream's error flag but no errno.
  return base::PosixError("write", "", errno != 0 ? errno : EIO);
}

base::Error Table::Print(std::FILE* w) const {
  TRY(writeAll(w, Header + "\n"));
  TRY(writeAll(w, std::string(70, '-') + "\n"));
  for (const std::vector<std::string>& row : Rows) TRY(writeAll(w, FormatRow(RowFormat, row) + "\n"));
  // Buffered output fails only when it reaches the file.
  return FlushOutput(w);
}

namespace {

struct SnapshotsOptions {
  bool json = false;
};

SnapshotsOptions& snapshotsOptions() {
  static SnapshotsOptions opts;
  return opts;
}

// One snapshot of the --json array.
void snapshotJSON(base::JsonWriter& w, const kolvar::Snapshot& sn, int plen) {
  w.BeginObject();
  JSONID(w, "id", sn.ID());
  w.Key("short_id");
  w.String(sn.ID().String().substr(0, 2 * static_cast<size_t>(plen)));
  JSONTime(w, "time", sn.Time);
  JSONID(w, "parent", sn.Parent);
  JSONID(w, "tree", sn.Content);
  JSONID(w, "map", sn.Map);
  w.Key("dir");
  w.String(sn.Dir);
  w.Key("hostname");
  w.String(sn.Hostname);
  w.Key("username");
  w.String(sn.Username);
  JSONDecimal(w, "uid", sn.UID);
  JSONDecimal(w, "gid", sn.GID);
  w.EndObject();
}

// The command's options (defaults as if none were given).
LockOptions snapshotsLock;

}  // namespace

void declareSnapshotsOptions(OptionParser& p) {
  p.Add(FlagOption("json", "Print the snapshots as one JSON array", &snapshotsOptions().json));
  declareLockOptions(p, &snapshotsLock, LockUse::kRead);
}

base::Error commandSnapshots(backend::Server& be, const kolvar::Key& key,
                             const std::vector<std::string>& args) {
  if (!args.empty()) return base::Error::New("usage: snapshots");
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kRead, snapshotsLock));

  std::unique_ptr<kolvar::ContentHandler> ch = kolvar::NewContentHandler(be, key);

  Table tab;
  tab.Header = base::Sprintf("%-8s  %-19s  %-10s  %s", "ID", "Date", "Source", "Directory");
  tab.RowFormat = "%-8s  %-19s  %-10s  %s";

  // Kept in ascending order of time; a snapshot goes after all that are not
  // later than it, so equal times stay in walk order.
  std::vector<std::shared_ptr<kolvar::Snapshot>> list;
  TRY(backend::EachID(be, backend::kSnapshot, [&](const backend::ID& id) {
    base::Result<std::shared_ptr<kolvar::Snapshot>> sn = ch->LoadSnapshot(id);
    if (!sn.ok()) {
      std::fflush(stdout);
      std::fprintf(stderr, "error loading snapshot %s: %s\n", id.String().c_str(), sn.error().text().c_str());
      return;
    }
    auto pos = std::upper_bound(list.begin(), list.end(), *sn,
                                [](const auto& a, const auto& b) { return a->Time.Before(b->Time); });
    list.insert(pos, std::move(sn).value());
  }));

  ASSIGN_OR_RETURN(int plen, backend::PrefixLength(be, backend::kSnapshot));

  if (snapshotsOptions().json) {
    base::JsonWriter w;
    w.BeginArray();
    for (const std::shared_ptr<kolvar::Snapshot>& sn : list) snapshotJSON(w, *sn, plen);
    w.EndArray();
    return PrintJSON(stdout, w.str());
  }

  for (const std::shared_ptr<kolvar::Snapshot>& sn : list) {
    tab.Rows.push_back({sn->ID().String().substr(0, 2 * static_cast<size_t>(plen)),
                        base::FormatDateTime(sn->Time), sn->Hostname, sn->Dir});
  }

  // A table cut short by a full disk or a closed pipe is a failure, not a
  // listing.
  return tab.Print(stdout);
}

}  // namespace pelmar
