/*
 * Passes the request straight on to the OS layer's error lookup.
 */
#include "engine/runtime/error.h"

int32_t VlErrorGetLast(int32_t* pRaw)
{
    return VlOsErrorGetLast(pRaw);
}
