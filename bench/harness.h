// The harness of the whole-program benchmarks, the ones that run the pelmar
// binary: their options, their work directory, the runner of pelmar and the
// closing report of the figures they are judged by.
//
//   bench::Harness h("backup_bench");
//   const bench::DatasetArgs& set = h.DatasetOptions();  // --mib, --small
//   h.options().Add("--runs", &runs, "re-backups per series");
//   h.Start(argc, argv);                                 // parses, makes the work directory
//   const std::string repo = h.work() / "repo";
//   h.pelmar().Must({"-r", repo, "init"});
//   ...
//   h.report().Figure("first backup / unavoidable-work rate", ratio, "", bench::AtLeast(0.6));
//   return h.Finish();                                // the report; the work directory goes
//
// Every benchmark takes --keep (leave the work directory behind and say
// where) and --pelmar=PATH (the binary to measure instead of this build's).
// The work directory is "<TMPDIR or /tmp>/pelmar-<name>-XXXXXX" unless the
// benchmark lets the user name one; it is removed when the process exits,
// also through die(), unless kept. pelmar runs with KOLVAR_PASSWORD set and
// its cache directory (XDG_CACHE_HOME) inside the work directory, so that
// the caches of the benchmark's repositories neither reach the user's nor
// survive them.
//
// The report: besides the lines a benchmark prints as it goes, each one ends
// with the same table, one line per judged figure: its name, value and unit,
// the goal it is held against and whether it was met.
//
// Thread safety: a benchmark is a single-threaded program as far as the
// harness goes; Pelmar::Run may be called from several threads.
//
// REQUIRES: PELMAR_BINARY is defined as the path of this build's pelmar.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "tests/run_program.h"

namespace bench {

// ---- options

// Declared options of the form --name=VALUE (or --name alone for a flag),
// parsed once; an unknown argument or a bad number ends the process with
// the usage, which is made from the declarations.
class Options {
 public:
  explicit Options(std::string program) : program_(std::move(program)) {}

  Options& Add(const std::string& name, uint64_t* v, const std::string& help) {
    return add(name, "N", help, [v, name](const std::string& s) { *v = number(name, s); });
  }
  Options& Add(const std::string& name, int* v, const std::string& help) {
    return add(name, "N", help, [v, name](const std::string& s) { *v = static_cast<int>(number(name, s)); });
  }
  Options& Add(const std::string& name, std::string* v, const std::string& help, const std::string& what = "TEXT") {
    return add(name, what, help, [v](const std::string& s) { *v = s; });
  }
  // Each use of the option adds its value.
  Options& Add(const std::string& name, std::vector<std::string>* v, const std::string& help,
               const std::string& what = "TEXT") {
    return add(name, what, help, [v](const std::string& s) { v->push_back(s); });
  }
  Options& Flag(const std::string& name, bool* v, const std::string& help) {
    decls_.push_back({name, "", help, [v](const std::string&) { *v = true; }});
    return *this;
  }

  void Parse(int argc, char** argv) const {
    for (int i = 1; i < argc; i++) {
      const std::string a = argv[i];
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const Decl* d = find(name);
      if (!d || (d->what.empty() != (eq == std::string::npos))) die("unknown argument " + a + "\n" + Usage());
      d->set(eq == std::string::npos ? "" : a.substr(eq + 1));
    }
  }

  std::string Usage() const {
    std::string u = "usage: " + program_;
    for (const Decl& d : decls_) u += " [" + d.name + (d.what.empty() ? "" : "=" + d.what) + "]";
    for (const Decl& d : decls_) {
      char line[256];
      snprintf(line, sizeof line, "\n  %-22s %s", (d.name + (d.what.empty() ? "" : "=" + d.what)).c_str(),
               d.help.c_str());
      u += line;
    }
    return u;
  }

 private:
  struct Decl {
    std::string name, what, help;
    std::function<void(const std::string&)> set;
  };

  Options& add(const std::string& name, const std::string& what, const std::string& help,
               std::function<void(const std::string&)> set) {
    decls_.push_back({name, what, help, std::move(set)});
    return *this;
  }
  const Decl* find(const std::string& name) const {
    for (const Decl& d : decls_) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }
  static uint64_t number(const std::string& name, const std::string& s) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (s.empty() || s[0] < '0' || s[0] > '9' || *end != '\0' || errno != 0) die("bad number in " + name + "=" + s);
    return v;
  }

  std::string program_;
  std::vector<Decl> decls_;
};

// ---- the work directory

