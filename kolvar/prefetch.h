// OrderedLoader: loads a list of data blobs through a content handler ahead
// of their use, a few at a time on threads of its own, and hands them out
// strictly in list order. A restore uses it so that verifying and decrypting
// the next blobs overlaps with writing the current one.
//
// Errors come out in list order too: Next() for blob k returns blob k's own
// result, whatever happened to the blobs after it. Blobs loaded ahead but
// never taken are waited for and dropped when the loader is destroyed.
//
// Thread safety: one thread calls Next(); the content handler must accept
// concurrent Load calls (it does).
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "backend/id.h"
#include "base/error.h"
#include "kolvar/contenthandler.h"

namespace kolvar {

class OrderedLoader {
 public:
  // At most `ahead` blobs are loaded or held at a time (each up to a chunk,
  // 8 MiB), at least 1.
  OrderedLoader(ContentHandler& ch, const std::vector<backend::ID>& ids, size_t ahead)
      : ch_(ch), ids_(ids), ahead_(ahead == 0 ? 1 : ahead) {
    refill();
  }
  OrderedLoader(const OrderedLoader&) = delete;
  OrderedLoader& operator=(const OrderedLoader&) = delete;

  // The plaintext of the next blob in list order. REQUIRES: blobs are left.
  base::Result<std::string> Next() {
    base::Result<std::string> r = inflight_.front().get();
    inflight_.pop_front();
    refill();
    return r;
  }

 private:
  void refill() {
    while (inflight_.size() < ahead_ && next_ < ids_.size()) {
      const backend::ID id = ids_[next_++];
      inflight_.push_back(std::async(std::launch::async, [this, id] { return ch_.Load(backend::kData, id); }));
    }
  }

  ContentHandler& ch_;
  const std::vector<backend::ID>& ids_;
  const size_t ahead_;
  size_t next_ = 0;
  std::deque<std::future<base::Result<std::string>>> inflight_;
};

}  // namespace kolvar
