// Side-by-side benchmark of pelmar and Debian's borgbackup on the same data
// and machine, and of pelmar alone on a long history.
//
// Both tools run the real binaries: borg with encryption on (repokey,
// BORG_PASSPHRASE set) and --compression none, pelmar as it is. Within a
// row the two alternate, one run each per round, so that drift of a shared,
// noisy machine hits both alike; every figure is a range (min-max) over the
// rounds, and pelmar's lead is the other tool's time over pelmar's, per
// round (min-max) and of the medians. The page cache is not dropped (that
// needs root): the data set has just been written or read by both tools, so
// both start warm. Peak resident memory comes from wait4's rusage.
//
// Rows (--rows=a,b,...; default all):
//   small-restore    restore of N files of 1-8 KiB (--files, default 300000)
//                    in ~N/1000 leaf directories three levels deep
//   small-new        new backup of them into a fresh repository
//   small-unchanged  unchanged re-backup (pelmar with the first snapshot as
//                    parent, its new snapshot and map removed after each run
//                    so that the repository holds one snapshot every time;
//                    borg with its files cache, a new archive each run)
//   big-new          new backup of one file of random data (--big-mib,
//                    default 8192); free disk is checked first
//   mixed-new        new backup of backup_bench's mixed set (--mixed-mib
//                    MiB in files of 1-50 MiB, default 1024, plus
//                    --mixed-small files of 1-64 KiB, default 3000)
//   mixed-2core      the same with both tools pinned to cores 0 and 1
//   history          pelmar alone: an unchanged re-backup of the small set
//                    with --snapshots snapshots (default 300) in the
//                    repository against the same with one; the history is
//                    written through the engine's libraries (trees, data
//                    blobs, a map listing every blob of its snapshot, the
//                    snapshot record), --change-permille of the files
//                    (default 5) given new content between snapshots, then
//                    checked with `pelmar fsck` on its oldest snapshot
//
// Goals (this 15-core machine): restore, new and unchanged backup of the
// small files 3x ahead; the big file 4x; the mixed set 4x, 2x on 2 cores;
// the history within 10% of one snapshot in time and in peak memory; the
// peak memory of every pelmar backup and restore under 400 MiB.
//
// Usage:
//   compare_bench [--pelmar=PATH] [--borg=PATH] [--rows=LIST] [--rounds=N]
//                 [--files=N] [--big-mib=N] [--mixed-mib=N] [--mixed-small=N]
//                 [--snapshots=N] [--change-permille=N] [--workdir=DIR]
//                 [--pelmar-arg=ARG]... [--keep]
// --pelmar defaults to the binary of this build; --pelmar-arg is added to
// every pelmar backup (for example --pelmar-arg=--no-cache). The work
// directory (default a new one under $TMPDIR or /tmp; a given one must be
// empty) is removed at the end, also after a failure, unless --keep.
// pelmar's cache directory (XDG_CACHE_HOME) and borg's (BORG_BASE_DIR) are
// put inside it. When borg is not installed it is installed with apt-get
// (through sudo when not root), and said so. At the default sizes a run
// takes an hour or more (two on a busy machine) and some 30 GB of disk at
// its peak (the big file); --rows and --rounds split it up.
//
// A smoke run:
//   compare_bench --rounds=1 --files=3000 --big-mib=64 --mixed-mib=64
//                 --mixed-small=300 --snapshots=10
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/local.h"
#include "base/sync.h"
#include "base/workerpool.h"
#include "bench/bench_util.h"
#include "bench/harness.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using bench::kMiB;
using bench::seconds;

// ---- options

struct Options {
  std::string borg;  // empty: found on PATH (installed when missing)
  std::set<std::string> rows;
  int rounds = 3;
  uint64_t files = 300000;
  uint64_t big_mib = 8192;
  uint64_t mixed_mib = 1024;
  int mixed_small = 3000;
  int snapshots = 300;
  int change_permille = 5;
  std::vector<std::string> pelmar_args;
};

const std::vector<std::string> kAllRows = {"small-restore", "small-new", "small-unchanged", "big-new",
                                           "mixed-new",     "mixed-2core", "history"};

// Declares the options on the harness; their values reach `o` (and `rows`,
// the text of --rows) when it starts.
void declareOptions(bench::Harness& h, Options* o, std::string* rows) {
  h.options()
      .Add("--borg", &o->borg, "the borg binary (default: borg on PATH, installed when missing)", "PATH")
      .Add("--rows", rows, "the rows to run, comma-separated (default all)", "LIST")
      .Add("--rounds", &o->rounds, "rounds of each row (default 3)")
      .Add("--files", &o->files, "files of the small set (default 300000)")
      .Add("--big-mib", &o->big_mib, "MiB of the big file (default 8192)")
      .Add("--mixed-mib", &o->mixed_mib, "MiB of the mixed set in files of 1-50 MiB (default 1024)")
      .Add("--mixed-small", &o->mixed_small, "files of 1-64 KiB of the mixed set (default 3000)")
      .Add("--snapshots", &o->snapshots, "snapshots of the history (default 300)")
      .Add("--change-permille", &o->change_permille, "files changed between snapshots of the history (default 5)")
      .Add("--pelmar-arg", &o->pelmar_args, "added to every pelmar backup", "ARG");
  h.WorkOption("--workdir", /*keep=*/false, "the work directory (must be empty; default a new one)",
               /*must_be_empty=*/true);
}

