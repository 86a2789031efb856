// OS layer: the one table that maps operating-system error numbers (errno) to
// engine status codes. Pure lookup; every OS-layer module maps its failures
// through it, nothing else in the engine reads errno.
#pragma once

#include <cstdint>

// Engine code of an OS error number: 0 for 0, ENOENT -31, ENOMEM -5,
// EACCES/ELIBACC/ELIBBAD -10, EEXIST -36, EINVAL -1, ETIMEDOUT -15, else -3.
int32_t ConvertError(int32_t osError);

// The calling thread's current errno, mapped; the raw number goes to *pRaw
// (null: no output).
int32_t VlOsErrorGetLast(int32_t* pRaw);
