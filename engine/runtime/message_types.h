// Message types and classes of the engine's message bus, and the message and
// bundle records that pass between the engine and the communication manager.
// They sit low in the tree because the aiding data manager builds request
// bundles and the communication manager routes them: both use these
// definitions. Plain data over gps_time.h and lookup.h; no functions, no state.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/lookup.h"

// Message types (bits 0 to 14 of a message id).
constexpr uint16_t VL_MSG_EPHEMERIS = 1;
constexpr uint16_t VL_MSG_ALMANAC = 2;
constexpr uint16_t VL_MSG_TIME = 3;
constexpr uint16_t VL_MSG_POSITION = 4;
constexpr uint16_t VL_MSG_LT_EPHEMERIS = 5;
constexpr uint16_t VL_MSG_IONOSPHERE = 6;
constexpr uint16_t VL_MSG_IONO_MAP = 7;
constexpr uint16_t VL_MSG_PROPERTY = 8;
constexpr uint16_t VL_MSG_TLM = 9;
constexpr uint16_t VL_MSG_STATUS = 10;
constexpr uint16_t VL_MSG_RESULTS = 11;
constexpr uint16_t VL_MSG_LOG = 12;
constexpr uint16_t VL_MSG_NMEA = 13;
constexpr uint16_t VL_MSG_NOTIFICATION = 14;
constexpr uint16_t VL_MSG_BITS = 15;
constexpr uint16_t VL_MSG_SA_EPHEMERIS = 16;
constexpr uint16_t VL_MSG_CTRL = 17;
constexpr uint16_t VL_MSG_PROP_SET = 18;
constexpr uint16_t VL_MSG_PROP_GET = 19;
constexpr uint16_t VL_MSG_COMMAND = 20;
constexpr uint16_t VL_MSG_RAW_RESULT = 21;
constexpr uint16_t VL_MSG_NAV_RESULT = 22;
constexpr uint16_t VL_MSG_SAT_INFO_RESULT = 23;
constexpr uint16_t VL_MSG_INITIAL_EPHEMERIS = 24;
constexpr uint16_t VL_MSG_INITIAL_ALMANAC = 25;
constexpr uint16_t VL_MSG_INITIAL_IONOSPHERE = 26;
constexpr uint16_t VL_MSG_INITIAL_BITS = 27;
constexpr uint16_t VL_MSG_INITIAL_TLM = 28;
constexpr uint16_t VL_MSG_INITIAL_LT_EPHEMERIS = 29;
constexpr uint16_t VL_MSG_HCA = 30;  // hard-coded (built-in) almanac
constexpr uint16_t VL_MSG_XLOG = 31;
constexpr uint16_t VL_MSG_UTC_GPS_TIME_DIFF = 32;
constexpr uint16_t VL_MSG_GEO_COLLECTING_NAV_RESULT = 33;
constexpr uint16_t VL_MSG_GEO_COLLECTING_SAT_INFO_RESULT = 34;
constexpr uint16_t VL_MSG_GEO_FILTERING_NAV_RESULT = 35;
constexpr uint16_t VL_MSG_GEO_FILTERING_SAT_INFO_RESULT = 36;
constexpr uint16_t VL_MSG_TYPE_MAX = 36;

// Classes (bit 15 of a message id): a REQUEST id is the type plus 0x8000.
constexpr uint32_t VL_MSG_CLASS_DATA = 0;
constexpr uint32_t VL_MSG_CLASS_REQUEST = 1;
constexpr uint16_t VL_MSG_REQUEST_BIT = 0x8000;
constexpr uint16_t VL_MSG_TYPE_MASK = 0x7FFF;

constexpr uint16_t VlMsgRequestId(uint16_t type)
{
    return static_cast<uint16_t>(type | VL_MSG_REQUEST_BIT);
}
constexpr uint16_t VlMsgType(uint16_t id)
{
    return static_cast<uint16_t>(id & VL_MSG_TYPE_MASK);
}
constexpr uint32_t VlMsgClass(uint16_t id)
{
    return (id & VL_MSG_REQUEST_BIT) != 0 ? VL_MSG_CLASS_REQUEST : VL_MSG_CLASS_DATA;
}

