// The collection image: count of usable records, four zero bytes, 33 records
// of 61 bytes by PRN (slot 0 empty), the disable byte; every field
// little-endian, in broadcast units (IS-GPS-200 scale factors).
#include "platform/supl/supl_scenario.h"

#include <cmath>
#include <cstring>
#include <string>

#include "sim/ephemeris.h"
#include "sim/scenario.h"

namespace {

constexpr uint32_t kRecord = 61;

// Appends fields through p, which moves on with each byte. It knows no end: the caller must
// provide room for all it writes.
struct Writer {
    uint8_t* p;
    // Writes the low bytes first and drops the rest. A negative number from S keeps its
    // two's-complement form at this width: -1 in two bytes is FF FF.
    void U(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
    }
    // value / scale rounded, as a two's-complement field of the given bytes.
    void S(double value, double scale, int bytes) { U(static_cast<uint64_t>(std::llround(value / scale)), bytes); }
};

// Broadcast angles are counted in semicircles, so pi radians become 1.
double Sc(double radians)
{
    return radians / sim::kGpsPi;
}

// The order and widths of these calls are the record layout; they add up to the 61 bytes of
// kRecord, and a changed width shifts every later field.
void Pack(const sim::SimEphemeris& e, uint8_t* out)
{
    Writer w{out};
    w.U(static_cast<uint64_t>(e.prn), 1);
    w.U(static_cast<uint64_t>(e.health), 1);
    w.U(static_cast<uint64_t>(e.iode), 1);
    // Counted in units of 16 s: 7200 is stored as 450.
    w.S(e.toe, 16, 2);
    w.U(static_cast<uint64_t>(e.week), 2);
    // Counted in steps of 1/32: 10.5 is stored as 336.
    w.S(e.crc, std::ldexp(1, -5), 2);
    w.S(e.crs, std::ldexp(1, -5), 2);
    w.S(e.cic, std::ldexp(1, -29), 2);
    w.S(e.cis, std::ldexp(1, -29), 2);
    w.S(e.cuc, std::ldexp(1, -29), 2);
    w.S(e.cus, std::ldexp(1, -29), 2);
    w.S(e.e, std::ldexp(1, -33), 4);
    w.S(Sc(e.m0), std::ldexp(1, -31), 4);
    w.S(e.sqrtA, std::ldexp(1, -19), 4);
    w.S(Sc(e.deltaN), std::ldexp(1, -43), 2);
    w.S(Sc(e.omega0), std::ldexp(1, -31), 4);
    w.S(Sc(e.omegaDot), std::ldexp(1, -43), 4);
    w.S(Sc(e.i0), std::ldexp(1, -31), 4);
    w.S(Sc(e.idot), std::ldexp(1, -43), 2);
    w.S(Sc(e.omega), std::ldexp(1, -31), 4);
    w.S(e.tgd, std::ldexp(1, -31), 1);
    w.S(e.toc, 16, 2);
    w.S(e.af0, std::ldexp(1, -31), 4);
    w.S(e.af1, std::ldexp(1, -43), 2);
    w.S(e.af2, std::ldexp(1, -55), 1);
}

}  // namespace

bool SuplStandinScenarioFromSky(const char* scenarioPath, uint32_t delivery, double errorNorthM,
                                SuplStandinScenario* pOut)
{
    if (scenarioPath == nullptr || pOut == nullptr) return false;
    sim::SimScenario sc;
    std::string error;
    if (!sim::SimScenarioLoad(scenarioPath, sc, error)) return false;
    if (sc.startIsNow) sc.startWhole = sim::SimGpsNow();
    sim::SimWorld world;
    if (!sim::SimWorldMake(sc, world, error)) return false;
    // Built in a local and copied out at the end, so an early return leaves *pOut untouched. The
    // zero start also leaves the delay and both failure switches off.
    SuplStandinScenario s{};
    // Week 2300 is sent as 2300 % 1024 = 252.
    s.week = static_cast<uint16_t>(sc.startWhole / sim::kSecondsPerWeek % 1024);
    s.seconds = static_cast<uint32_t>(sc.startWhole % sim::kSecondsPerWeek);
    sim::SimEcefToGeodetic(sc.rxEcef, &s.latitude, &s.longitude, &s.altitude);
    s.errorNorthM = errorNorthM;
    s.delivery = delivery;
    uint8_t usable = 0;
    for (const sim::SimEphemeris& e : world.satellites) {
        // Other numbers have no slot, and packing them would write over neighbouring data.
        if (e.prn < 1 || e.prn > 32) continue;
        // The 5 skips the count and the four zero bytes. PRN 1 starts at 66, and PRN 32 ends just
        // before byte 2018, the disable byte.
        Pack(e, s.ephemeris + 5 + kRecord * static_cast<uint32_t>(e.prn));
        // Satellites with non-zero health are packed too, but left out of the count.
        if (e.health == 0) ++usable;
    }
    s.ephemeris[0] = usable;
    *pOut = s;
    return true;
}
