/*
 * Turns statistics records into terminal text. Each display task loops on its queue, formats what
 * arrives and hands the finished text to a Console, whose lock makes one call one uninterrupted
 * write. The scan's loop prints the totals as they come; the save's loop feeds increments to a
 * SaveProgress, which sums them and recalculates rate and time left on ticks alone. Both loops end
 * once the queue has no more to give.
 */
#include "cmd/pelmar/progress.h"

#include <optional>

#include "base/strings.h"

namespace pelmar {

// The comparisons are strict, so an exact power stays in the smaller unit: 1024 gives "1024B",
// 1025 gives "1.001 KiB", and 1048576 gives "1024.000 KiB".
std::string format_bytes(uint64_t c) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = kKiB * 1024;
  constexpr uint64_t kGiB = kMiB * 1024;
  constexpr uint64_t kTiB = kGiB * 1024;
  const double d = static_cast<double>(c);
  if (c > kTiB) return base::Sprintf("%.3f TiB", d / static_cast<double>(kTiB));
  if (c > kGiB) return base::Sprintf("%.3f GiB", d / static_cast<double>(kGiB));
  if (c > kMiB) return base::Sprintf("%.3f MiB", d / static_cast<double>(kMiB));
  if (c > kKiB) return base::Sprintf("%.3f KiB", d / static_cast<double>(kKiB));
  return base::Sprintf("%lluB", static_cast<unsigned long long>(c));
}

std::string format_duration(uint64_t sec) {
  // For example, 3725 seconds split into 1, 2 and 5 and print as "1:02:05"; 65 seconds print as
  // "1:05".
  const unsigned long long hours = sec / 3600;
  const unsigned long long minutes = (sec % 3600) / 60;
  const unsigned long long seconds = sec % 60;
  if (hours > 0) return base::Sprintf("%llu:%02llu:%02llu", hours, minutes, seconds);
  return base::Sprintf("%llu:%02llu", minutes, seconds);
}

void Console::Out(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Console::Err(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Whatever standard output holds goes first, so that the two streams read
  // in order on a terminal.
  std::fflush(out_);
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

Console& Console::Std() {
  // Never destroyed: display threads may write while the process exits.
  static auto* console = new Console(stdout, stderr);
  return *console;
}

std::string scanLine(const kolvar::Stats& s) {
  return base::Sprintf("\r%6lld directories, %6lld files, %14s", static_cast<long long>(s.Directories),
                       static_cast<long long>(s.Files), format_bytes(s.Bytes).c_str());
}

void scanDisplay(kolvar::StatsQueue& q, Console& out) {
  while (std::optional<kolvar::Stats> s = q.Get()) out.Out(scanLine(*s));
}

// Adds to the sums but leaves rate and time left as the last tick set them, so a burst of records
// does not make them jump.
std::string SaveProgress::Record(const kolvar::Stats& increment, uint64_t sec) {
  stats_.Add(increment);
  return line(sec);
}

std::string SaveProgress::Tick(uint64_t sec) {
  // The rate is the average since the start, in whole bytes. With a total of 1000 and 300 bytes
  // after 4 seconds it is 75, and the 700 bytes left give 700 / 75 = 9 seconds. At second 0 the
  // division is skipped.
  if (sec > 0) bps_ = stats_.Bytes / sec;
  if (bps_ != 0) {
    // The subtraction is unsigned and would wrap to a huge number if more was saved than the scan
    // counted.
    const uint64_t left = total_ > stats_.Bytes ? total_ - stats_.Bytes : 0;
    eta_ = left / bps_;
  }
  return line(sec);
}

std::string SaveProgress::line(uint64_t sec) const {
  const double percent =
      total_ == 0 ? 100.0 : static_cast<double>(stats_.Bytes) / static_cast<double>(total_) * 100.0;
  // The escape sequence erases the whole line first, so a shorter status leaves no tail of a
  // longer one.
  return base::Sprintf("\033[2K\r[%s] %3.2f%%  %s/s  %s / %s  ETA %s", format_duration(sec).c_str(), percent,
                       format_bytes(bps_).c_str(), format_bytes(stats_.Bytes).c_str(), format_bytes(total_).c_str(),
                       format_duration(eta_).c_str());
}

void saveDisplay(kolvar::StatsQueue& q, Console& out, uint64_t total, std::chrono::steady_clock::time_point start,
                 std::chrono::steady_clock::duration tick) {
  using clock = std::chrono::steady_clock;
  SaveProgress progress(total);
  auto elapsed = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count());
  };
  clock::time_point next_tick = clock::now() + tick;
  for (;;) {
    const clock::time_point now = clock::now();
    // Ticks are checked ahead of the queue, so a steady stream of records cannot hold them back.
    if (now >= next_tick) {
      out.Out(progress.Tick(elapsed()));
      // Counting from the due time rather than from now keeps small delays from adding up.
      next_tick += tick;
      if (next_tick <= now) next_tick = now + tick;  // fell behind: no burst of ticks
      continue;
    }
    bool timed_out = false;
    // The wait is positive here, because a due tick was handled above. An empty result alone is
    // ambiguous; timed_out tells a passed deadline from a closed queue.
    std::optional<kolvar::Stats> s = q.GetFor(next_tick - now, &timed_out);
    if (timed_out) continue;
    if (!s) return;  // closed and drained
    out.Out(progress.Record(*s, elapsed()));
  }
}

}  // namespace pelmar
