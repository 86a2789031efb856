// Job 10 over a raw capture of the simulated sky with the engine's own aided
// search: the 1-bit capture the hot start posts, searched over 64 ms with
// many ephemeris satellites or over the whole capture when it serves the
// verification, publishes measurements that the sky's truth bears out.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/sim_tests/cfix_sky.h"
#include "engine/acquisition/spot_cfix.h"
#include "engine/acquisition/sim_tests/raw_sky.h"
#include "engine/modes/hot_start/hot_start_jobs.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/event.h"

namespace {

constexpr uint16_t kWeek = 2400;
constexpr uint32_t kSecond = 200001;  // the sky's start plus the capture's 1 s
constexpr uint32_t kCaptureMs = 256;
const std::vector<int> kSixPrns = {3, 7, 12, 19, 24, 30};

const VlModeSeams* Seams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.almanacHealth = [](VlAgpsData*, uint8_t* pHealth) -> int32_t {
            std::memset(pHealth, 0, AGPS_AIDING_ENTRIES);
            return 0;
        };
        // The predictions are the sky's own: nothing to refresh them from.
        s.jobUpdateAiding = [](VlAgpsData*, AgpsAiding*, AgpsTime) -> int32_t { return 0; };
        s.driftErrLimit = [](VlAgpsData*, float* pLimit, AgpsTime) -> int32_t {
            *pLimit = 0.5f;
            return 0;
        };
        return s;
    }();
    return &seams;
}

class HotStartJobsSky : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gVlModeSeams = Seams();
        VlHotStartReset(data_);
        ASSERT_EQ(VlEventCreate(&data_->hotStartEvent, "HotStartEvent"), 0);
        data_->verifyAidingMaxFailures = 3;
        data_->verifyAidingSnr = 9.0f;
        data_->satResults = FmSatResultsList{};
        pad_.resize(AutonomousNCFIX_MemSize(nullptr));
        ASSERT_TRUE(rawtest::MakeSky(sky_, rawtest::SkyText(kSixPrns, 42.0, 0.0, 7, true), kCaptureMs, 1, 7));
    }
    void TearDown() override
    {
        VlEventDestroy(&data_->hotStartEvent);
        VlHotStartReset(data_);
        VlModeTest::TearDown();
    }
    // Slot 2 as the machine posts it: the 256-ms 1-bit capture and the
    // ephemeris predictions of the sky's satellites.
    HotStartJobSlot& Post()
    {
        HotStartJobSlot& slot = VlHotStartOf(data_)->jobs[2];
        slot.header.type = FM_JOB_HOT_START_NONCOHERENT;
        slot.header.cancel = 0;
        slot.inUse = 1;
        slot.threshold = FM_HOT_START_NC_THRESHOLD;
        FmSnapRequest& q = slot.request;
        q = FmSnapRequest{};
        q.snapLength = kCaptureMs;
        q.blockLength = kCaptureMs;
        q.sampleSize = 1;
        q.geometry.samplesPerMs = 1024;
        q.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = kSecond, .nanoseconds = 0};
        for (int prn : kSixPrns) {
            AgpsAidingEntry& e = q.aiding.entries[q.aiding.count++];
            e.prn = static_cast<uint8_t>(prn);
            e.source = AGPS_AIDING_SOURCE_EPHEMERIS;
            e.doppler = static_cast<float>(rawtest::Truth(sky_, prn)->doppler);
            e.elevation = 45;
        }
        EXPECT_EQ(sky_.bytes.size(), slot.sampleBytes) << "the slot holds the whole capture";
        std::memcpy(slot.samples, sky_.bytes.data(), std::min<size_t>(sky_.bytes.size(), slot.sampleBytes));
        slot.sampleCount = static_cast<uint32_t>(std::min<size_t>(sky_.bytes.size(), slot.sampleBytes));
        return slot;
    }

    rawtest::RawSky sky_;
    std::vector<uint8_t> pad_;
};

