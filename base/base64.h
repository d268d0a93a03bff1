// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view bytes);

// Refuses characters outside the alphabet, bad padding and lengths that are
// not a multiple of four.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
