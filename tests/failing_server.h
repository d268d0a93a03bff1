// A backend that forwards every call to another one (backend::ServerWrapper)
// with a switch to make Create fail, for tests of code that must cope with a
// repository it cannot write.
#pragma once

#include <atomic>
#include <string>

#include "backend/interface.h"
#include "backend/wrapper.h"
#include "base/error.h"

namespace testutil {

class FailingServer : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;

  // When non-zero, Create fails with this errno for objects of type
  // `fail_type` (any type when empty).
  std::atomic<int> create_errno{0};
  std::string fail_type;
  std::atomic<int> creates{0};  // Create calls so far

  base::Error Create(backend::Type t, std::string_view data, backend::ID* id) override {
    creates++;
    if (int e = create_errno.load(); e != 0 && (fail_type.empty() || fail_type == t)) {
      return base::PosixError("open", target().Location() + "/tmp/temp-1", e);
    }
    return ServerWrapper::Create(t, data, id);
  }
};

}  // namespace testutil
