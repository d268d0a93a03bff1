#include "cmd/pelmar/commands.h"

namespace pelmar {

base::Error commandBackup(backend::Server&, const kolvar::Key&, const std::vector<std::string>&) {
  return base::Error::New("not implemented yet");
}

}  // namespace pelmar
