#include "cmd/pelmar/main.h"

namespace pelmar {

int Main(int, char**) { return 0; }

}  // namespace pelmar
