// Job 14 over a raw capture of the simulated sky with the engine's own
// searches: aiding that names satellites which are not there is found wrong
// by the unaided search and sends the engine to the autonomous start; aiding
// that the capture bears out, or a sky with nothing more to find, stands.
// The sky's truth, not the code, says what is there.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/sim_tests/raw_sky.h"
#include "engine/modes/hot_start/aiding_verification.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

constexpr uint16_t kWeek = 2400;
constexpr uint32_t kSecond = 200001;  // the sky's start plus the capture's 1 s
const std::vector<int> kSixPrns = {3, 7, 12, 19, 24, 30};

struct Calls {
    int aided = 0;
    int unaided = 0;
};
Calls* gCalls = nullptr;

const VlModeSeams* Seams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.jobAidedSearch = [](VlAgpsData* p, const FmSnapRequest* q, const void* samples, uint32_t bytes, void* pad,
                              uint32_t size, const volatile uint8_t* cancel, RawResults* set,
                              uint32_t window) -> int32_t {
            ++gCalls->aided;
            return VlJobAidedSearch(p, q, samples, bytes, pad, size, cancel, set, window);
        };
        s.jobUnaidedSearch = [](VlAgpsData* p, const FmSnapRequest* q, const void* samples, uint32_t bytes,
                                const uint8_t* excluded, float drift, void* pad, uint32_t size,
                                const volatile uint8_t* cancel, RawResults* set) -> int32_t {
            ++gCalls->unaided;
            return VlJobUnaidedSearch(p, q, samples, bytes, excluded, drift, pad, size, cancel, set);
        };
        // The sky's receiver clock is exact: a small drift window.
        s.driftErrLimit = [](VlAgpsData*, float* pLimit, AgpsTime) -> int32_t {
            *pLimit = 0.5f;
            return 0;
        };
        s.almanacHealth = [](VlAgpsData*, uint8_t* pHealth) -> int32_t {
            std::memset(pHealth, 0, AGPS_AIDING_ENTRIES);
            return 0;
        };
        return s;
    }();
    return &seams;
}

// A raw capture of the sky's samples, 2 bits at 1024 samples a millisecond.
FmSnapRequest Capture(uint32_t lengthMs)
{
    FmSnapRequest q{};
    q.snapLength = lengthMs;
    q.coherentIntegration = lengthMs;
    q.sampleSize = 2;
    q.geometry.samplesPerMs = 1024;
    q.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    return q;
}

class VerifyConditionsSky : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gCalls = &calls_;
        gVlModeSeams = Seams();
        VlVerifyConditionsReset(data_);
        data_->verifyAidingSnr = 9.0f;
        pad_.resize(AutonomousNCFIX_MemSize(nullptr));
    }
    void TearDown() override
    {
        VlVerifyConditionsReset(data_);
        gCalls = nullptr;
        VlModeTest::TearDown();
    }
    // The job as the machine posts it: the 128-ms 2-bit capture of the sky
    // and a request that predicts the listed PRNs (at their true Doppler
    // when the sky has them).
    void Post(const rawtest::RawSky& sky, const std::vector<int>& predicted)
    {
        VerifyConditionsJobSlot& job = VlVerifyConditionsOf(data_)->job;
        job.header.type = FM_JOB_VERIFY_CONDITIONS;
        job.header.cancel = 0;
        FmSnapRequest& q = job.request;
        q = FmSnapRequest{};
        q.snapLength = FM_VERIFY_CAPTURE_MS;
        q.blockLength = FM_VERIFY_CAPTURE_MS;
        q.sampleSize = 2;
        q.geometry.samplesPerMs = 1024;
        q.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = kSecond, .nanoseconds = 0};
        for (int prn : predicted) {
            AgpsAidingEntry& e = q.aiding.entries[q.aiding.count++];
            e.prn = static_cast<uint8_t>(prn);
            e.source = AGPS_AIDING_SOURCE_EPHEMERIS;
            const sim::SimSatTruth* t = rawtest::Truth(sky, prn);
            e.doppler = t != nullptr ? static_cast<float>(t->doppler) : 1500.0f;
            e.elevation = 45;
        }
        ASSERT_EQ(sky.bytes.size(), sizeof job.samples) << "the slot holds the whole capture";
        std::memcpy(job.samples, sky.bytes.data(), sky.bytes.size());
        job.sampleCount = static_cast<uint32_t>(sky.bytes.size());
        VlVerifyConditionsOf(data_)->verifyState = FM_VERIFY_POSTED;
    }
    int32_t Run()
    {
        VerifyConditionsJobSlot& job = VlVerifyConditionsOf(data_)->job;
        return vlmodes::HandleVerifyConditions(data_, &job.header, pad_.data(), static_cast<uint32_t>(pad_.size()));
    }

    Calls calls_;
    std::vector<uint8_t> pad_;
};

