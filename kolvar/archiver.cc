// The archiver's construction, progress reports and first-error record;
// the scan is in archiver_scan.cc, the save in archiver_save.cc.
#include "kolvar/archiver.h"

#include <algorithm>

#include "kolvar/pools.h"

namespace kolvar {

void Stats::Add(const Stats& other) {
  Files += other.Files;
  Directories += other.Directories;
  Other += other.Other;
  Bytes += other.Bytes;
}

Archiver::Archiver(backend::Server& be)
    : be_(be),
      bl_(NewBlobList()),
      fileTokens_(std::clamp(be.InFlight(), kFileTokens, kMaxFileTokens)),
      blobTokens_(std::clamp(be.InFlight(), kBlobTokens, kMaxBlobTokens)) {
  Error = [](const std::string&, const struct stat*, const base::Error&) { return base::Error(); };
  Filter = [](int, const std::string&, const std::string&, const struct stat&) { return true; };
}

Archiver::~Archiver() = default;

base::Result<std::unique_ptr<Archiver>> NewArchiver(backend::Server& be, const Key& key, const MapCache* cache) {
  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<Archiver> arch(new Archiver(be));
  arch->ch_ = NewContentHandler(be, key);
  if (base::Error err = arch->ch_->LoadAllMaps(cache)) return err;
  return arch;
}

// ---- statistics

void Archiver::update(StatsQueue* q, kolvar::Stats s, Carry carry) {
  if (!q) return;
  if (carry == Carry::kYes) {
    // The carried sum is taken and cleared in one locked step, so two workers cannot deliver it
    // twice. The lock is released before the wait for room.
    std::lock_guard<std::mutex> lock(statsMutex_);
    s.Add(updateStats_);
    updateStats_ = {};
  }
  if (q->PutFor(s, kStatsPutTimeout)) return;
  if (carry == Carry::kYes) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // Added, not assigned: another worker may have put back its own increments meanwhile.
    updateStats_.Add(s);
  }
}

void Archiver::flushSaveStats() {
  if (!SaveStats) return;
  kolvar::Stats s;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    s = updateStats_;
    updateStats_ = {};
  }
  if (s == kolvar::Stats{}) return;
  // Waits longer than update does, since no later delivery would pick these increments up.
  if (!SaveStats->PutFor(s, kStatsFlushTimeout)) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    updateStats_.Add(s);
  }
}

// ---- first error

void Archiver::fail(const base::Error& err) {
  std::lock_guard<std::mutex> lock(errMu_);
  if (!firstErr_) firstErr_ = err;
  // Set after the error is stored; the release pairs with the acquire in failed().
  failed_.store(true, std::memory_order_release);
}

base::Error Archiver::firstError() {
  std::lock_guard<std::mutex> lock(errMu_);
  return firstErr_;
}

base::Result<Blob> Archiver::Save(backend::Type t, std::string_view data) {
  auto blob = ch_->Save(t, data);
  // Only a successful save is recorded, so the run's list names no blob that failed.
  if (blob.ok()) bl_->Insert(*blob);
  return blob;
}

}  // namespace kolvar
