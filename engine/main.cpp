// The daemon's program entry: the operating modes give the engine core their
// jobs and machine, then everything lives in the core (VlDaemonMain); the
// program takes no arguments and reads no environment.
#include <cstdlib>

#include "engine/core/daemon.h"
#include "engine/modes/selection/mode_seams.h"

int main()
{
    VlModesInstall();
    std::exit(VlDaemonMain());
}
