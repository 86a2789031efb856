#include "engine/navigation/first_fix_prep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr double kMsRange = 299792.458;  // m per millisecond of light travel

struct CodePhaseCase {
    float cph[3];
    float expected[3];
};

TEST(FirstFixPrep, CodePhasesUnwrapAcrossTheMillisecond)
{
    const CodePhaseCase cases[] = {
        {{1022.9f, 0.1f, 0.2f}, {1022.9f, 1023.1f, 1023.2f}},
        {{0.1f, 1022.9f, 1022.8f}, {0.1f, -0.1f, -0.2f}},
        {{400.0f, 401.0f, 402.0f}, {400.0f, 401.0f, 402.0f}},
    };
    for (const CodePhaseCase& c : cases) {
        InitialFixFrameRecord rec = {};
        for (int k = 0; k < 3; ++k) {
            rec.codePhaseExt[k] = c.cph[k];
            rec.timeSyncExt[k] = 5.0f;
        }
        UnwrapTsyncCPH(&rec, 3);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(rec.codePhaseExt[k], c.expected[k], 1e-3f);
        float mt, mc, sc, st;
        int16_t wrapped = 5;
        FindMeanStdInitialFixUtil(&rec, &mt, &mc, &sc, &st, 3, &wrapped);
        const double m = (c.expected[0] + c.expected[1] + c.expected[2]) / 3.0;
        double v = 0.0;
        for (float e : c.expected) v += (e - m) * (e - m);
        EXPECT_NEAR(sc, std::sqrt(v / 2.0), 1e-3);
        EXPECT_NEAR(mc, m, 1e-3);
        EXPECT_EQ(wrapped, 0);
    }
}

TEST(FirstFixPrep, TimeSyncUnwrapsAndANegativeMeanWraps)
{
    InitialFixFrameRecord rec = {};
    const float ts[3] = {-0.4f, 19.5f, -0.6f};  // 19.5 is -0.5 one bit later
    for (int k = 0; k < 3; ++k) rec.timeSyncExt[k] = ts[k];
    UnwrapTsyncCPH(&rec, 3);
    EXPECT_NEAR(rec.timeSyncExt[1], -0.5f, 1e-5f);
    float mt, mc, sc, st;
    int16_t wrapped = 0;
    FindMeanStdInitialFixUtil(&rec, &mt, &mc, &sc, &st, 3, &wrapped);
    EXPECT_NEAR(mt, 19.5f, 1e-5f);
    EXPECT_EQ(wrapped, 1);
    EXPECT_NEAR(st, 0.1f, 1e-5f);  // sample spread of -0.4, -0.5, -0.6
    // One frame: no spread.
    FindMeanStdInitialFixUtil(&rec, &mt, &mc, &sc, &st, 1, &wrapped);
    EXPECT_EQ(st, 0.0f);
    EXPECT_EQ(sc, 0.0f);
}

struct RangeCase {
    float t;    // ms
    float p;    // chips
    int16_t m;  // 20-ms periods
    double ms;  // expected range, ms of light travel; < 0: rejected
};

TEST(FirstFixPrep, AmbiguityFreeRangeFromTimeSyncCodePhaseAndPeriods)
{
    const RangeCase cases[] = {
        {12.3f, 306.0f, 2, 40.0 + 12.0 + 306.0 / 1023.0},     // q = 0.9 chip
        {12.99f, 5.0f, 0, 13.0 + 5.0 / 1023.0},               // q about 1008: next millisecond
        {12.01f, 1020.0f, 1, 20.0 + 11.0 + 1020.0 / 1023.0},  // q about -1010: previous one
        {12.5f, 11.5f, 0, -1.0},                              // q = 500: no decision
        {12.7f, 0.0f, 0, -1.0},                               // q about 716
        {3.27096e6f, 0.0f, 0, -1.0},                          // no millisecond count: dropped
        {std::nanf(""), 0.0f, 0, -1.0},
    };
    for (const RangeCase& c : cases) {
        InitialFixFrameRecord rec = {};
        rec.inUse = 1;
        double range = 123.0;
        CalcNoAmbigRange(&rec, c.t, c.p, c.m, &range);
        if (c.ms < 0.0) {
            EXPECT_EQ(rec.inUse, 0) << c.t;
            EXPECT_EQ(range, 0.0);
        } else {
            EXPECT_EQ(rec.inUse, 1) << c.t;
            EXPECT_NEAR(range, c.ms * kMsRange, 2.0) << c.t;  // single precision of the sum
        }
    }
}