TEST_F(VerifyConditionsSky, VerdictFollowsWhatTheCaptureHolds)
{
    struct Case {
        const char* what;
        std::vector<int> sky;
        std::vector<int> predicted;
        bool aidingWrong;
        int unaidedSearches;
    };
    const Case cases[] = {
        {"aiding names satellites that are not there", kSixPrns, {1, 4, 8}, true, 1},
        {"six aided satellites confirm the aiding", kSixPrns, kSixPrns, false, 0},
        {"aiding right, nothing else in view", {3, 7, 12}, {3, 7, 12}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rawtest::RawSky sky;
        ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(c.sky, 45.0, 0.0, 5, true), FM_VERIFY_CAPTURE_MS, 2, 5));
        calls_ = Calls{};
        data_->modeCancel = 0;
        data_->aidingInfo.timeAccuracyClass = 0;
        VlModeRecordOf(data_)->autonomousFreshSearch = 0;
        Post(sky, c.predicted);
        const int32_t rc = Run();
        EXPECT_EQ(calls_.aided, 1);
        EXPECT_EQ(calls_.unaided, c.unaidedSearches);
        if (c.aidingWrong) {
            EXPECT_EQ(rc, FM_VERIFY_AIDING_WRONG);
            EXPECT_EQ(VlVerifyConditionsOf(data_)->verifyState.load(), FM_VERIFY_IDLE);
            EXPECT_EQ(data_->modeCancel.load(), 1);
            EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, 1);
            EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, 4u);
        } else {
            EXPECT_GE(rc, 0);
            EXPECT_EQ(VlVerifyConditionsOf(data_)->verifyState.load(), FM_VERIFY_ARMED);
            EXPECT_EQ(data_->modeCancel.load(), 0);
            EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, 0u);
        }
    }
}

// The search job of the tracking sub-mode posts a 512-ms capture, longer
// than the one-pass search can integrate: the search must still run (over
// the capture's start) and find the sky's satellites at their true Doppler,
// not refuse the whole capture.
TEST_F(VerifyConditionsSky, UnaidedSearchOfALongCaptureFindsTheSky)
{
    constexpr uint32_t kCaptureMs = 512;
    const std::vector<int> prns = {3, 12, 24};
    rawtest::RawSky sky;
    ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(prns, 45.0, 0.0, 7, true), kCaptureMs, 2, 7));
    FmSnapRequest q = Capture(kCaptureMs);
    uint8_t excluded[32];
    for (int prn = 1; prn <= 32; ++prn) excluded[prn - 1] = 1;
    for (int prn : prns) excluded[prn - 1] = 0;
    RawResults set{};
    const int32_t rc = VlJobUnaidedSearch(data_, &q, sky.bytes.data(), static_cast<uint32_t>(sky.bytes.size()),
                                          excluded, 0.5f, pad_.data(), static_cast<uint32_t>(pad_.size()), nullptr,
                                          &set);
    ASSERT_GE(rc, 0);
    for (int prn : prns) {
        SCOPED_TRACE(prn);
        const sim::SimSatTruth* t = rawtest::Truth(sky, prn);
        ASSERT_NE(t, nullptr);
        const SVDataCoarse* found = nullptr;
        for (uint16_t i = 0; i < set.count; ++i) {
            if (set.measurements[i].prn == prn) found = &set.measurements[i];
        }
        ASSERT_NE(found, nullptr) << "not found";
        EXPECT_NEAR(found->doppler, t->doppler, 300.0);
    }
}

// The NCFIX search while tracking hands its candidates with their almanac
// predictions: each is found where it is predicted, and a candidate that is
// not in the sky is never reported from a noise peak in some blind Doppler
// window far from its prediction.
TEST_F(VerifyConditionsSky, CandidateSearchFindsThePredictedSatellitesAndNoNoise)
{
    constexpr uint32_t kCaptureMs = 512;
    const std::vector<int> inSky = {3, 12, 24};
    const std::vector<int> absent = {5, 9, 17, 28};
    for (uint64_t seed : {7u, 8u, 9u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        rawtest::RawSky sky;
        ASSERT_TRUE(rawtest::MakeSky(sky, rawtest::SkyText(inSky, 45.0, 0.0, seed, true), kCaptureMs, 2, seed));
        FmSnapRequest q = Capture(kCaptureMs);
        uint8_t excluded[32];
        for (int prn = 1; prn <= 32; ++prn) excluded[prn - 1] = 1;
        std::vector<float> predicted(33, 0.0f);
        auto candidate = [&](int prn, float doppler) {
            AgpsAidingEntry& e = q.aiding.entries[q.aiding.count++];
            e.prn = static_cast<uint8_t>(prn);
            e.source = AGPS_AIDING_SOURCE_ALMANAC;
            e.doppler = doppler;
            e.elevation = 30;
            excluded[prn - 1] = 0;
            predicted[prn] = doppler;
        };
        for (int prn : inSky) candidate(prn, static_cast<float>(rawtest::Truth(sky, prn)->doppler) + 20.0f);
        for (size_t i = 0; i < absent.size(); ++i) candidate(absent[i], i % 2 == 0 ? -3500.0f : 3200.0f);
        RawResults set{};
        ASSERT_GE(VlJobCandidateSearch(data_, &q, sky.bytes.data(), static_cast<uint32_t>(sky.bytes.size()), excluded,
                                       0.5f, pad_.data(), static_cast<uint32_t>(pad_.size()), nullptr, &set),
                  0);
        for (int prn : inSky) {
            bool found = false;
            for (uint16_t i = 0; i < set.count; ++i) found = found || set.measurements[i].prn == prn;
            EXPECT_TRUE(found) << "PRN " << prn << " not found";
        }
        for (uint16_t i = 0; i < set.count; ++i) {
            const SVDataCoarse& m = set.measurements[i];
            ASSERT_TRUE(m.prn >= 1 && m.prn <= 32);
            EXPECT_NEAR(m.doppler, predicted[m.prn], 600.0) << "PRN " << int(m.prn) << " at " << m.snr << " dB";
        }
    }
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
