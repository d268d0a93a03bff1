// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view bytes);

// Refuses characters outside the alphabet (white space and line breaks
// included), bad padding and lengths that are not a multiple of four. Unused
// low bits of the last group are not checked. Errors read
// "illegal base64 data at input byte N" or name the wrong length.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