TEST(FirstFixPrep, ReferenceTimeSyncMovesAPeriodOrRejects)
{
    const struct {
        float t, t0;
        double delta;  // m added; NaN: rejected
    } cases[] = {
        {0.5f, 19.5f, 5995849.16}, {19.5f, 0.5f, -5995849.16}, {5.0f, 6.4f, 0.0}, {5.0f, 6.6f, NAN}, {5.0f, 3.4f, NAN},
    };
    for (const auto& c : cases) {
        InitialFixMeasurementBlock block = {};
        block.records[2].inUse = 1;
        block.records[2].prn = 7;
        double range = 1e7;
        CorrectTsyncTo_C_Frame(&block, c.t, c.t0, &range, 2);
        if (std::isnan(c.delta)) {
            EXPECT_EQ(block.records[2].inUse, 0) << c.t0;
            EXPECT_EQ(range, 1e7);
        } else {
            EXPECT_EQ(block.records[2].inUse, 1) << c.t0;
            EXPECT_DOUBLE_EQ(range, 1e7 + c.delta);
        }
    }
}

// A list of satellites with frames 0.1 s apart and a set holding each once.
struct Prepared {
    InitialPosList list;
    RawResults meas;
    InitialFixMeasurementBlock block;
    float ref[32];
    double ranges[33];
    AgpsTime refTime;
    uint32_t mask;
};

void Fill(Prepared* s, const uint8_t* prns, int n, float doppler)
{
    std::memset(s, 0, sizeof *s);
    s->refTime.week = 2190;
    for (int i = 0; i < n; ++i) {
        InitialPosListEntry& e = s->list.entries[s->list.count++];
        e.prn = prns[i];
        e.valid = 1;
        e.periods = 3;
        for (int k = 0; k < 3; ++k) {
            InitialPosFrame& f = e.frames[k];
            f.seconds = 100000;
            f.nanoseconds = 100000000u * static_cast<uint32_t>(k + i);
            // The code phase of a range shrinking with the Doppler.
            const double dt = (k + i) * 0.1;
            const double ms = 7.25 - doppler * dt * 1000.0 / 1.57542e9;
            f.timeSync = static_cast<float>(ms);
            f.codePhase = static_cast<float>((ms - 7.0) * 1023.0);
            f.doppler = doppler;
            f.coarseTime = static_cast<float>(100.0 + ms);
        }
        s->ref[prns[i] - 1] = 7.25f;
        SVDataCoarse& m = s->meas.measurements[s->meas.count++];
        m.prn = prns[i];
        m.snr = 40.0f;
    }
}

TEST(FirstFixPrep, ThreeFramesGiveOneRangeAtTheLatestFrameTime)
{
    const uint8_t prns[] = {3, 9, 22};
    Prepared s;
    Fill(&s, prns, 3, 2000.0f);
    ASSERT_EQ(PrepareNavInitialFix(&s.list, &s.block, s.ref, s.ranges, &s.refTime, &s.meas, &s.mask), 0);
    // Latest frame: entry 2, frame 2 at 100000.4 s.
    EXPECT_EQ(s.refTime.week, 2190);
    EXPECT_EQ(s.refTime.seconds, 100000u);
    EXPECT_NEAR(s.refTime.nanoseconds, 400000000u, 2);
    EXPECT_EQ(s.block.prepared, 3);
    EXPECT_EQ(s.mask, 0u);
    // Every frame carried to the reference time gives the range there.
    const double msAtRef = 60.0 + 7.25 - 2000.0 * 0.4 * 1000.0 / 1.57542e9;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.block.records[i].inUse, 1);
        EXPECT_EQ(s.block.records[i].prn, prns[i]);
        EXPECT_NEAR(s.ranges[i], msAtRef * kMsRange, 3.0) << i;
    }
}

