// Entry of the command-line program.
#pragma once

namespace pelmar {

// Runs the program with the process's arguments and returns its exit status
// (some paths end the process directly through errx).
int Main(int argc, char** argv);

}  // namespace pelmar
