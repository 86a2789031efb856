// The epoch's measurement rows: per row the satellite clock and time terms,
// the elevation proxy, the corrected code-phase range, range rate and SNR,
// the PRN list and the exclusion marks, with the satellite count and the
// range-row count. Cleared at the start of every epoch and filled by the
// preparation; read by the first fixes and the filters. Never allocates.
#pragma once

#include <cstdint>

constexpr uint32_t TRACK_UTIL_MAX_ROWS = 60;
constexpr int16_t TRACK_UTIL_EXCLUDED = -1;

struct TrackUtilEntry {
    uint8_t kind;  // the measurement's engine kind (1 coherent strip / weak-signal search)
    uint8_t prn;
    int16_t word;
    float range;      // m, code-phase range (0..one millisecond of light) less iono and tropo
    float rangeRate;  // m/s, from the Doppler
    float snr;        // dB-Hz
};

struct TrackUtilData {
    double satClockTerm[TRACK_UTIL_MAX_ROWS];  // s, the satellite clock correction of the row
    double timeTerm[TRACK_UTIL_MAX_ROWS];      // s, the satellite's signal travel term
    double elevation[TRACK_UTIL_MAX_ROWS];     // sine of the elevation x 180/pi
    TrackUtilEntry entries[TRACK_UTIL_MAX_ROWS];
    int16_t prnList[TRACK_UTIL_MAX_ROWS];
    int16_t excluded[TRACK_UTIL_MAX_ROWS];  // -1 = left out while the rows were formed
    int16_t count;                          // satellite count
    int16_t usedCount;                      // range-row count
};
