// HeaderList: name and value pairs in the order given, as HTTP headers and
// query parameters are sent, signed and received. Shared by the HTTP client
// (http.h) and the request signer (sigv4.h), neither of which needs the
// other.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace backend {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace backend
