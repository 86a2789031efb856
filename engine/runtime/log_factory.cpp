#include "engine/runtime/log.h"

// Factory tables of the logger's reporters, in creation order. Rows are
// {name, VlLookupFromPointer(create function)}; the reporters' module adds
// "FILE", "TRACE", "STDOUT", "SERIAL", "TCP" and the compact "NMEA" here.
const VlLookupRow gLogFactoryObj[] = {
    {.name = nullptr, .value = 0},
};

const VlLookupRow gXLogFactoryObj[] = {
    {.name = nullptr, .value = 0},
};
