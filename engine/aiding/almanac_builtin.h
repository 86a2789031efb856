// The built-in almanac: 33 records in slot order (slot 0 repeats PRN 1), the
// almanac the engine falls back on when it has no almanac file, and the
// records that fill the empty slots of a loaded own-binary file. Read-only
// data; never changed at run time.
#pragma once

#include "engine/aiding/almanac.h"

// GPS week 1817, toa 144 (589824 s), but PRN 3 (health 255) and PRN 8
// (health 25) at week 1818, toa 15.
extern const AlmanacData VlAlmDefined[VL_AIDING_SLOT_COUNT];