// The bounds of the values once parsed, and the rows.
void checkOptions(Options* o, const std::string& rows) {
  o->rounds = std::max(1, o->rounds);
  o->files = std::max<uint64_t>(1, o->files);
  o->big_mib = std::max<uint64_t>(1, o->big_mib);
  o->snapshots = std::max(2, o->snapshots);
  o->change_permille = std::max(1, o->change_permille);
  std::stringstream ss(rows);
  for (std::string r; std::getline(ss, r, ',');) {
    if (std::find(kAllRows.begin(), kAllRows.end(), r) == kAllRows.end()) die("unknown row " + r);
    o->rows.insert(r);
  }
  if (o->rows.empty()) o->rows.insert(kAllRows.begin(), kAllRows.end());
}

// ---- running the tools

struct Run {
  double wall = 0;
  uint64_t rss_kib = 0;
  std::string out;  // standard output
};

struct Command {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;  // empty: this process's
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Run runOf(const testsupport::ProgramResult& r) { return Run{r.wall, r.peak_rss_kib, r.out}; }

// Runs `cmd`, its standard output and error captured, and waits for it;
// ends the benchmark, showing the error output, if it fails.
Run run(const Command& cmd) {
  testsupport::ProgramOptions po;
  for (const auto& [k, v] : cmd.env) po.env[k] = v;
  po.cwd = cmd.cwd;
  const testsupport::ProgramResult r = testsupport::RunProgram(cmd.argv, po);
  if (r.status != 0) {
    std::string line;
    for (const std::string& s : cmd.argv) line += s + " ";
    die("failed (status " + std::to_string(r.status) + "): " + line + "\n" + r.err + r.out);
  }
  return runOf(r);
}

const std::vector<std::string> kPinned = {"taskset", "-c", "0,1"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 64-hex-digit ID from the line "snapshot <id> saved".
std::string snapshotIDOf(const std::string& out) {
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) {
    if (line.starts_with("snapshot ") && line.size() >= 9 + 64) return line.substr(9, 64);
  }
  die("no snapshot ID in the backup's output:\n" + out);
}

// pelmar as the harness runs it (KOLVAR_PASSWORD, a cache directory in the
// work directory), with --pelmar-arg added to every backup.
class Pelmar {
 public:
  Pelmar(const bench::Pelmar& tool, const Options& o) : tool_(tool), extra_(o.pelmar_args) {}

  void init(const std::string& repo) { must({"-r", repo, "init"}, false); }

  // Sets *id to the new snapshot's ID.
  Run backup(const std::string& repo, const std::string& dir, const std::string& parent, bool pinned,
             std::string* id) {
    std::vector<std::string> args = {"-r", repo, "backup", dir};
    if (!parent.empty()) args.push_back(parent);
    args = concat(args, extra_);
    Run r = must(args, pinned);
    *id = snapshotIDOf(r.out);
    return r;
  }

  Run restore(const std::string& repo, const std::string& id, const std::string& target) {
    return must({"-r", repo, "restore", id, target}, false);
  }

  void fsck(const std::string& repo, const std::string& id) { must({"-r", repo, "fsck", id}, false); }

  // The same tool with a cache directory of its own (see
  // bench::Pelmar::WithCache: the history's copy of the one-snapshot
  // repository shares its master key).
  Pelmar withCache(const std::string& dir) const {
    Pelmar p = *this;
    p.tool_ = tool_.WithCache(dir);
    return p;
  }

 private:
  Run must(const std::vector<std::string>& args, bool pinned) const {
    bench::Pelmar::RunOptions ro{.err = testsupport::ProgramOptions::Err::kCapture};
    if (pinned) ro.prefix = kPinned;
    return runOf(tool_.Must(args, ro));
  }

  bench::Pelmar tool_;
  std::vector<std::string> extra_;
};

class Borg {
 public:
  Borg(const std::string& bin, const std::string& work)
      : bin_(bin),
        env_{{"BORG_PASSPHRASE", bench::kPassword},
             {"BORG_BASE_DIR", work + "/borg-base"},
             {"BORG_RELOCATED_REPO_ACCESS_IS_OK", "yes"}} {}

