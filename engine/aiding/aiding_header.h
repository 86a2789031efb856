// The 16-byte aiding file header (`VlAgpsHeader` and its four codec
// functions) and the type tags of the aiding files. The codec lives in the
// common runtime, because the runtime's binary data file opens and creates
// files through it and a lower subsystem never reaches up into this one.
#pragma once

#include "engine/runtime/agps_header.h"

// Type tags (four characters, no terminator inside the header).
constexpr const char* VL_AGPS_TAG_ALMANAC = "ALMN";
constexpr const char* VL_AGPS_TAG_EPHEMERIS = "EPHE";
constexpr const char* VL_AGPS_TAG_IONOSPHERE = "IONO";
constexpr const char* VL_AGPS_TAG_TLM = "TLM_";
constexpr const char* VL_AGPS_TAG_BITS = "BITS";
constexpr const char* VL_AGPS_TAG_POSITION = "GPOS";
constexpr const char* VL_AGPS_TAG_HEIGHT_DB = "HGDB";