// A directory of the benchmark's data sets, repositories and restores.
class WorkDir {
 public:
  // The directory `given` (made when missing; refused when it holds
  // anything and `must_be_empty`), or a new one named after the benchmark.
  // Unless `keep`, it is removed when this process exits (not when a child
  // forked from it does).
  void Make(const std::string& name, const std::string& given, bool keep, bool must_be_empty) {
    if (given.empty()) {
      const char* tmp = getenv("TMPDIR");
      std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmar-" + name + "-XXXXXX";
      if (!mkdtemp(tmpl.data())) die("mkdtemp " + tmpl + ": " + strerror(errno));
      path_ = tmpl;
    } else {
      std::error_code ec;
      std::filesystem::create_directories(given, ec);
      if (ec) die("mkdir " + given + ": " + ec.message());
      if (must_be_empty && !std::filesystem::is_empty(given, ec)) die("work directory " + given + " is not empty");
      path_ = given;
    }
    keep_ = keep;
    state() = {path_, keep_, getpid(), false};
    static const bool registered = [] {
      atexit([] {
        State& s = state();
        if (s.path.empty() || s.done || getpid() != s.owner) return;
        s.done = true;
        if (s.keep) {
          printf("kept %s\n", s.path.c_str());
          fflush(stdout);
          return;
        }
        std::error_code ec;
        std::filesystem::remove_all(s.path, ec);
      });
      return true;
    }();
    (void)registered;
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  bool kept() const { return keep_; }

 private:
  struct State {
    std::string path;
    bool keep = false;
    pid_t owner = 0;
    bool done = false;
  };
  static State& state() {
    static State s;
    return s;
  }

  std::string path_;
  bool keep_ = false;
};

// ---- running pelmar

class Pelmar {
 public:
  Pelmar() = default;
  Pelmar(std::string binary, std::string cache) : binary_(std::move(binary)), cache_(std::move(cache)) {}

  struct RunOptions {
    std::string repo;  // KOLVAR_REPOSITORY, when not empty
    testsupport::ProgramOptions::Err err = testsupport::ProgramOptions::Err::kInherit;
    std::string err_file;  // with Err::kFile
    std::vector<std::string> prefix;  // a program that runs pelmar ("taskset", "-c", "0,1")
    std::map<std::string, std::string> env;  // more variables
  };

  // Runs pelmar with `args`, its standard output captured, its standard
  // error ours unless told otherwise, and waits for it.
  testsupport::ProgramResult Run(const std::vector<std::string>& args, const RunOptions& o) const {
    testsupport::ProgramOptions po;
    po.env = o.env;
    po.env["KOLVAR_PASSWORD"] = kPassword;
    po.env["XDG_CACHE_HOME"] = cache_;
    if (!o.repo.empty()) po.env["KOLVAR_REPOSITORY"] = o.repo;
    po.err = o.err;
    po.err_file = o.err_file;
    std::vector<std::string> argv = o.prefix;
    argv.push_back(binary_);
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProgram(argv, po);
  }
  testsupport::ProgramResult Run(const std::vector<std::string>& args) const { return Run(args, RunOptions{}); }

  // Run, ending the benchmark with the command's output when it fails.
  testsupport::ProgramResult Must(const std::vector<std::string>& args, const RunOptions& o) const {
    testsupport::ProgramResult r = Run(args, o);
    if (r.status != 0) {
      std::string line;
      for (const std::string& a : args) line += " " + a;
      die("pelmar" + line + (o.repo.empty() ? "" : " on " + o.repo) + " failed with status " +
          std::to_string(r.status) + ":\n" + r.out + r.err);
    }
    return r;
  }
  testsupport::ProgramResult Must(const std::vector<std::string>& args) const { return Must(args, RunOptions{}); }

  // The same binary with a cache directory of its own. Repositories that
  // share a master key share a cache name; in one cache each would find the
  // other's table and rebuild it on every run.
  Pelmar WithCache(const std::string& dir) const { return Pelmar(binary_, dir); }

  const std::string& binary() const { return binary_; }

 private:
  std::string binary_ = PELMAR_BINARY;
  std::string cache_;
};

// ---- the report

// The goal a figure is held against.
struct Goal {
  enum class Op { kNone, kAtLeast, kAbove, kAtMost, kBelow };
  Op op = Op::kNone;
  double bound = 0;

