// The engine's view of operating-system errors: the current error number of
// the calling thread as an engine status code (mapping in os/os_error.h).
#pragma once

#include <cstdint>

#include "engine/runtime/os/os_error.h"

// Engine code of the thread's current OS error; the raw number goes to *pRaw
// (null: no output).
int32_t VlErrorGetLast(int32_t* pRaw);
