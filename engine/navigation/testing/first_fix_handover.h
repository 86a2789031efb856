// Test helper: what the modes hand the first fix without aiding (the
// initial-position list of three sync frames per satellite, the
// measurement set, the sync references and measurement times), built from
// any sky's pseudo-ranges and Dopplers, and one run of the first fix on a
// pad of a given size that checks nothing is written past it. Header-only,
// test code only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/navigation/first_fix_autonomous.h"

namespace ffhand {

constexpr double kC = 299792458.0;

struct Handover {
    InitialPosList list;
    RawResults meas;
    float timeSyncRef[32];
    AgpsTime measTimes[32];
    AgpsTime time;
};

// The sky seen by the builder: pseudo-range (m) and Doppler (Hz) of a PRN at
// time t of the sky's own scale, and the receiver's stamp of that time.
struct SkyView {
    std::function<double(uint8_t prn, double t)> pseudoRange;
    std::function<double(uint8_t prn, double t)> doppler;
    std::function<AgpsTime(double t)> stamp;
};

// Three sync frames 0.1 s apart ending at tRef, for each PRN.
inline void Build(const std::vector<uint8_t>& prns, const SkyView& sky, double tRef, Handover* h)
{
    std::memset(h, 0, sizeof *h);
    h->time = sky.stamp(tRef);
    h->meas.time = h->time;
    h->meas.valid = 1;
    for (uint8_t prn : prns) {
        InitialPosListEntry& e = h->list.entries[h->list.count++];
        e.prn = prn;
        e.valid = 1;
        const double lastMs = sky.pseudoRange(prn, tRef) / kC * 1000.0;
        e.periods = static_cast<int16_t>(std::floor(lastMs / 20.0));
        float rem = 0.0f;
        for (int32_t k = 0; k < kInitialPosFrames; ++k) {
            const double t = tRef - 0.1 * (kInitialPosFrames - 1 - k);
            const double ms = sky.pseudoRange(prn, t) / kC * 1000.0 - 20.0 * e.periods;
            InitialPosFrame& f = e.frames[k];
            const AgpsTime at = sky.stamp(t);
            f.seconds = at.seconds;
            f.nanoseconds = at.nanoseconds;
            f.timeSync = static_cast<float>(ms);
            f.codePhase = static_cast<float>((ms - std::floor(ms)) * 1023.0);
            f.doppler = static_cast<float>(sky.doppler(prn, t));
            rem = f.timeSync;
        }
        SVDataCoarse& m = h->meas.measurements[h->meas.count++];
        m.prn = prn;
        m.codePhase = e.frames[kInitialPosFrames - 1].codePhase;
        m.doppler = e.frames[kInitialPosFrames - 1].doppler;
        m.snr = 45.0f;
        h->timeSyncRef[prn - 1] = rem + 0.3f;
        h->measTimes[prn - 1] = h->time;
    }
}

struct Outcome {
    int32_t rc;
    NavFixRecord fix;
    uint32_t failureBits;
    uint32_t failureMask;
    double pdop[2], hdop[2], vdop[2];
    uint32_t used;
    uint32_t above;
};

// One first fix on a pad of padBytes, all satellites allowed.
inline Outcome Run(Handover* h, VlPredictedSatInfo* pInfo, uint32_t padBytes, double elevationMask)
{
    Outcome o = {};
    std::vector<uint64_t> pad((padBytes + 7) / 8 + 1, 0xA5A5A5A5A5A5A5A5ull);
    o.rc = NavFirstFixAutonomous3Sat(pad.data(), padBytes, pInfo, h->timeSyncRef, h->measTimes, &h->meas, &h->time,
                                     &h->list, &o.fix, 0xFFFFFFFFu, &o.failureMask, &o.failureBits, o.pdop, o.hdop,
                                     o.vdop, 0.0f, elevationMask, &o.used, &o.above);
    // Nothing is written past the size given.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pad.data());
    for (size_t i = padBytes; i < pad.size() * 8; ++i) EXPECT_EQ(bytes[i], 0xA5) << "byte " << i;
    return o;
}

}  // namespace ffhand
