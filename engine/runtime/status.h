// Status codes shared by every engine module.
// Every engine function returns a signed 32-bit status: zero or positive is
// success (some return a count), negative is one of these codes. Codes that
// only one module returns are declared in that module's header.
#pragma once

#include <cstdint>

constexpr int32_t VL_OK = 0;
constexpr int32_t VL_ERR_ARGUMENT = -1;       // bad or missing argument
constexpr int32_t VL_ERR_NOT_SUPPORTED = -2;  // not supported or facility absent
constexpr int32_t VL_ERR_FAILED = -3;         // generic failure or not now
constexpr int32_t VL_ERR_CHIP_UNKNOWN = -4;   // chip identity unknown
constexpr int32_t VL_ERR_NO_MEMORY = -5;
constexpr int32_t VL_ERR_RANGE = -8;      // index, type or size out of range
constexpr int32_t VL_ERR_NOT_FOUND = -9;  // name not found
constexpr int32_t VL_ERR_ACCESS = -10;    // access denied
constexpr int32_t VL_ERR_NULL_HANDLE = -11;
constexpr int32_t VL_ERR_TIMEOUT = -15;
constexpr int32_t VL_ERR_BAD_NUMBER = -18;  // bad number text
constexpr int32_t VL_ERR_LEAVE_MODE = -19;  // leave this mode for another
constexpr int32_t VL_ERR_PROP_BELOW_LEAF_SET = -20;
constexpr int32_t VL_ERR_PROP_NO_SETTER = -21;
constexpr int32_t VL_ERR_CANCELLED = -22;
constexpr int32_t VL_ERR_PROP_BELOW_LEAF_GET = -24;
constexpr int32_t VL_ERR_PROP_NO_GETTER = -25;
constexpr int32_t VL_ERR_FILE_NOT_FOUND = -31;
constexpr int32_t VL_ERR_FULL = -34;             // table or queue full
constexpr int32_t VL_ERR_BELOW_WEEK_ZERO = -35;  // also a bad pin name or RF stream
constexpr int32_t VL_ERR_EXISTS = -36;
constexpr int32_t VL_ERR_ANY_NEGATIVE = -39;  // state tables: matches any negative result
constexpr int32_t VL_ERR_RING_FULL = -48;     // byte ring or log buffer full
constexpr int32_t VL_ERR_PEER_CLOSED = -50;
constexpr int32_t VL_ERR_HW_TIME_LOST = -61;
constexpr int32_t VL_ERR_WATCHDOG_EXIT = -99;
constexpr int32_t VL_ERR_WORKPAD_EXHAUSTED = -108;
constexpr int32_t VL_ERR_DRIVER_HANDLE = -4097;
constexpr int32_t VL_ERR_CAPTURE_WAIT = -4104;
constexpr int32_t VL_ERR_HW_TIME_INVALID = -4107;
constexpr int32_t VL_ERR_DRIVER_OPEN = -4109;
constexpr int32_t VL_ERR_SAMPLE_OVERRUN = -4110;
constexpr int32_t VL_ERR_RF_NO_ACK = -4111;
