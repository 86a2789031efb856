// The HARDWARE branch of the property tree: the overrun-interrupt switch, the
// TCXO frequency, hop bookkeeping, the RF frequency lock and the four TCXO
// divider sets. Setters only store (no chip programming); the hardware object
// is the accessors' context. Uses the property engine's row type only.
#pragma once

#include "engine/runtime/property.h"

// Rows under HARDWARE (context: the VlHardware object); ends with a null row.
extern const VlPropertyEntry gVlHardwareProperties[];
