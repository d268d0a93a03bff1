// Whole-program benchmark of backups and restores over SFTP.
//
// Makes the backup benchmark's data set (files of 1 to 50 MiB adding up to
// --mib MiB, default 1024, plus --small files of 1 to 64 KiB, default 3000)
// and starts a private sshd on 127.0.0.1 (tests/sshd_harness.h), reached by
// the real ssh client. Then, with the real binary, in one run:
//   - a first backup into a fresh local repository and into a fresh
//     sftp:// repository through sshd: the SFTP throughput as a fraction of
//     the local one (goal >= 0.6);
//   - the same backup with a round trip of --rtt-ms milliseconds (default
//     20) added by delay_relay between pelmar and ssh: MiB/s (goal >= 40);
//   - a restore of the snapshot from each repository: the SFTP restore's
//     throughput as a fraction of the local one, and the restore's MiB/s
//     over the slow link.
//
// ssh's own choice of cipher applies unless --cipher names one; the
// transport's encryption runs on one core in ssh and one in sshd, so on
// machines with AES instructions aes128-gcm@openssh.com moves more than the
// default chacha20-poly1305@openssh.com.
//
// Usage: sftp_bench [--mib=N] [--small=N] [--rtt-ms=N] [--cipher=NAME] [--pelmar=PATH] [--keep]
// REQUIRES: openssh-server, openssh-client and openssh-sftp-server
// (scripts/deps.sh installs them).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/harness.h"
#include "tests/sshd_harness.h"

namespace {

using bench::die;
using bench::kMiB;
using testsupport::ProgramResult;

struct Timing {
  double backup = 0;
  double restore = 0;
};

// init, backup of `data`, restore into `target` (removed again): the wall
// times of backup and restore.
Timing roundTrip(const bench::Pelmar& pelmar, const std::string& repo, const std::string& data,
                 const std::string& target) {
  auto mustRun = [&](const std::vector<std::string>& args) { return pelmar.Must(args, {.repo = repo}); };
  mustRun({"init"});
  const ProgramResult b = mustRun({"backup", data});
  std::string id = bench::snapshotID(b.out);
  if (id.empty()) die("no snapshot ID in:\n" + b.out);
  const ProgramResult r = mustRun({"restore", id, target});
  std::filesystem::remove_all(target);
  return {b.wall, r.wall};
}

double mibps(uint64_t bytes, double secs) { return static_cast<double>(bytes) / kMiB / secs; }

}  // namespace

int main(int argc, char** argv) {
  int rtt_ms = 20;
  std::string cipher;
  bench::Harness h("sftp_bench");
  const bench::DatasetArgs& set_args = h.DatasetOptions();
  h.options()
      .Add("--rtt-ms", &rtt_ms, "round trip added by delay_relay (default 20)")
      .Add("--cipher", &cipher, "ssh's cipher (default: its own choice)", "NAME");
  if (std::string m = sshharness::Sshd::Missing(); !m.empty()) die(m);
  h.Start(argc, argv);
  const uint64_t mib = set_args.mib;
  const int small = set_args.small;
  const std::string ssh_opts = cipher.empty() ? "" : "-c " + cipher;
  const bench::Pelmar& pelmar = h.pelmar();

  const std::string root = h.work().path();
  const std::string data = root + "/data";
  std::filesystem::create_directories(root + "/sshd");

  printf("data set: %llu MiB in large files and %d small files under %s; ssh %s\n",
         static_cast<unsigned long long>(mib), small, data.c_str(),
         ssh_opts.empty() ? "with its default cipher" : ssh_opts.c_str());
  fflush(stdout);
  bench::Dataset set = bench::makeDataset(data, mib * kMiB, small, 42);

  std::string err;
  std::unique_ptr<sshharness::Sshd> sshd = sshharness::Sshd::Start(root + "/sshd", &err);
  if (!sshd) die(err);
  sshd->SetTransport("", ssh_opts);
  setenv("PATH", sshd->Path().c_str(), 1);

  const Timing local = roundTrip(pelmar, root + "/local", data, root + "/restore");
  const Timing sftp = roundTrip(pelmar, sshd->Location(root + "/remote"), data, root + "/restore");
  std::filesystem::remove_all(root + "/local");
  std::filesystem::remove_all(root + "/remote");

  // Half the round trip each way.
  sshd->SetTransport(std::string(DELAY_RELAY) + " " + std::to_string(rtt_ms / 2), ssh_opts);
  const Timing slow = roundTrip(pelmar, sshd->Location(root + "/remote-slow"), data, root + "/restore");
  sshd->Stop();

  const double mb = static_cast<double>(set.bytes) / kMiB;
  printf("%-40s %8.2f s %8.1f MiB/s\n", "backup, local", local.backup, mibps(set.bytes, local.backup));
  printf("%-40s %8.2f s %8.1f MiB/s\n", "backup, sftp via sshd", sftp.backup, mibps(set.bytes, sftp.backup));
  printf("%-40s %8.2f s %8.1f MiB/s\n", ("backup, sftp, " + std::to_string(rtt_ms) + " ms round trip").c_str(),
         slow.backup, mibps(set.bytes, slow.backup));
  printf("%-40s %8.2f s %8.1f MiB/s\n", "restore, local", local.restore, mibps(set.bytes, local.restore));
  printf("%-40s %8.2f s %8.1f MiB/s\n", "restore, sftp via sshd", sftp.restore, mibps(set.bytes, sftp.restore));
  printf("%-40s %8.2f s %8.1f MiB/s\n", ("restore, sftp, " + std::to_string(rtt_ms) + " ms round trip").c_str(),
         slow.restore, mibps(set.bytes, slow.restore));
  printf("sftp backup throughput / local: %.2f (goal >= 0.6)\n", local.backup / sftp.backup);
  printf("sftp backup with %d ms round trip: %.1f MiB/s (goal >= 40)\n", rtt_ms, mb / slow.backup);
  printf("sftp restore throughput / local: %.2f\n", local.restore / sftp.restore);

  bench::Report& report = h.report();
  report.Figure("sftp backup throughput / local", local.backup / sftp.backup, "", bench::AtLeast(0.6));
  report.Figure("sftp backup with " + std::to_string(rtt_ms) + " ms round trip", mb / slow.backup, "MiB/s",
                bench::AtLeast(40), 1);
  report.Figure("sftp restore throughput / local", local.restore / sftp.restore, "");
  return h.Finish();
}