  void init(const std::string& repo) { run({{bin_, "init", "--encryption=repokey", repo}, env_, ""}); }

  Run create(const std::string& repo, const std::string& archive, const std::string& dir, bool pinned) {
    std::vector<std::string> argv = {bin_, "create", "--compression", "none", repo + "::" + archive, dir};
    if (pinned) argv = concat(kPinned, argv);
    return run({argv, env_, ""});
  }

  // Extracts into `target`, which must exist (borg extracts into its
  // working directory).
  Run extract(const std::string& repo, const std::string& archive, const std::string& target) {
    return run({{bin_, "extract", repo + "::" + archive}, env_, target});
  }

 private:
  std::string bin_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The borg binary: --borg, else the one on PATH, else installed now.
std::string findBorg(const Options& o) {
  if (!o.borg.empty()) return o.borg;
  auto onPath = [] { return system("command -v borg >/dev/null 2>&1") == 0; };
  if (!onPath()) {
    printf("borgbackup is not installed: installing it with apt-get%s\n", geteuid() == 0 ? "" : " (sudo)");
    std::vector<std::string> apt = {"apt-get", "install", "-y", "borgbackup"};
    if (geteuid() != 0) apt.insert(apt.begin(), "sudo");
    run({apt, {{"DEBIAN_FRONTEND", "noninteractive"}}, ""});
    if (!onPath()) die("borg is still not on PATH after installing borgbackup");
  }
  return "borg";
}

// ---- data sets

// `n` files of 1-8 KiB: "d<a>/e<b>/f<c>/file<i>", about 1000 to a leaf
// directory, leaves 50 to a top directory and 10 to a middle one (300,000
// files: 300 leaves, 336 directories). The same `seed` gives the same set.
void makeSmallFiles(const std::string& dir, uint64_t n, uint64_t seed) {
  bench::Rng rng{seed};
  const uint64_t leaves = std::max<uint64_t>(1, (n + 999) / 1000);
  std::vector<std::string> leaf(leaves);
  for (uint64_t k = 0; k < leaves; k++) {
    leaf[k] = dir + "/d" + std::to_string(k / 50) + "/e" + std::to_string((k / 10) % 5) + "/f" + std::to_string(k % 10);
    fs::create_directories(leaf[k]);
  }
  std::vector<uint64_t> buf(1024);
  for (uint64_t i = 0; i < n; i++) {
    const std::string path = leaf[i % leaves] + "/file" + std::to_string(i);
    const size_t size = rng.range(1024, 8192);
    for (size_t w = 0; w < (size + 7) / 8; w++) buf[w] = rng.next();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, buf.data(), size) != static_cast<ssize_t>(size)) die("write " + path);
    close(fd);
  }
}

struct Count {
  uint64_t files = 0, bytes = 0;
  bool operator==(const Count&) const = default;
};

Count countFiles(const std::string& dir) {
  Count c;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) {
      c.files++;
      c.bytes += e.file_size();
    }
  }
  return c;
}

// The one directory a restore made below `target` that holds the data set
// (named `name`, at whatever depth the tool recreates the path).
Count countRestored(const std::string& target, const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (e.is_directory() && e.path().filename() == name) return countFiles(e.path());
  }
  die("no " + name + " below " + target);
}

uint64_t freeBytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) die("statvfs " + dir + ": " + strerror(errno));
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The entries of `dir` (names).
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename());
  return s;
}

// Removes what pelmar's last backup added to `repo` beyond `snaps` and
// `maps` (its snapshot record and map), so that the next run finds the
// repository as before. Data and trees are unchanged by an unchanged backup.
void dropNewSnapshots(const std::string& repo, const std::set<std::string>& snaps,
                      const std::set<std::string>& maps) {
  for (const std::string& e : entries(repo + "/snapshots")) {
    if (!snaps.contains(e)) fs::remove(repo + "/snapshots/" + e);
  }
  for (const std::string& e : entries(repo + "/maps")) {
    if (!maps.contains(e)) fs::remove(repo + "/maps/" + e);
  }
}

// Runs both tools once, pelmar first in even rounds and the other tool
// first in odd ones, so that neither always meets the caches the other left.
template <typename A, typename B>
void alternate(int round, A&& pelmar, B&& other) {
  if (round % 2 == 0) {
    pelmar();
    other();
  } else {
    other();
    pelmar();
  }
}

// ---- results

