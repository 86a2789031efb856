// Test helper: a simulated sky's ephemeris as the broadcast record the RINEX
// reader gives, so the engine's packed records come from one quantisation
// (orbit_ref::ToPacked). Header-only, test code only.
#pragma once

#include <cstdint>

#include "engine/aiding/testing/rinex_nav.h"
#include "sim/ephemeris.h"

inline VlRinexNavRecord SimEphemerisToRinex(const sim::SimEphemeris& e)
{
    VlRinexNavRecord r;
    r.prn = e.prn;
    // Only the day of the week matters to the clock epoch's second of week.
    const int64_t day = static_cast<int64_t>(e.toc) / 86400;
    const double rest = e.toc - static_cast<double>(day) * 86400.0;
    r.year = 1980;
    r.month = 1;
    r.day = static_cast<int32_t>(6 + day);
    r.hour = static_cast<int32_t>(rest / 3600.0);
    r.minute = static_cast<int32_t>((rest - r.hour * 3600.0) / 60.0);
    r.second = rest - r.hour * 3600.0 - r.minute * 60.0;
    r.af0 = e.af0;
    r.af1 = e.af1;
    r.af2 = e.af2;
    r.iode = e.iode;
    r.crs = e.crs;
    r.deltaN = e.deltaN;
    r.m0 = e.m0;
    r.cuc = e.cuc;
    r.e = e.e;
    r.cus = e.cus;
    r.sqrtA = e.sqrtA;
    r.toe = e.toe;
    r.cic = e.cic;
    r.omega0 = e.omega0;
    r.cis = e.cis;
    r.i0 = e.i0;
    r.crc = e.crc;
    r.omega = e.omega;
    r.omegaDot = e.omegaDot;
    r.idot = e.idot;
    r.codesL2 = e.codesOnL2;
    r.week = e.week;
    r.l2pFlag = e.l2pFlag;
    r.health = e.health;
    r.tgd = e.tgd;
    r.iodc = e.iodc;
    return r;
}
