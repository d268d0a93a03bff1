// The "forget" command: removes snapshot records, named by ID or chosen by
// a retention policy per group of snapshots (kolvar/policy.h), and with
// --prune then reclaims the space they alone needed. Only the records go:
// what they name stays until prune finds that nothing needs it.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/cmd_prune.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/json_out.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/table.h"
#include "kolvar/contenthandler.h"
#include "kolvar/policy.h"
#include "kolvar/snapshot.h"

namespace pelmar {

namespace {

// Turns parsed options into a list of snapshot IDs to remove, then removes them in one pass. The
// option setters fill one shared flags object, which the command reads after parsing. IDs come
// either from the arguments, resolved against the repository's listing, or from loading the
// records and letting the policy decide group by group. Both ways fill the same list, so the lock
// check, the dry run, the JSON document and the optional prune treat them alike. The order
// matters: the lock is taken before anything is listed, and removals are synced before prune runs.
struct ForgetFlags {
  // Optional, so that an option left out can be told from one that was given; policyGiven relies
  // on this.
  std::optional<int64_t> last, hourly, daily, weekly, monthly, yearly;
  std::optional<std::chrono::seconds> within;
  std::optional<kolvar::GroupBy> group_by;
  std::vector<std::string> hosts, dirs;
  bool dry_run = false;
  bool prune = false;
  bool json = false;
  LockOptions lock;