struct Series {
  std::vector<double> t;
  std::vector<uint64_t> rss_kib;
  void add(const Run& r) {
    t.push_back(r.wall);
    rss_kib.push_back(r.rss_kib);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string range(const std::vector<double>& v, const char* fmt) {
  char a[32], b[32];
  snprintf(a, sizeof a, fmt, *std::min_element(v.begin(), v.end()));
  snprintf(b, sizeof b, fmt, *std::max_element(v.begin(), v.end()));
  return std::string(a) == b ? a : std::string(a) + "-" + b;
}

std::vector<double> mib(const std::vector<uint64_t>& kib) {
  std::vector<double> v;
  for (uint64_t k : kib) v.push_back(static_cast<double>(k) / 1024);
  return v;
}

constexpr double kRssLimitMiB = 400;

// The lines of the closing table, one per row.
std::vector<std::string> table;
// The harness's report of the judged figures.
bench::Report* report = nullptr;

// One compared row: pelmar against borg, with pelmar's lead and the goal.
void reportPair(const std::string& name, const Series& p, const Series& b, double goal) {
  std::vector<double> lead;
  for (size_t i = 0; i < p.t.size(); i++) lead.push_back(b.t[i] / p.t[i]);
  const double max_rss = static_cast<double>(*std::max_element(p.rss_kib.begin(), p.rss_kib.end())) / 1024.0;
  char buf[512];
  snprintf(buf, sizeof buf, "%-26s %14s %14s %12s %6.2f %6.1fx %-5s %12s %-4s %12s", name.c_str(),
           range(p.t, "%.2f").c_str(), range(b.t, "%.2f").c_str(), range(lead, "%.2f").c_str(),
           median(b.t) / median(p.t), goal, median(lead) >= goal ? "met" : "NOT", range(mib(p.rss_kib), "%.0f").c_str(),
           max_rss < kRssLimitMiB ? "ok" : "OVER", range(mib(b.rss_kib), "%.0f").c_str());
  table.push_back(buf);
  printf("  => %s\n", buf);
  report->Figure(name + ", lead (median)", median(lead), "x", bench::AtLeast(goal));
  report->Figure(name + ", pelmar peak RSS", max_rss, "MiB", bench::Below(kRssLimitMiB), 0);
}

// ---- the rows

struct Bench {
  Options o;
  std::string work;
  Pelmar pelmar;
  Borg borg;

  std::string small;  // the small-files set, made on first use
  // The repositories holding one backup of `small`, made on first use.
  std::string pelmar_small_repo, pelmar_small_id, borg_small_repo;
  int serial = 0;

  std::string fresh(const std::string& name) { return work + "/" + name + "-" + std::to_string(++serial); }

  const std::string& smallSet() {
    if (small.empty()) {
      small = work + "/small";
      printf("making %llu files of 1-8 KiB in %s\n", static_cast<unsigned long long>(o.files), small.c_str());
      const auto start = Clock::now();
      makeSmallFiles(small, o.files, 0x51ED270B27F3A4C5ULL);
      printf("  made in %.1f s\n", seconds(Clock::now() - start));
    }
    return small;
  }

  // New backups of `dir` into fresh repositories, alternating; the last
  // round's repositories are kept in *keep_* when asked for. The others are
  // removed after each round when `tidy` (removing hundreds of thousands of
  // objects can take minutes on a busy disk: those wait for the end).
  void newBackups(const std::string& name, const std::string& dir, bool pinned, double goal, bool tidy,
                  std::string* keep_pelmar = nullptr, std::string* keep_id = nullptr,
                  std::string* keep_borg = nullptr) {
    printf("%s:\n", name.c_str());
    Series p, b;
    for (int round = 0; round < o.rounds; round++) {
      const bool last = round == o.rounds - 1;
      const std::string prepo = fresh("pelmar-repo"), brepo = fresh("borg-repo");
      pelmar.init(prepo);
      borg.init(brepo);
      std::string id;
      // Alternating, and which goes first alternates too.
      auto runPelmar = [&] {
        Run r = pelmar.backup(prepo, dir, "", pinned, &id);
        printf("  round %d pelmar %.2f s, peak RSS %.0f MiB\n", round + 1, r.wall, r.rss_kib / 1024.0);
        p.add(r);
      };
      auto runBorg = [&] {
        Run r = borg.create(brepo, "a", dir, pinned);
        printf("  round %d borg   %.2f s, peak RSS %.0f MiB\n", round + 1, r.wall, r.rss_kib / 1024.0);
        b.add(r);
      };
      alternate(round, runPelmar, runBorg);
      if (last && keep_pelmar) {
        *keep_pelmar = prepo;
        *keep_id = id;
        *keep_borg = brepo;
      } else if (tidy) {
        fs::remove_all(prepo);
        fs::remove_all(brepo);
      }
    }
    reportPair(name, p, b, goal);
  }

  // One backup of the small set by pelmar, and by borg when `with_borg`,
  // for the restore, the unchanged re-backup and the history (the
  // new-backup row leaves its last ones).
  void smallRepos(bool with_borg) {
    const std::string& dir = smallSet();
    if (pelmar_small_repo.empty()) {
      pelmar_small_repo = fresh("pelmar-repo");
      pelmar.init(pelmar_small_repo);
      printf("backing up the small set once with pelmar\n");
      pelmar.backup(pelmar_small_repo, dir, "", false, &pelmar_small_id);
    }
    if (with_borg && borg_small_repo.empty()) {
      borg_small_repo = fresh("borg-repo");
      borg.init(borg_small_repo);
      printf("backing up the small set once with borg\n");
      borg.create(borg_small_repo, "a", dir, false);
    }
  }

  void smallNew() {
    newBackups("small files: new backup", smallSet(), false, 3, false, &pelmar_small_repo, &pelmar_small_id,
               &borg_small_repo);
  }

  void smallUnchanged() {
    smallRepos(true);
    printf("small files: unchanged re-backup:\n");
    const std::set<std::string> snaps = entries(pelmar_small_repo + "/snapshots");
    const std::set<std::string> maps = entries(pelmar_small_repo + "/maps");
    Series p, b;
    for (int round = 0; round < o.rounds; round++) {
      auto runPelmar = [&] {
        std::string id;
        Run r = pelmar.backup(pelmar_small_repo, small, pelmar_small_id, false, &id);
        dropNewSnapshots(pelmar_small_repo, snaps, maps);
        printf("  round %d pelmar %.2f s, peak RSS %.0f MiB\n", round + 1, r.wall, r.rss_kib / 1024.0);
        p.add(r);
      };
      auto runBorg = [&] {
        Run r = borg.create(borg_small_repo, "u" + std::to_string(round), small, false);
        printf("  round %d borg   %.2f s, peak RSS %.0f MiB\n", round + 1, r.wall, r.rss_kib / 1024.0);
        b.add(r);
      };
      alternate(round, runPelmar, runBorg);
    }
    reportPair("small files: unchanged", p, b, 3);
  }

  void smallRestore() {
    smallRepos(true);
    printf("small files: restore:\n");
    const Count want = countFiles(small);
    const std::string name = fs::path(small).filename();
    Series p, b;
    for (int round = 0; round < o.rounds; round++) {
      auto runPelmar = [&] {
        const std::string target = fresh("restore");
        Run r = pelmar.restore(pelmar_small_repo, pelmar_small_id, target);
        printf("  round %d pelmar %.2f s, peak RSS %.0f MiB\n", round + 1, r.wall, r.rss_kib / 1024.0);
        if (countRestored(target, name) != want) die("pelmar restored a different set");
        p.add(r);
      };
      auto runBorg = [&] {
        const std::string target = fresh("restore");
        fs::create_directories(target);
        Run r = borg.extract(borg_small_repo, "a", target);
        printf("  round %d borg   %.2f s, peak RSS %.0f MiB\n", round + 1, r.wall, r.rss_kib / 1024.0);
        if (countRestored(target, name) != want) die("borg restored a different set");
        b.add(r);
      };
      alternate(round, runPelmar, runBorg);
    }
    reportPair("small files: restore", p, b, 3);
  }

  void bigNew() {
    const uint64_t size = o.big_mib * kMiB;
    // The file, and one repository of each tool at a time, with room over.
    const uint64_t need = 3 * size + size / 4 + 2 * (uint64_t{1} << 30);
    const uint64_t have = freeBytes(work);
    if (have < need) {
      printf("big file: skipped, %.1f GiB free in %s, %.1f GiB needed\n", have / 1073741824.0, work.c_str(),
             need / 1073741824.0);
      table.push_back("big file: skipped (disk)");
      return;
    }
    const std::string dir = work + "/big";
    fs::create_directories(dir);
    printf("writing one file of %llu MiB of random data\n", static_cast<unsigned long long>(o.big_mib));
    bench::Rng rng{0x2545F4914F6CDD1DULL};
    bench::writeRandomFile(dir + "/file", size, rng);
    sync();
    newBackups("big file: new backup", dir, false, 4, true);
    fs::remove_all(dir);
  }

  std::string mixed;
  const std::string& mixedSet() {
    if (mixed.empty()) {
      mixed = work + "/mixed";
      printf("making the mixed set: %llu MiB in files of 1-50 MiB, %d files of 1-64 KiB\n",
             static_cast<unsigned long long>(o.mixed_mib), o.mixed_small);
      bench::makeDataset(mixed, o.mixed_mib * kMiB, o.mixed_small, 0x9E3779B97F4A7C15ULL);
      sync();
    }
    return mixed;
  }

  void mixedNew() { newBackups("mixed set: new backup", mixedSet(), false, 4, true); }
  void mixed2Core() { newBackups("mixed set: 2 cores", mixedSet(), true, 2, true); }

  void history();
};

// ---- the history

// A directory of the real snapshot, in memory: its tree, where it hangs in
// its parent, and the blob record of its stored tree.
struct HDir {
  kolvar::TreePtr tree;
  HDir* parent = nullptr;
  size_t index = 0;  // of its node in the parent's tree
  std::vector<std::unique_ptr<HDir>> subdirs;
  kolvar::Blob blob;
  bool dirty = false;
};

struct HFile {
  HDir* dir;
  size_t index;  // of its node in dir's tree
  std::vector<kolvar::Blob> blobs;
};

// Collects, for the snapshot's map, the first error of many workers.
class FirstError {
 public:
  void set(const base::Error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = e;
  }
  void check(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) die(what + ": " + err_.text());
  }

 private:
  std::mutex mu_;
  base::Error err_;
};

// Writes snapshots older than `newest` (a real backup) into the repository,
// through the engine: each is the next newer one with `change` files given
// new content of 1-8 KiB, stored as a real backup stores it (data blobs,
// every tree on the changed paths, a map listing every blob of the
// snapshot, the record). Returns the oldest one's ID.
class HistoryWriter {
 public:
  HistoryWriter(backend::Local& be, const kolvar::Key& key) : be_(be), ch_(be, key) {}

