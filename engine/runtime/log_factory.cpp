#include "engine/runtime/log.h"
#include "engine/runtime/log_compact.h"

// Factory table of the compact log's reporter. The logger's own reporters
// ("FILE", "TRACE", "STDOUT", "SERIAL", "TCP") are listed in log_reporters.cpp,
// beside their create functions.
const VlLookupRow gXLogFactoryObj[] = {
    {.name = "NMEA", .value = VlLookupFromPointer(&VlXLogToNmeaCreate)},
    {.name = nullptr, .value = 0},
};
