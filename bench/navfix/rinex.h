// RINEX 2 readers of the navfix bench tool: observation files (pseudo-range,
// Doppler and SNR of GPS satellites per epoch) and GPS navigation files
// (broadcast ephemerides packed into the engine's record, and the
// ionosphere coefficients). Reads from any stream, checks every field it
// uses, and reports the line of the first error. Tool code: not part of
// the engine.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "engine/aiding/ephemeris.h"
#include "engine/aiding/ionosphere.h"
#include "engine/runtime/gps_time.h"

constexpr int32_t kNavfixMaxSats = 64;

struct NavfixObsHeader {
    double approxEcef[3] = {};  // m
    bool hasApprox = false;
    int32_t typeCount = 0;
    int32_t c1 = -1, p1 = -1, d1 = -1, s1 = -1;  // column of each type, -1 = absent
    int32_t line = 0;                            // lines read so far
};

struct NavfixObsEpoch {
    AgpsTime time = {};  // receiver clock time of the epoch
    int32_t count = 0;
    uint8_t prn[kNavfixMaxSats] = {};
    double pseudoRange[kNavfixMaxSats] = {};  // m, 0 = none
    double doppler[kNavfixMaxSats] = {};      // Hz
    double snr[kNavfixMaxSats] = {};          // dB-Hz, 0 = none
};

struct NavfixNavRecord {
    EphemerisData packed = {};
    double toeSeconds = 0.0;  // of the week
    uint16_t week = 0;
};

struct NavfixNavData {
    VlAgpsIonosphere iono = {};
    bool hasIono = false;
    std::vector<NavfixNavRecord> records;
};

// false with *pError ("line N: ...") when the stream is not a RINEX 2
// observation file or a field is unreadable.
bool NavfixReadObsHeader(std::istream& in, NavfixObsHeader* pHeader, std::string* pError);
// 1: an epoch of GPS observations; 0: end of the data; -1: error. Event
// records (flags 2 to 5) are skipped; non-GPS satellites are left out.
int32_t NavfixReadObsEpoch(std::istream& in, NavfixObsHeader* pHeader, NavfixObsEpoch* pEpoch, std::string* pError);
bool NavfixReadNav(std::istream& in, NavfixNavData* pData, std::string* pError);
// The healthy record of prn nearest to the time (within 4 hours); null when none.
const NavfixNavRecord* NavfixPickEphemeris(const NavfixNavData& data, uint8_t prn, const AgpsTime& time);