  backend::ID write(const backend::ID& newest, int count, uint64_t change) {
    auto sn = ch_.LoadSnapshot(newest);
    if (!sn.ok()) die("load snapshot: " + sn.error().text());
    const kolvar::Snapshot newest_rec = **sn;
    root_.blob = find(newest_rec.Content);
    load(&root_);
    if (files_.empty()) die("the snapshot holds no files");

    base::WorkerPool blob_pool(4), map_pool(4);
    base::TokenLimit maps_in_flight(4);
    FirstError errs;
    bench::Rng pick{0xA0761D6478BD642FULL};
    backend::ID oldest;
    std::mutex oldest_mu;
    for (int g = 1; g <= count; g++) {
      // Distinct files, so that no two workers change the same node.
      std::set<size_t> chosen;
      while (chosen.size() < std::min<uint64_t>(change, files_.size())) chosen.insert(pick.next() % files_.size());
      base::WaitGroup wg;
      for (size_t c : chosen) {
        HFile* f = &files_[c];
        for (HDir* d = f->dir; d && !d->dirty; d = d->parent) d->dirty = true;
        const uint64_t seed = pick.next() | 1;
        wg.Add();
        blob_pool.Submit([this, f, seed, g, &wg, &errs] {
          bench::Rng rng{seed};
          std::string data(rng.range(1024, 8192), '\0');
          for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t w = rng.next();
            memcpy(&data[i], &w, 8);
          }
          auto blob = ch_.Save(backend::kData, data);
          if (!blob.ok()) {
            errs.set(blob.error());
          } else {
            kolvar::Node& n = *f->dir->tree->Nodes[f->index];
            n.Content = std::vector<backend::ID>{blob->ID};
            n.Size = data.size();
            n.ModTime.sec -= 3600 * g;
            n.ChangeTime = n.ModTime;
            f->blobs = {*blob};
          }
          wg.Done();
        });
      }
      wg.Wait();
      errs.check("save data");
      store(&root_);

      // The map and the record on another pool, a few at a time, from a
      // copy of this generation's blobs.
      std::vector<kolvar::Blob> blobs;
      blobs.reserve(files_.size() + 1024);
      for (const HFile& f : files_) blobs.insert(blobs.end(), f.blobs.begin(), f.blobs.end());
      addTrees(root_, &blobs);
      kolvar::Snapshot rec = newest_rec;
      rec.set_id(backend::ID());
      rec.bl = nullptr;
      rec.Parent = backend::ID();
      rec.Content = root_.blob.ID;
      rec.Time.sec -= 3600 * g;
      maps_in_flight.Acquire();
      map_pool.Submit([this, blobs = std::move(blobs), rec = std::move(rec), g, count, &maps_in_flight, &errs,
                       &oldest, &oldest_mu]() mutable {
        kolvar::BlobList bl;
        for (const kolvar::Blob& b : blobs) bl.Insert(b);
        auto map = ch_.SaveJSON(backend::kMap, bl);
        if (!map.ok()) {
          errs.set(map.error());
        } else {
          rec.Map = map->Storage;
          auto saved = ch_.SaveJSON(backend::kSnapshot, rec);
          if (!saved.ok()) errs.set(saved.error());
          if (saved.ok() && g == count) {
            std::lock_guard<std::mutex> lock(oldest_mu);
            oldest = saved->Storage;
          }
        }
        maps_in_flight.Release();
      });
      if (g % 25 == 0 || g == count) {
        printf("  %d of %d snapshots written\n", g, count);
        fflush(stdout);
      }
    }
    map_pool.Shutdown();
    blob_pool.Shutdown();
    errs.check("save map or snapshot");
    if (base::Error err = be_.Sync()) die("sync: " + err.text());
    return oldest;
  }

