// The diagnostic hook of release builds: silent.
#include "cmd/pelmar/cli.h"

namespace pelmar {

void debug(const char*, ...) {}

}  // namespace pelmar