  // True once an option that only makes sense with a policy was given, including the group and
  // filter options, which keep nothing by themselves. Flags such as dry_run, prune and json do not
  // count, since they go with snapshot IDs too.
  bool policyGiven() const {
    return last || hourly || daily || weekly || monthly || yearly || within || group_by || !hosts.empty() ||
           !dirs.empty();
  }
  // A count that was not given becomes 0, while within stays optional. Hosts, dirs and group_by
  // are not part of the result, so with --host alone the policy is the same as with no options at
  // all.
  kolvar::RetentionPolicy policy() const {
    return kolvar::RetentionPolicy{.last = last.value_or(0),
                                   .hourly = hourly.value_or(0),
                                   .daily = daily.value_or(0),
                                   .weekly = weekly.value_or(0),
                                   .monthly = monthly.value_or(0),
                                   .yearly = yearly.value_or(0),
                                   .within = within};
  }
};
// Static storage, because the options keep pointers to its members from declaration until parsing
// is done.
ForgetFlags forgetOpts;

// A directory as backup records it: absolute and cleaned.
std::string absoluteDir(const std::string& d) {
  if (!d.empty() && d[0] == '/') return base::CleanPath(d);
  // A relative name is taken from the current directory: with /home/u as working directory, "docs"
  // becomes /home/u/docs.
  return base::JoinPath(base::FS().WorkingDir(), d);
}

// With both parts set this reads: snapshots of host "a", directory "/b". With neither, there is a
// single title for the whole set.
std::string groupTitle(const kolvar::Group& g, const kolvar::GroupBy& by) {
  std::vector<std::string> parts;
  if (by.host) parts.push_back("host " + base::Quote(g.hostname));
  if (by.dir) parts.push_back("directory " + base::Quote(g.dir));
  if (parts.empty()) return "all snapshots";
  std::string t = "snapshots of ";
  for (size_t i = 0; i < parts.size(); i++) t += (i ? ", " : "") + parts[i];
  return t;
}

// Every snapshot's record; one that cannot be read is kept and named.
base::Result<std::vector<kolvar::SnapshotRef>> loadAll(backend::Server& be, const kolvar::Key& key) {
  ASSIGN_OR_RETURN(backend::IDs ids, be.List(backend::kSnapshot));
  kolvar::ContentHandler ch(be, key);
  std::vector<kolvar::SnapshotRef> out;
  for (const backend::ID& id : ids) {
    base::Result<std::shared_ptr<kolvar::Snapshot>> sn = kolvar::LoadSnapshot(ch, id);
    if (!sn.ok()) {
      // Flushes pending standard output first, so that the note appears in its place when both
      // streams go to the same terminal.
      std::fflush(stdout);
      std::fprintf(stderr, "note: snapshot %s cannot be read (%s): kept\n", id.String().c_str(),
                   sn.error().text().c_str());
      // A skipped snapshot never reaches the policy, so it gets no decision and cannot land on the
      // removal list.
      continue;
    }
    out.push_back(kolvar::SnapshotRef{id, (*sn)->Time, (*sn)->Hostname, (*sn)->Dir});
  }
  return out;
}

// The snapshots named by the arguments (IDs or unique prefixes), each
// checked to exist; all are resolved before anything is removed.
base::Result<std::vector<backend::ID>> resolveIDs(backend::Server& be, const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(backend::IDs listed, be.List(backend::kSnapshot));
  std::vector<backend::ID> out;
  for (const std::string& a : args) {
    base::Result<backend::ID> id = backend::FindSnapshot(be, a);
    if (!id.ok()) return base::Errorf("invalid id %s: %s", base::Quote(a).c_str(), id.error().text().c_str());
    // The resolved ID must also be in the listing; otherwise a mistyped ID could pass unnoticed,
    // because the removal loop ignores objects that are not found.
    if (std::find(listed.begin(), listed.end(), *id) == listed.end()) {
      return base::Errorf("invalid id %s: %s", base::Quote(a).c_str(), backend::ErrNoIDPrefixFound.text().c_str());
    }
    // Two prefixes of the same snapshot yield one entry, so it is removed and counted once. The
    // order of the arguments is kept.
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

}  // namespace

void declareForgetOptions(OptionParser& p) {
  ForgetFlags& o = forgetOpts;
  p.Add(CountOption("keep-last", "N", "Keep the N newest snapshots", &o.last));
  p.Add(CountOption("keep-hourly", "N", "Keep the newest snapshot of each of the last N hours with one", &o.hourly));
  p.Add(CountOption("keep-daily", "N", "Keep the newest snapshot of each of the last N days with one", &o.daily));
  p.Add(CountOption("keep-weekly", "N", "Keep the newest snapshot of each of the last N weeks with one", &o.weekly));
  p.Add(CountOption("keep-monthly", "N", "Keep the newest snapshot of each of the last N months with one",
                    &o.monthly));
  p.Add(CountOption("keep-yearly", "N", "Keep the newest snapshot of each of the last N years with one", &o.yearly));
  p.Add(DurationOption("keep-within", "DURATION", "Keep the snapshots at most DURATION older than the newest",
                       &o.within));
  // The setter names the global instead of capturing the local reference, since it runs during
  // parsing, after this function has returned. A value that does not parse is returned as the
  // option's error.
  p.Add(OptionSpec{.long_name = "group-by",
                   .value_name = "host,dir",
                   .description = "Apply the policy per group of snapshots with the same host, dir, both or neither (\"\")",
                   .set = [](const std::string& v) -> base::Error {
                     ASSIGN_OR_RETURN(forgetOpts.group_by, kolvar::ParseGroupBy(v));
                     return base::Error();
                   }});
  p.Add(ListOption("host", "HOST", "Consider only snapshots of this host (repeatable)", &o.hosts));
  p.Add(ListOption("dir", "DIR", "Consider only snapshots of this directory (repeatable)", &o.dirs));
  p.Add(FlagOption("dry-run", "Only show what would be removed", &o.dry_run));
  p.Add(FlagOption("prune", "Prune after forgetting", &o.prune));
  p.Add(FlagOption("json", "Print what is kept and removed as one JSON object (not with --prune)", &o.json));
  declareLockOptions(p, &o.lock, LockUse::kExclusive);
}

base::Error commandForget(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  const ForgetFlags& o = forgetOpts;
  const kolvar::RetentionPolicy policy = o.policy();
  // Without IDs the policy must keep something. Filters or --group-by alone are refused here,
  // before the lock is taken.
  if (args.empty() && policy.empty()) {
    return base::Error::New(
        "nothing to forget: name snapshots by ID or give a policy that keeps some (--keep-last N, ...)");
  }
  if (!args.empty() && o.policyGiven()) return base::Error::New("give snapshot IDs or a policy, not both");
  // prune reports in lines of its own; one document cannot hold both.
  if (o.json && o.prune) return base::Error::New("--json does not go with --prune: run prune after forget");

  // A dry run changes nothing and takes only the read lock; real removal needs the exclusive one.
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock,
                   lockRepository(be, key, o.dry_run ? LockUse::kRead : LockUse::kExclusive, o.lock));

  // With --json nothing but the document goes to standard output.
  auto say = [&](const std::string& line) {
    if (!o.json) std::printf("%s\n", line.c_str());
  };
  // The document is built in every mode and printed only with --json, which spares the code below
  // a second path. With IDs given, its groups array stays empty.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("dry_run");
  w.Bool(o.dry_run);
  w.Key("groups");
  w.BeginArray();

  std::vector<backend::ID> remove;
  if (!args.empty()) {
    ASSIGN_OR_RETURN(remove, resolveIDs(be, args));
    for (const backend::ID& id : remove) {
      say(base::Sprintf("%s snapshot %s", o.dry_run ? "would remove" : "remove", id.String().c_str()));
    }
  } else {
    ASSIGN_OR_RETURN(std::vector<kolvar::SnapshotRef> all, loadAll(be, key));
    std::vector<std::string> dirs;
    // Made absolute to match the form in which the records hold their directories.
    for (const std::string& d : o.dirs) dirs.push_back(absoluteDir(d));
    const kolvar::GroupBy by = o.group_by.value_or(kolvar::GroupBy{});
    ASSIGN_OR_RETURN(int plen, backend::PrefixLength(be, backend::kSnapshot));
    for (const kolvar::Group& g : kolvar::ApplyPolicy(all, policy, by, o.hosts, dirs)) {
      size_t kept = 0;
      // keep() adds 1 or 0: of 5 decisions with 3 kept, the line says keep 3, remove 2.
      for (const kolvar::Decision& d : g.decisions) kept += d.keep();
      say(base::Sprintf("%s: keep %zu, remove %zu", groupTitle(g, by).c_str(), kept, g.decisions.size() - kept));
      w.BeginObject();
      if (by.host) {
        w.Key("hostname");
        w.String(g.hostname);
      }
      if (by.dir) {
        w.Key("dir");
        w.String(g.dir);
      }
      w.Key("snapshots");
      w.BeginArray();
      for (const kolvar::Decision& d : g.decisions) {
        w.BeginObject();
        JSONID(w, "id", d.snapshot.id);
        JSONTime(w, "time", d.snapshot.time);
        w.Key("keep");
        w.Bool(d.keep());
        w.Key("reasons");
        w.BeginArray();
        for (const std::string& r : d.reasons) w.String(r);
        w.EndArray();
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
      for (const kolvar::Decision& d : g.decisions) {
        std::string reasons;
        for (const std::string& r : d.reasons) reasons += (reasons.empty() ? "" : ", ") + r;
        // plen counts bytes and each byte is two hex digits, so a plen of 4 shows 8 characters.
        std::string line = base::Sprintf("  %-6s  %s  %s", d.keep() ? "keep" : "remove",
                                         d.snapshot.id.String().substr(0, 2 * static_cast<size_t>(plen)).c_str(),
                                         base::FormatDateTime(d.snapshot.time).c_str());
        if (!reasons.empty()) line += "  " + reasons;
        say(line);
        // Collected in the loop that prints the decisions, so what is shown and what is removed
        // agree.
        if (!d.keep()) remove.push_back(d.snapshot.id);
      }
    }
  }

  w.EndArray();
  w.Key("remove");
  w.BeginArray();
  for (const backend::ID& id : remove) w.String(id.String());
  w.EndArray();
  w.EndObject();

  if (o.dry_run) {
    say(base::Sprintf("would remove %zu snapshots (dry run)", remove.size()));
  } else {
    // Checked right before the first removal, because listing and loading may have taken long
    // enough for the lock to be lost. When no lock is held there is nothing to check.
    if (lock) TRY(base::Annotate(lock->Check(), "the repository lock was lost; no snapshot removed"));
    for (const backend::ID& id : remove) {
      base::Error err = be.Remove(backend::kSnapshot, id);
      // A snapshot that is already gone counts as removed, also in the total printed below.
      // Another error ends the command at that snapshot, with the earlier ones already removed.
      if (err && !backend::IsNotFound(err)) return base::Annotate(err, "remove snapshot " + id.String());
    }
    // Durable before anything they named goes: a snapshot must not come
    // back after a crash without its data.
    TRY(be.Sync());
    say(base::Sprintf("removed %zu snapshots", remove.size()));
  }
  // Printed only after the removals and the sync have succeeded, so a failed run leaves no
  // document that claims them.
  if (o.json) TRY(PrintJSON(stdout, w.Take()));
  // An output error ends the command here, before prune starts.
  TRY(FlushOutput(stdout));
  // Prune works under the lock already held here instead of taking its own.
  if (o.prune) TRY(runPrune(be, key, lock.get(), o.dry_run));
  // Released explicitly so that a failure to do so becomes the command's error.
  if (lock) TRY(lock->Release());
  return base::Error();
}

}  // namespace pelmar