  bool Met(double v) const {
    switch (op) {
      case Op::kNone:
        return true;
      case Op::kAtLeast:
        return v >= bound;
      case Op::kAbove:
        return v > bound;
      case Op::kAtMost:
        return v <= bound;
      case Op::kBelow:
        return v < bound;
    }
    return false;
  }
  std::string Text() const {
    static const char* const ops[] = {"", ">=", ">", "<=", "<"};
    if (op == Op::kNone) return "";
    char b[64];
    snprintf(b, sizeof b, "goal %s %g", ops[static_cast<int>(op)], bound);
    return b;
  }
};
inline Goal AtLeast(double b) { return {Goal::Op::kAtLeast, b}; }
inline Goal Above(double b) { return {Goal::Op::kAbove, b}; }
inline Goal AtMost(double b) { return {Goal::Op::kAtMost, b}; }
inline Goal Below(double b) { return {Goal::Op::kBelow, b}; }

class Report {
 public:
  // A figure the benchmark is judged by, printed in the closing table with
  // `precision` digits after the point.
  void Figure(const std::string& name, double value, const std::string& unit, Goal goal = {}, int precision = 2) {
    figures_.push_back({name, value, unit, goal, precision});
  }

  // The closing table:
  //   figures of NAME:
  //     <name>  <value> <unit>  goal <op> <bound>  met|NOT met
  void Print(const std::string& bench) const {
    if (figures_.empty()) return;
    printf("\nfigures of %s:\n", bench.c_str());
    for (const Fig& f : figures_) {
      char value[64];
      if (std::isfinite(f.value)) {
        snprintf(value, sizeof value, "%.*f", f.precision, f.value);
      } else {
        snprintf(value, sizeof value, "-");
      }
      const std::string goal = f.goal.Text();
      const char* verdict = goal.empty() ? "" : f.goal.Met(f.value) ? "met" : "NOT met";
      printf("  %-56s %12s %-6s %-16s %s\n", f.name.c_str(), value, f.unit.c_str(), goal.c_str(), verdict);
    }
    fflush(stdout);
  }

 private:
  struct Fig {
    std::string name;
    double value;
    std::string unit;
    Goal goal;
    int precision;
  };
  std::vector<Fig> figures_;
};

// ---- the harness

class Harness {
 public:
  // `name` is the program's ("backup_bench"): the report's title, and with
  // dashes for underscores the work directory's ("pelmar-backup-bench-...").
  explicit Harness(std::string name) : name_(std::move(name)), options_(name_) {
    options_.Flag("--keep", &keep_, "leave the work directory behind");
    options_.Add("--pelmar", &binary_, "the pelmar binary to measure (default: this build's)", "PATH");
  }

  Options& options() { return options_; }

  // The data-set options --mib and --small of the benchmarks that use
  // makeDataset, their defaults from PELMAR_BENCH_MIB and PELMAR_BENCH_SMALL
  // (1024 MiB and 3000 files otherwise). The values are set by Start.
  DatasetArgs& DatasetOptions() {
    if (const char* e = getenv("PELMAR_BENCH_MIB")) dataset_.mib = strtoull(e, nullptr, 10);
    if (const char* e = getenv("PELMAR_BENCH_SMALL")) dataset_.small = atoi(e);
    options_.Add("--mib", &dataset_.mib, "MiB in files of 1-50 MiB");
    options_.Add("--small", &dataset_.small, "files of 1-64 KiB");
    return dataset_;
  }

  // Lets the user name the work directory with `name`=DIR instead of a new
  // one; it is made when missing, refused unless empty when
  // `must_be_empty`, and kept at the end when `keep`.
  void WorkOption(const std::string& name, bool keep, const std::string& help, bool must_be_empty = false) {
    options_.Add(name, &given_, help, "DIR");
    keep_given_ = keep;
    given_must_be_empty_ = must_be_empty;
  }

  // Parses the options and makes the work directory.
  void Start(int argc, char** argv) {
    options_.Parse(argc, argv);
    dataset_.keep = keep_;
    if (access(binary_.c_str(), X_OK) != 0) die("cannot run " + binary_);
    std::string dir_name = name_;
    std::replace(dir_name.begin(), dir_name.end(), '_', '-');
    work_.Make(dir_name, given_, keep_ || (!given_.empty() && keep_given_), given_must_be_empty_);
    pelmar_ = Pelmar(binary_, work_ / "cache");
  }

  const WorkDir& work() const { return work_; }
  const Pelmar& pelmar() const { return pelmar_; }
  Report& report() { return report_; }
  bool keep() const { return keep_; }

  // Prints the report; the work directory goes (or is said kept) as the
  // process exits. Returns the exit status for main.
  int Finish() const {
    report_.Print(name_);
    return 0;
  }

 private:
  std::string name_;
  Options options_;
  bool keep_ = false;
  std::string binary_ = PELMAR_BINARY;
  DatasetArgs dataset_;
  std::string given_;  // the work directory the user named
  bool keep_given_ = false;
  bool given_must_be_empty_ = false;
  WorkDir work_;
  Pelmar pelmar_;
  Report report_;
};

}  // namespace bench