TEST_F(HotStartJobsSky, NonCoherentJobPublishesTheSkysSatellites)
{
    struct Case {
        const char* what;
        uint32_t verifyState;
        uint16_t searchedMs;
    };
    const Case cases[] = {
        {"six ephemeris satellites: 64 ms", FM_HS_VERIFY_WINDOW, 64},
        {"serving the verification: the whole capture", FM_HS_VERIFY_POSTED, kCaptureMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlHotStartReset(data_);
        VlHotStartRegion& r = *VlHotStartOf(data_);
        r.verifyState = c.verifyState;
        HotStartJobSlot& slot = Post();
        ASSERT_GE(vlmodes::HandleHotStartNoneCoherentSnap(data_, &slot.header, pad_.data(),
                                                          static_cast<uint32_t>(pad_.size())),
                  0);
        ASSERT_EQ(VlHotStartResultPending(data_, 4), 1);
        EXPECT_EQ(slot.inUse.load(), 1) << "held until the machine takes it";
        EXPECT_EQ(r.exitToColdStart.load(), 0) << "the aiding was borne out";
        const HotStartResultSlot& out = r.results[2];
        EXPECT_EQ(out.results.integrationMs, c.searchedMs);
        EXPECT_EQ(out.results.time.seconds, kSecond);
        EXPECT_EQ(out.startTime.seconds, kSecond);
        EXPECT_EQ(out.aiding.count, kSixPrns.size());
        EXPECT_GE(out.results.count, 5);
        for (uint16_t i = 0; i < out.results.count; ++i) {
            const SVDataCoarse& m = out.results.measurements[i];
            const sim::SimSatTruth* t = rawtest::Truth(sky_, m.prn);
            ASSERT_NE(t, nullptr) << "PRN " << int(m.prn);
            // Half a chip and half a 62.5-Hz bin: a capture cut short or read
            // with the wrong packing would find nothing near the truth.
            EXPECT_LT(rawtest::ChipDistance(m.codePhase, t->codePhase), 0.5) << "PRN " << int(m.prn);
            EXPECT_LT(std::fabs(m.doppler - t->doppler), 31.25) << "PRN " << int(m.prn);
        }
    }
}

// Job 9 over a 512-ms 2-bit capture that starts 680 ms into a subframe:
// the HOW bits the aiding helper put on the channels reach the spot search,
// which measures the sky's satellites where the truth has them.
TEST_F(HotStartJobsSky, CoherentJobMeasuresWithThePredictedHowBits)
{
    constexpr double kDriftPpm = 0.3;
    cfixtest::CFixSky sky;
    ASSERT_TRUE(cfixtest::MakeCFixSky(sky, 8, 33.0, kDriftPpm, 11, 2));
    CFixRequest aimed;
    cfixtest::FillRequest(aimed, sky, 512, 2);
    data_->active.tcxoDriftPpm = static_cast<float>(kDriftPpm);
    data_->driftCorrection = 0.0f;
    data_->active.spotSearchSatLimit = 12;
    std::vector<uint8_t> pad(kSpotCfixMemSize + 8);
    for (const bool withBits : {true, false}) {
        SCOPED_TRACE(withBits ? "HOW bits on the channels" : "no bits predicted");
        VlHotStartReset(data_);
        HotStartJobSlot& slot = VlHotStartOf(data_)->jobs[0];
        slot.header.type = FM_JOB_HOT_START_COHERENT;
        slot.header.cancel = 0;
        slot.inUse = 1;
        FmSnapRequest& q = slot.request;
        q = FmSnapRequest{};
        q.snapLength = 512;
        q.blockLength = 512;
        q.sampleSize = 2;
        q.geometry.samplesPerMs = 1024;
        q.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = cfixtest::kTow, .nanoseconds = 680000000};
        q.aiding = aimed.aiding;
        for (uint32_t i = 0; i < q.aiding.count; ++i) q.aiding.entries[i].source = AGPS_AIDING_SOURCE_EPHEMERIS;
        if (withBits) {
            q.dataBitAiding = FM_SNAP_EXPECTED_BITS;
            for (uint32_t i = 0; i < q.aiding.count; ++i) {
                FmSnapChannel& ch = q.channels[i];
                ch.prn = q.aiding.entries[i].prn;
                ch.expectedBitCount = FM_SNAP_EXPECTED_BITS;
                std::memcpy(ch.expectedBits, sky.howBits, sizeof sky.howBits);
            }
        }
        ASSERT_EQ(sky.bytes.size(), slot.sampleBytes);
        std::memcpy(slot.samples, sky.bytes.data(), sky.bytes.size());
        slot.sampleCount = static_cast<uint32_t>(sky.bytes.size());
        // The pad as the job table gives it: 8 bytes in, as a pad need not start aligned.
        ASSERT_GE(vlmodes::HandleHotStartCoherentSnap(data_, &slot.header, pad.data() + 8, kSpotCfixMemSize), 0);
        const HotStartResultSlot& out = VlHotStartOf(data_)->results[0];
        if (!withBits) {
            // An unknown bit adds nothing to the coherent window.
            EXPECT_EQ(VlHotStartResultPending(data_, 1), 0);
            EXPECT_EQ(slot.inUse.load(), 0);
            continue;
        }
        ASSERT_EQ(VlHotStartResultPending(data_, 1), 1);
        EXPECT_GE(out.results.count, 6);
        EXPECT_EQ(out.startTime.nanoseconds, 680000000u);
        for (uint16_t i = 0; i < out.results.count; ++i) {
            const SVDataCoarse& m = out.results.measurements[i];
            const sim::SimSatTruth* t = cfixtest::Truth(sky, m.prn);
            ASSERT_NE(t, nullptr) << "PRN " << int(m.prn);
            EXPECT_LT(cfixtest::ChipDistance(m.codePhase, t->codePhase), 0.15) << "PRN " << int(m.prn);
            EXPECT_LT(std::fabs(m.doppler - t->doppler), 2.0) << "PRN " << int(m.prn);
        }
    }
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
