// The daemon's program entry: everything it does lives in the engine core
// (VlDaemonMain); the program takes no arguments and reads no environment.
#include <cstdlib>

#include "engine/core/daemon.h"

int main()
{
    std::exit(VlDaemonMain());
}
