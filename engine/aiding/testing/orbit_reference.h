// Test helper: the GPS user algorithms written out from the GPS interface
// document IS-GPS-200D (table 20-IV ephemeris, 20.3.3.3.3.1 clock and
// 20.3.3.3.3.2 group delay, 20.3.3.5.2.1 almanac), independent of the
// engine's orbit code, and the quantisation of RINEX values into the
// engine's packed records. Header-only, test code only.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/orbit.h"
#include "engine/aiding/testing/rinex_nav.h"

namespace orbit_ref {

// Values as printed in IS-GPS-200D.
constexpr double kMu = 3.986005e14;          // m^3/s^2
constexpr double kOmegaE = 7.2921151467e-5;  // rad/s
constexpr double kF = -4.442807633e-10;      // s/m^1/2
constexpr double kC = 299792458.0;           // m/s

// Broadcast parameters in SI units (rad, s, m).
struct Ephemeris {
    double toe, toc, sqrtA, e, m0, deltaN, omega0, omegaDot, i0, idot, omega;
    double crc, crs, cic, cis, cuc, cus, tgd, af0, af1, af2;
};

struct Result {
    double pos[3];  // ECEF m, at the time of transmission given
    double ek;      // eccentric anomaly
    double clock;   // (delta t_sv)_L1, s
};

inline double SolveKepler(double m, double e)
{
    double ek = m;
    for (int i = 0; i < 60; ++i) {
        const double next = m + e * std::sin(ek);  // fixed point: always converges for e < 1
        if (next == ek) break;
        ek = next;
    }
    return ek;
}

// Position at GPS time t (s of the ephemeris' week frame, already folded by
// the caller as 20.3.3.4.3 asks), clock correction at tsv.
inline Result Compute(const Ephemeris& p, double t)
{
    Result out = {};
    const double a = p.sqrtA * p.sqrtA;
    const double n0 = std::sqrt(kMu / (a * a * a));
    double tk = t - p.toe;
    if (tk > 302400.0) tk -= 604800.0;
    if (tk < -302400.0) tk += 604800.0;
    const double n = n0 + p.deltaN;
    const double mk = p.m0 + n * tk;
    const double ek = SolveKepler(mk, p.e);
    const double sinNu = std::sqrt(1.0 - p.e * p.e) * std::sin(ek) / (1.0 - p.e * std::cos(ek));
    const double cosNu = (std::cos(ek) - p.e) / (1.0 - p.e * std::cos(ek));
    const double nu = std::atan2(sinNu, cosNu);
    const double phi = nu + p.omega;
    const double du = p.cus * std::sin(2 * phi) + p.cuc * std::cos(2 * phi);
    const double dr = p.crs * std::sin(2 * phi) + p.crc * std::cos(2 * phi);
    const double di = p.cis * std::sin(2 * phi) + p.cic * std::cos(2 * phi);
    const double uk = phi + du;
    const double rk = a * (1.0 - p.e * std::cos(ek)) + dr;
    const double ik = p.i0 + di + p.idot * tk;
    const double xp = rk * std::cos(uk);
    const double yp = rk * std::sin(uk);
    const double om = p.omega0 + (p.omegaDot - kOmegaE) * tk - kOmegaE * p.toe;
    out.pos[0] = xp * std::cos(om) - yp * std::cos(ik) * std::sin(om);
    out.pos[1] = xp * std::sin(om) + yp * std::cos(ik) * std::cos(om);
    out.pos[2] = yp * std::sin(ik);
    out.ek = ek;
    double dt = t - p.toc;
    if (dt > 302400.0) dt -= 604800.0;
    if (dt < -302400.0) dt += 604800.0;
    const double dtr = kF * p.e * p.sqrtA * std::sin(ek);
    out.clock = p.af0 + p.af1 * dt + p.af2 * dt * dt + dtr - p.tgd;
    return out;
}

// Almanac: table 20-IV with delta n, the harmonic terms and IDOT zero,
// i0 = 0.3 sc + delta i, toe = toa, tk counted across weeks.
struct Almanac {
    int32_t week;
    double toa, sqrtA, e, m0, omega0, omegaDot, i0, omega;
};

inline void ComputeAlmanac(const Almanac& p, int32_t week, double seconds, double pos[3])
{
    const double a = p.sqrtA * p.sqrtA;
    const double n = std::sqrt(kMu / (a * a * a));
    const double tk = (week - p.week) * 604800.0 + seconds - p.toa;
    const double ek = SolveKepler(p.m0 + n * tk, p.e);
    const double nu = std::atan2(std::sqrt(1.0 - p.e * p.e) * std::sin(ek), std::cos(ek) - p.e);
    const double uk = nu + p.omega;
    const double rk = a * (1.0 - p.e * std::cos(ek));
    const double om = p.omega0 + (p.omegaDot - kOmegaE) * tk - kOmegaE * p.toa;
    const double xp = rk * std::cos(uk);
    const double yp = rk * std::sin(uk);
    pos[0] = xp * std::cos(om) - yp * std::cos(p.i0) * std::sin(om);
    pos[1] = xp * std::sin(om) + yp * std::cos(p.i0) * std::cos(om);
    pos[2] = yp * std::sin(p.i0);
}

// ---- quantisation into the packed records

inline int64_t Units(double value, double scale)
{
    return std::llround(value / scale);
}

constexpr double kSc = 3.141592653589793;  // RINEX radians back to semicircles

inline EphemerisData ToPacked(const VlRinexNavRecord& r)
{
    EphemerisData d;
    std::memset(&d, 0, sizeof d);
    d.prn = static_cast<uint8_t>(r.prn);
    d.health = static_cast<uint8_t>(std::llround(r.health));
    d.iode = static_cast<uint8_t>(std::llround(r.iode));
    d.toe = static_cast<uint16_t>(Units(r.toe, 16.0));
    d.week = static_cast<uint16_t>(std::llround(r.week));
    d.crc = static_cast<int16_t>(Units(r.crc, std::ldexp(1.0, -5)));
    d.crs = static_cast<int16_t>(Units(r.crs, std::ldexp(1.0, -5)));
    d.cic = static_cast<int16_t>(Units(r.cic, std::ldexp(1.0, -29)));
    d.cis = static_cast<int16_t>(Units(r.cis, std::ldexp(1.0, -29)));
    d.cuc = static_cast<int16_t>(Units(r.cuc, std::ldexp(1.0, -29)));
    d.cus = static_cast<int16_t>(Units(r.cus, std::ldexp(1.0, -29)));
    d.e = static_cast<uint32_t>(Units(r.e, std::ldexp(1.0, -33)));
    d.m0 = static_cast<int32_t>(Units(r.m0 / kSc, std::ldexp(1.0, -31)));
    d.sqrtA = static_cast<uint32_t>(Units(r.sqrtA, std::ldexp(1.0, -19)));
    d.deltaN = static_cast<int16_t>(Units(r.deltaN / kSc, std::ldexp(1.0, -43)));
    d.omega0 = static_cast<int32_t>(Units(r.omega0 / kSc, std::ldexp(1.0, -31)));
    d.omegaDot = static_cast<int32_t>(Units(r.omegaDot / kSc, std::ldexp(1.0, -43)));
    d.i0 = static_cast<uint32_t>(Units(r.i0 / kSc, std::ldexp(1.0, -31)));
    d.idot = static_cast<int16_t>(Units(r.idot / kSc, std::ldexp(1.0, -43)));
    d.omega = static_cast<int32_t>(Units(r.omega / kSc, std::ldexp(1.0, -31)));
    d.tgd = static_cast<int8_t>(Units(r.tgd, std::ldexp(1.0, -31)));
    d.toc = static_cast<uint16_t>(Units(r.TocSecondsOfWeek(), 16.0));
    d.af0 = static_cast<int32_t>(Units(r.af0, std::ldexp(1.0, -31)));
    d.af1 = static_cast<int16_t>(Units(r.af1, std::ldexp(1.0, -43)));
    d.af2 = static_cast<int8_t>(Units(r.af2, std::ldexp(1.0, -55)));
    return d;
}

// The broadcast values the packed record stands for (exact IS scale factors,
// the document's pi).
inline Ephemeris FromPacked(const EphemerisData& d)
{
    const auto sc = [](double units, int exp) { return units * std::ldexp(1.0, exp) * kOrbitGpsPi; };
    Ephemeris p = {};
    p.toe = d.toe * 16.0;
    p.toc = d.toc * 16.0;
    p.sqrtA = d.sqrtA * std::ldexp(1.0, -19);
    p.e = d.e * std::ldexp(1.0, -33);
    p.m0 = sc(d.m0, -31);
    p.deltaN = sc(d.deltaN, -43);
    p.omega0 = sc(d.omega0, -31);
    p.omegaDot = sc(d.omegaDot, -43);
    p.i0 = sc(d.i0, -31);
    p.idot = sc(d.idot, -43);
    p.omega = sc(d.omega, -31);
    p.crc = d.crc * std::ldexp(1.0, -5);
    p.crs = d.crs * std::ldexp(1.0, -5);
    p.cic = d.cic * std::ldexp(1.0, -29);
    p.cis = d.cis * std::ldexp(1.0, -29);
    p.cuc = d.cuc * std::ldexp(1.0, -29);
    p.cus = d.cus * std::ldexp(1.0, -29);
    p.tgd = d.tgd * std::ldexp(1.0, -31);
    p.af0 = d.af0 * std::ldexp(1.0, -31);
    p.af1 = d.af1 * std::ldexp(1.0, -43);
    p.af2 = d.af2 * std::ldexp(1.0, -55);
    return p;
}

// An almanac record for the broadcast orbit, referenced to toaUnits x 4096 s
// of the ephemeris' week (mean anomaly and node moved there).
inline AlmanacData ToAlmanac(const VlRinexNavRecord& r, uint8_t toaUnits)
{
    const double toa = toaUnits * 4096.0;
    const double a = r.sqrtA * r.sqrtA;
    const double n = std::sqrt(kMu / (a * a * a)) + r.deltaN;
    const double dt = toa - r.toe;
    AlmanacData d;
    std::memset(&d, 0, sizeof d);
    d.prn = static_cast<uint8_t>(r.prn);
    d.health = 0;
    d.week = static_cast<uint16_t>(std::llround(r.week));
    d.toa = toaUnits;
    d.e = static_cast<uint16_t>(Units(r.e, std::ldexp(1.0, -21)));
    d.deltaI = static_cast<int32_t>(Units((r.i0 + r.idot * dt) / kSc - 0.3, std::ldexp(1.0, -19)));
    double m0 = std::remainder(r.m0 + n * dt, 2.0 * kSc);
    d.m0 = static_cast<int32_t>(Units(m0 / kSc, std::ldexp(1.0, -23)));
    d.sqrtA = static_cast<uint32_t>(Units(r.sqrtA, std::ldexp(1.0, -11)));
    double om0 = std::remainder(r.omega0 + r.omegaDot * dt, 2.0 * kSc);
    d.omega0 = static_cast<int32_t>(Units(om0 / kSc, std::ldexp(1.0, -23)));
    d.omegaDot = static_cast<int32_t>(Units(r.omegaDot / kSc, std::ldexp(1.0, -38)));
    d.omega = static_cast<int32_t>(Units(r.omega / kSc, std::ldexp(1.0, -23)));
    d.af0 = static_cast<int32_t>(Units(r.af0, std::ldexp(1.0, -20)));
    d.af1 = static_cast<int16_t>(Units(r.af1, std::ldexp(1.0, -38)));
    return d;
}

inline Almanac FromAlmanac(const AlmanacData& d)
{
    Almanac p = {};
    p.week = d.week;
    p.toa = d.toa * 4096.0;
    p.sqrtA = d.sqrtA * std::ldexp(1.0, -11);
    p.e = d.e * std::ldexp(1.0, -21);
    p.m0 = d.m0 * std::ldexp(1.0, -23) * kOrbitGpsPi;
    p.omega0 = d.omega0 * std::ldexp(1.0, -23) * kOrbitGpsPi;
    p.omegaDot = d.omegaDot * std::ldexp(1.0, -38) * kOrbitGpsPi;
    p.i0 = (0.3 + d.deltaI * std::ldexp(1.0, -19)) * kOrbitGpsPi;
    p.omega = d.omega * std::ldexp(1.0, -23) * kOrbitGpsPi;
    return p;
}

}  // namespace orbit_ref
