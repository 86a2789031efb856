#include "engine/runtime/log.h"

// Factory table of the compact log's reporter. The logger's own reporters
// ("FILE", "TRACE", "STDOUT", "SERIAL", "TCP") are listed in log_reporters.cpp,
// beside their create functions; the compact "NMEA" reporter is added here.
const VlLookupRow gXLogFactoryObj[] = {
    {.name = nullptr, .value = 0},
};
