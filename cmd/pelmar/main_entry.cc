// The pelmar executable: all logic lives in the pelmar_cli library.
#include "cmd/pelmar/main.h"

int main(int argc, char** argv) { return pelmar::Main(argc, argv); }