// Class names.
inline constexpr VlLookupRow gMessageClass[] = {
    {.name = "REQUEST", .value = VL_MSG_CLASS_REQUEST},
    {.name = "DATA", .value = VL_MSG_CLASS_DATA},
    {.name = nullptr, .value = 0},
};

// Type names, in the row order the configuration readers and writers know.
inline constexpr VlLookupRow gMessageType[] = {
    {.name = "EPHEMERIS", .value = VL_MSG_EPHEMERIS},
    {.name = "ALMANAC", .value = VL_MSG_ALMANAC},
    {.name = "TIME", .value = VL_MSG_TIME},
    {.name = "POSITION", .value = VL_MSG_POSITION},
    {.name = "TLM", .value = VL_MSG_TLM},
    {.name = "LT-EPHEMERIS", .value = VL_MSG_LT_EPHEMERIS},
    {.name = "IONOSPHERE", .value = VL_MSG_IONOSPHERE},
    {.name = "IONO-MAP", .value = VL_MSG_IONO_MAP},
    {.name = "PROPERTY", .value = VL_MSG_PROPERTY},
    {.name = "STATUS", .value = VL_MSG_STATUS},
    {.name = "RESULTS", .value = VL_MSG_RESULTS},
    {.name = "LOG", .value = VL_MSG_LOG},
    {.name = "NMEA", .value = VL_MSG_NMEA},
    {.name = "NOTIFICATION", .value = VL_MSG_NOTIFICATION},
    {.name = "BITS", .value = VL_MSG_BITS},
    {.name = "SA-EPHEMERIS", .value = VL_MSG_SA_EPHEMERIS},
    {.name = "CTRL", .value = VL_MSG_CTRL},
    {.name = "PROP-GET", .value = VL_MSG_PROP_GET},
    {.name = "PROP-SET", .value = VL_MSG_PROP_SET},
    {.name = "COMMAND", .value = VL_MSG_COMMAND},
    {.name = "RAW-RESULT", .value = VL_MSG_RAW_RESULT},
    {.name = "NAV-RESULT", .value = VL_MSG_NAV_RESULT},
    {.name = "SAT-INFO-RESULT", .value = VL_MSG_SAT_INFO_RESULT},
    {.name = "INITIAL-EPHEMERIS", .value = VL_MSG_INITIAL_EPHEMERIS},
    {.name = "INITIAL-ALMANAC", .value = VL_MSG_INITIAL_ALMANAC},
    {.name = "INITIAL-IONOSPHERE", .value = VL_MSG_INITIAL_IONOSPHERE},
    {.name = "INITIAL-BITS", .value = VL_MSG_INITIAL_BITS},
    {.name = "INITIAL-TLM", .value = VL_MSG_INITIAL_TLM},
    {.name = "INITIAL-LT-EPHEMERIS", .value = VL_MSG_INITIAL_LT_EPHEMERIS},
    {.name = "HCA", .value = VL_MSG_HCA},
    {.name = "XLOG", .value = VL_MSG_XLOG},
    {.name = "UTC-GPS-TIME-DIFF", .value = VL_MSG_UTC_GPS_TIME_DIFF},
    {.name = "GEO-COLLECTING-NAV-RESULT", .value = VL_MSG_GEO_COLLECTING_NAV_RESULT},
    {.name = "GEO-COLLECTING-SAT-INFO-RESULT", .value = VL_MSG_GEO_COLLECTING_SAT_INFO_RESULT},
    {.name = "GEO-FILTERING-NAV-RESULT", .value = VL_MSG_GEO_FILTERING_NAV_RESULT},
    {.name = "GEO-FILTERING-SAT-INFO-RESULT", .value = VL_MSG_GEO_FILTERING_SAT_INFO_RESULT},
    {.name = nullptr, .value = 0},
};

// One message. The payload belongs to the sender and is only read during the
// call that carries it (aiding requests carry none: null).
struct VlCommMessage {
    uint16_t id;    // type | class bit
    AgpsTime time;  // the sender's time stamp
    const void* payload;
};

constexpr uint32_t VL_COMM_BUNDLE_MAX = 10;  // messages per bundle

// Messages sent together, on the sender's stack.
struct VlCommMessageBundle {
    uint8_t count;  // 0 to VL_COMM_BUNDLE_MAX
    VlCommMessage messages[VL_COMM_BUNDLE_MAX];
};
