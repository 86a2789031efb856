// The satellite prediction list with which the operating modes aim their
// captures: up to 16 counted entries in ascending PRN order (further
// qualifying satellites are written behind them, uncounted). A plain record
// with a fixed layout; filled by the navigation's aiding predictions and the
// modes, read by the acquisition engines. Never allocates.
#pragma once

#include <cstdint>

constexpr uint32_t AGPS_AIDING_ENTRIES = 33;
constexpr uint16_t AGPS_AIDING_MAX_COUNT = 16;

// Source codes (as the satellite prediction reports them).
constexpr uint16_t AGPS_AIDING_SOURCE_EPHEMERIS = 1;
constexpr uint16_t AGPS_AIDING_SOURCE_ALMANAC = 8;
constexpr uint16_t AGPS_AIDING_SOURCE_SA_EPHEMERIS = 16;

// Angle words: elevation in 65535ths of 90 degrees, azimuth of 360 degrees.
constexpr double AGPS_AIDING_ELEVATION_PER_RAD = 41720.876782109444;
constexpr double AGPS_AIDING_AZIMUTH_PER_RAD = 10430.219195527361;

struct AgpsAidingEntry {
    uint8_t prn;  // 1..32
    uint8_t reserved;
    uint16_t source;
    float doppler;      // Hz at L1, receiver clock drift included
    float pseudoRange;  // m, receiver clock bias and atmospheric delay included
    uint16_t elevation;
    uint16_t azimuth;
};
static_assert(sizeof(AgpsAidingEntry) == 16, "entry layout as published");

struct AgpsAiding {
    uint16_t count;  // 0..16
    uint8_t reserved[2];
    AgpsAidingEntry entries[AGPS_AIDING_ENTRIES];
};
static_assert(sizeof(AgpsAiding) == 4 + 16 * 33, "list layout as published");