 private:
  kolvar::Blob find(const backend::ID& id) {
    auto b = ch_.bl().Find(kolvar::Blob{.ID = id});
    if (!b.ok()) die("no blob record for " + id.String());
    return *b;
  }

  void load(HDir* d) {
    auto tree = kolvar::LoadTree(ch_, d->blob.ID);
    if (!tree.ok()) die("load tree: " + tree.error().text());
    d->tree = std::move(*tree);
    for (size_t i = 0; i < d->tree->Nodes.size(); i++) {
      const kolvar::Node& n = *d->tree->Nodes[i];
      if (n.Type == "dir") {
        auto sub = std::make_unique<HDir>();
        sub->parent = d;
        sub->index = i;
        sub->blob = find(n.Subtree);
        load(sub.get());
        d->subdirs.push_back(std::move(sub));
      } else if (n.Type == "file" && n.Content) {
        HFile f{d, i, {}};
        for (const backend::ID& id : *n.Content) f.blobs.push_back(find(id));
        files_.push_back(std::move(f));
      }
    }
  }

  // Stores the changed trees bottom-up, each naming its subtrees' new IDs.
  void store(HDir* d) {
    if (!d->dirty) return;
    for (auto& sub : d->subdirs) {
      if (!sub->dirty) continue;
      store(sub.get());
      d->tree->Nodes[sub->index]->Subtree = sub->blob.ID;
    }
    auto blob = ch_.SaveJSONText(backend::kTree, d->tree->MarshalJSON());
    if (!blob.ok()) die("save tree: " + blob.error().text());
    d->blob = *blob;
    d->dirty = false;
  }

