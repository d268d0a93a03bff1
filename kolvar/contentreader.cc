#include "kolvar/contentreader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"

namespace kolvar {
namespace {

// Sizes that add up beyond what an offset can hold: only a hostile blob
// list records such sizes, and loading the chunks would refuse them.
const base::Error errTooLarge = base::Error::New("content too large");

}  // namespace

ContentReader::ContentReader(ContentHandler& ch, std::span<const backend::ID> content, const Options& opts,
                             std::shared_ptr<const void> keep)
    : ch_(ch), content_(content), opts_(opts), keep_(std::move(keep)) {}

ContentReader::~ContentReader() = default;

base::Result<ContentReader::Loaded> ContentReader::load(size_t i) {
  const backend::ID& id = content_[i];
  if (opts_.cache) {
    if (Loaded hit = opts_.cache->Get(id)) return hit;
  }
  ASSIGN_OR_RETURN(std::string data, ch_.Load(backend::kData, id));
  auto loaded = std::make_shared<const std::string>(std::move(data));
  if (opts_.cache) opts_.cache->Put(id, loaded, loaded->size());
  return Loaded(std::move(loaded));
}

base::Result<ContentReader::Loaded> ContentReader::fetch(size_t i, bool forward) {
  if (cur_ && cur_index_ == i) return cur_;
  // The chunk in use before is let go first: with the loads ahead it would
  // be one chunk more in memory than the window.
  cur_.reset();
  const bool ahead = forward && opts_.loaders && opts_.ahead > 0;
  if (!pipe_ || i < ahead_first_ || i >= ahead_end_) {
    // Elsewhere: what was loaded ahead is of no use. A chunk with nothing
    // to load after it is loaded here.
    pipe_.reset();
    ahead_first_ = ahead_end_ = i;
    if (!ahead || i + 1 == content_.size()) {
      ahead_first_ = ahead_end_ = i + 1;
      return keep(i, load(i));
    }
    pipe_ = std::make_unique<base::OrderedPipeline<Loaded>>(*opts_.loaders, opts_.ahead);
  }
  // Loads go ahead up to the window, this chunk's among them, before it is
  // waited for (or loaded here, when no loader has started it).
  while (ahead && !pipe_->Full() && ahead_end_ < content_.size()) {
    pipe_->Submit([this, k = ahead_end_] { return load(k); });
    ahead_end_++;
  }
  // What lies before it was skipped over.
  while (ahead_first_ < i) {
    (void)pipe_->Next();
    ahead_first_++;
  }
  ahead_first_++;
  return keep(i, pipe_->Next());
}

base::Result<ContentReader::Loaded> ContentReader::keep(size_t i, base::Result<Loaded> got) {
  if (!got.ok()) return got.error();
  cur_index_ = i;
  cur_ = *got;
  return got;
}

base::Result<std::optional<ContentReader::Chunk>> ContentReader::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  if (next_ == content_.size()) return std::optional<Chunk>();
  ASSIGN_OR_RETURN(Loaded data, fetch(next_, /*forward=*/true));
  Chunk c{next_, next_offset_, std::move(data)};
  next_++;
  next_offset_ += c.data->size();
  return std::optional<Chunk>(std::move(c));
}

void ContentReader::layout() {
  if (laid_out_) return;
  laid_out_ = true;
  offsets_.reserve(content_.size() + 1);
  offsets_.push_back(0);
  for (const backend::ID& id : content_) {
    base::Result<Blob> blob = ch_.bl().Find(Blob{.ID = id});
    if (!blob.ok() || blob->Size > std::numeric_limits<uint64_t>::max() - offsets_.back()) break;
    offsets_.push_back(offsets_.back() + blob->Size);
  }
}

base::Result<uint64_t> ContentReader::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  layout();
  const size_t known = offsets_.size() - 1;
  if (known == content_.size()) return offsets_.back();
  // The load names a missing record as any read of the chunk would.
  if (base::Result<Loaded> missing = load(known); !missing.ok()) return missing.error();
  return errTooLarge;
}

base::Result<size_t> ContentReader::ReadAt(uint64_t offset, char* buf, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  layout();
  const size_t known = offsets_.size() - 1;
  // The chunk holding `offset`: the last one starting at or before it.
  size_t i =
      static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), offset) - offsets_.begin());
  i = i == 0 ? 0 : i - 1;
  bool forward = offset == read_end_;
  size_t done = 0;
  while (done < n) {
    if (i >= known) {
      // Past the chunks the list knows: the end of the content, or the
      // first chunk without a record, whose load gives the error.
      if (known == content_.size()) break;
      if (done > 0) break;
      if (base::Result<Loaded> missing = fetch(known, false); !missing.ok()) return missing.error();
      return errTooLarge;
    }
    base::Result<Loaded> got = fetch(i, forward);
    if (!got.ok()) {
      // The bytes before the failure are read; the next read reports it.
      if (done > 0) break;
      return got.error();
    }
    const Loaded& data = *got;
    // Load checked the chunk against its recorded size, so it ends where
    // the next one starts.
    const uint64_t at = offset + done - offsets_[i];
    const size_t take =
        at < data->size() ? static_cast<size_t>(std::min<uint64_t>(n - done, data->size() - at)) : 0;
    std::memcpy(buf + done, data->data() + at, take);
    done += take;
    i++;
    forward = true;
  }
  read_end_ = offset + done;
  return done;
}

}  // namespace kolvar