TEST(FirstFixPrep, WideCodePhaseSpreadRejectsWithAMaskBit)
{
    const uint8_t prns[] = {3, 9, 22};
    Prepared s;
    Fill(&s, prns, 3, 0.0f);
    s.list.entries[1].frames[1].codePhase += 10.2f;  // spread of about 5.9 chips
    s.mask = 0x80000000u;
    PrepareNavInitialFix(&s.list, &s.block, s.ref, s.ranges, &s.refTime, &s.meas, &s.mask);
    EXPECT_EQ(s.mask, 0x80000000u | 1u << (9 - 1));
    EXPECT_EQ(s.block.records[1].inUse, 0);
    EXPECT_EQ(s.block.records[0].inUse, 1);
}

TEST(FirstFixPrep, PrnNotExactlyOnceInTheSetLosesItsEntry)
{
    const uint8_t prns[] = {3, 9, 22};
    Prepared s;
    Fill(&s, prns, 3, 0.0f);
    s.meas.measurements[s.meas.count++].prn = 9;  // twice
    s.meas.measurements[0].prn = 4;               // PRN 3 absent
    PrepareNavInitialFix(&s.list, &s.block, s.ref, s.ranges, &s.refTime, &s.meas, &s.mask);
    EXPECT_EQ(s.list.entries[0].valid, 0);
    EXPECT_EQ(s.list.entries[1].valid, 0);
    EXPECT_EQ(s.list.entries[2].valid, 1);
    EXPECT_EQ(s.block.prepared, 1);
    EXPECT_EQ(s.block.records[0].prn, 22);
}

TEST(FirstFixPrep, CoarseTimePreparationChecksEachSatelliteOnce)
{
    // Four satellites, one of them off its coarse time: the check runs once,
    // so the coarse times are carried forward once and the one rejection
    // sets one bit.
    const uint8_t prns[] = {3, 9, 22, 30};
    Prepared s;
    Fill(&s, prns, 4, 1500.0f);
    s.list.mode = 1;
    s.list.entries[2].frames[0].coarseTime += 7.0f;  // 7 ms off its own time-sync
    PrepareNavInitialFix(&s.list, &s.block, s.ref, s.ranges, &s.refTime, &s.meas, &s.mask);
    EXPECT_EQ(s.mask, 1u << (22 - 1));
    // Reference: entry 3's frame 0 at 100000.3 s.
    EXPECT_EQ(s.refTime.seconds, 100000u);
    EXPECT_NEAR(s.refTime.nanoseconds, 300000000u, 2);
    for (int i = 0; i < 4; ++i) {
        const double dt = i * 0.1 - 0.3;  // frame time minus the reference
        const double carried = 1500.0 * dt * 1000.0 / 1.57542e9;
        const double original = s.list.entries[i].frames[0].coarseTime;
        EXPECT_NEAR(s.block.records[i].coarseTime[0], original + carried, 1e-4) << i;
    }
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(s.block.records[i].inUse, 1) << i;
        // Coarse time 100 + t: the range is that many milliseconds.
        const double ms = 100.0 + 7.25 - 1500.0 * 0.3 * 1000.0 / 1.57542e9;
        EXPECT_NEAR(s.ranges[i], ms * kMsRange, 30.0) << i;
    }
    EXPECT_EQ(s.block.records[2].inUse, 0);
    EXPECT_EQ(s.ranges[2], 0.0);
}

TEST(FirstFixPrep, CoarseTimeRangeTakesTheNeighbouringBit)
{
    const struct {
        float t, p, a;
        double ms;  // < 0: rejected
    } cases[] = {
        {5.5f, 511.5f, 45.5f, 45.5},   // same bit
        {0.5f, 511.5f, 59.2f, 60.5},   // d = 18.7: next bit
        {19.0f, 0.0f, 41.0f, -1.0},    // d = -18: neither
        {19.5f, 511.5f, 40.5f, 39.5},  // d = -19: previous bit
        {5.5f, 511.5f, 49.5f, -1.0},   // 4 ms off
    };
    for (const auto& c : cases) {
        InitialFixFrameRecord rec = {};
        rec.inUse = 1;
        double range = 1.0;
        CalcNoAmbigRangeACS(&rec, c.t, c.p, c.a, 0, 0, &range);
        if (c.ms < 0.0) {
            EXPECT_EQ(rec.inUse, 0) << c.a;
            EXPECT_EQ(range, 0.0);
        } else {
            EXPECT_EQ(rec.inUse, 1) << c.a;
            EXPECT_NEAR(range, c.ms * kMsRange, 5.0) << c.a;
        }
    }
}

}  // namespace