  static void addTrees(const HDir& d, std::vector<kolvar::Blob>* out) {
    out->push_back(d.blob);
    for (const auto& sub : d.subdirs) addTrees(*sub, out);
  }

  backend::Local& be_;
  kolvar::ContentHandler ch_;
  HDir root_;
  std::vector<HFile> files_;
};

void Bench::history() {
  smallRepos(false);
  printf("history: %d snapshots, %d per mille of the files changed between them\n", o.snapshots,
         o.change_permille);
  // One repository with the one real backup (a copy made of hard links:
  // stored objects never change), one with the history added.
  const std::string one = pelmar_small_repo;
  const std::string many = fresh("pelmar-history");
  fs::copy(one, many, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  // Written by a child process, so that the memory the writer held does
  // not count in the peak RSS of the pelmar runs forked from this one
  // afterwards (exec keeps the forked copy's high-water mark).
  const std::string oldest_file = work + "/history-oldest";
  const auto start = Clock::now();
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    auto be = backend::OpenLocal(many);
    if (!be.ok()) die("open " + many + ": " + be.error().text());
    auto key = kolvar::SearchKey(**be, bench::kPassword);
    if (!key.ok()) die("key: " + key.error().text());
    auto newest = backend::ParseID(pelmar_small_id);
    if (!newest.ok()) die("bad snapshot ID " + pelmar_small_id);
    const uint64_t change = std::max<uint64_t>(1, o.files * static_cast<uint64_t>(o.change_permille) / 1000);
    HistoryWriter writer(**be, **key);
    const backend::ID oldest = writer.write(*newest, o.snapshots - 1, change);
    std::ofstream(oldest_file) << oldest.String();
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("writing the history failed");
  }
  const std::string oldest = readFile(oldest_file);
  printf("  written in %.1f s; checking the oldest with fsck\n", seconds(Clock::now() - start));
  const auto fstart = Clock::now();
  pelmar.fsck(many, oldest);
  printf("  fsck %.8s: ok in %.1f s\n", oldest.c_str(), seconds(Clock::now() - fstart));
  const size_t snapshots = entries(many + "/snapshots").size();
  if (snapshots != static_cast<size_t>(o.snapshots)) {
    die("the history repository holds " + std::to_string(snapshots) + " snapshots");
  }

  const std::set<std::string> snaps_one = entries(one + "/snapshots"), maps_one = entries(one + "/maps");
  const std::set<std::string> snaps_many = entries(many + "/snapshots"), maps_many = entries(many + "/maps");
  Series p1, pn;
  std::string id;
  Pelmar tool_one = pelmar.withCache(work + "/pelmar-cache-one");
  Pelmar tool_many = pelmar.withCache(work + "/pelmar-cache-many");
  // A first run each, not counted: whatever a run leaves for the next (a
  // cache) is then in place for every counted one.
  tool_one.backup(one, small, pelmar_small_id, false, &id);
  dropNewSnapshots(one, snaps_one, maps_one);
  tool_many.backup(many, small, pelmar_small_id, false, &id);
  dropNewSnapshots(many, snaps_many, maps_many);
  for (int round = 0; round < o.rounds; round++) {
    Run r1 = tool_one.backup(one, small, pelmar_small_id, false, &id);
    dropNewSnapshots(one, snaps_one, maps_one);
    printf("  round %d, 1 snapshot:   %.2f s, peak RSS %.0f MiB\n", round + 1, r1.wall, r1.rss_kib / 1024.0);
    Run rn = tool_many.backup(many, small, pelmar_small_id, false, &id);
    dropNewSnapshots(many, snaps_many, maps_many);
    printf("  round %d, %d snapshots: %.2f s, peak RSS %.0f MiB\n", round + 1, o.snapshots, rn.wall,
           rn.rss_kib / 1024.0);
    p1.add(r1);
    pn.add(rn);
  }
  std::vector<double> t_ratio, m_ratio;
  for (size_t i = 0; i < p1.t.size(); i++) {
    t_ratio.push_back(pn.t[i] / p1.t[i]);
    m_ratio.push_back(static_cast<double>(pn.rss_kib[i]) / static_cast<double>(p1.rss_kib[i]));
  }
  const std::vector<double> rss1 = mib(p1.rss_kib), rssn = mib(pn.rss_kib);
  char buf[512];
  snprintf(buf, sizeof buf, "%-26s %14s %14s %12s %6.2f %6s  %-5s", "history: re-backup time", range(pn.t, "%.2f").c_str(),
           range(p1.t, "%.2f").c_str(), range(t_ratio, "%.2f").c_str(), median(pn.t) / median(p1.t), "<=1.10",
           median(pn.t) / median(p1.t) <= 1.10 ? "met" : "NOT");
  table.push_back(buf);
  snprintf(buf, sizeof buf, "%-26s %14s %14s %12s %6.2f %6s  %-5s %12s %-4s", "history: re-backup RSS MiB",
           range(rssn, "%.0f").c_str(), range(rss1, "%.0f").c_str(), range(m_ratio, "%.2f").c_str(),
           median(rssn) / median(rss1), "<=1.10", median(rssn) / median(rss1) <= 1.10 ? "met" : "NOT",
           range(rssn, "%.0f").c_str(), *std::max_element(rssn.begin(), rssn.end()) < kRssLimitMiB ? "ok" : "OVER");
  table.push_back(buf);
  report->Figure("history: re-backup time, " + std::to_string(o.snapshots) + " snapshots / 1",
                 median(pn.t) / median(p1.t), "", bench::AtMost(1.10));
  report->Figure("history: re-backup RSS, " + std::to_string(o.snapshots) + " snapshots / 1",
                 median(rssn) / median(rss1), "", bench::AtMost(1.10));
  report->Figure("history: re-backup peak RSS", *std::max_element(rssn.begin(), rssn.end()), "MiB",
                 bench::Below(kRssLimitMiB), 0);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows in a log file as it happens
  // The work directory is removed when the benchmark ends, also when it
  // fails (a full run leaves tens of GB), unless --keep; only by this
  // process, not by children forked from it.
  bench::Harness h("compare_bench");
  Options o;
  std::string rows;
  declareOptions(h, &o, &rows);
  h.Start(argc, argv);
  checkOptions(&o, rows);
  report = &h.report();
  const std::string work = h.work().path();
  const std::string borg_bin = findBorg(o);
  Bench b{o, work, Pelmar(h.pelmar(), o), Borg(borg_bin, work)};
  {
    Run v = run({{borg_bin, "--version"}, {}, ""});
    printf("pelmar: %s\nborg: %s", h.pelmar().binary().c_str(), v.out.c_str());
  }
  printf("work directory %s, %d rounds\n", work.c_str(), o.rounds);

  auto want = [&](const char* row) { return o.rows.contains(row); };
  if (want("small-new")) b.smallNew();
  if (want("small-unchanged")) b.smallUnchanged();
  if (want("small-restore")) b.smallRestore();
  if (want("history")) b.history();
  // The small set's repositories, restores and history stay until the
  // work directory goes (see newBackups).
  if (want("big-new")) b.bigNew();
  if (want("mixed-new")) b.mixedNew();
  if (want("mixed-2core")) b.mixed2Core();

  printf("\n%-26s %14s %14s %12s %6s %7s %-5s %12s %-4s %12s\n", "row (times in s)", "pelmar", "borg",
         "lead/round", "lead", "goal", "", "pelmar MiB", "<400", "borg MiB");
  const std::string many = "(history: " + std::to_string(o.snapshots) + ")";
  printf("%-26s %14s %14s\n", "", many.c_str(), "(history: 1)");
  for (const std::string& line : table) printf("%s\n", line.c_str());
  printf("lead: borg time / pelmar time, per round (min-max) and of the medians; history: %d snapshots / 1\n",
         o.snapshots);
  return h.Finish();
}
