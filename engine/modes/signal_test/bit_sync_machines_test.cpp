/*
 * Runs the bit alignment machine through its real table, with the hardware-facing seams replaced
 * by scripted ones, and checks the route taken, the snap request and the resulting reference time.
 * The handlers of the detection machine are called directly instead, with the record set up by
 * hand. Scripted seams and test bodies share one Script through a global pointer that the fixture
 * sets before each test and clears afterwards.
 */
#include "engine/modes/signal_test/bit_sync_machines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/signal_test/signal_test_mode.h"

namespace {

// Carries data both ways: requestRc and edgeMs tell the seams what to answer, while states and
// requests record what the machine asked for.
struct Script {
    std::vector<std::string> states;
    int32_t requestRc = 0;
    float edgeMs = 0.0f;
    std::vector<FmSnapRequest> requests;
};
// The seam lambdas capture nothing, so this pointer is their only way to the running test's
// script. They use it unchecked, so it must be set before a machine runs.
Script* gScript = nullptr;

// Copies the rig's seams once and overrides some of them; the rest keep the rig's behaviour, which
// is how the hardware recovery call ends up in rig_.calls. The table is static and shared by all
// tests, so anything that varies per test belongs in the Script.
const VlModeSeams* TestSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.requestNoneTrackingSnap = [](void* ud, void* context, int32_t) -> int32_t {
            gScript->states.push_back("RequestNoneTrackingSnap");
            // Proves that the table's wrapper passes its own helper as user data, whatever the
            // machine was started with.
            EXPECT_EQ(ud, reinterpret_cast<void*>(&FindHowAidingHelper));
            // Stores a copy, so the test sees the request as it stood when the snap was asked for.
            gScript->requests.push_back(static_cast<VlAgpsData*>(context)->snapRequest);
            return gScript->requestRc;
        };
        s.serviceSnapWait = [](void*, void*, int32_t) -> int32_t {
            gScript->states.push_back("FmServiceSnapWait");
            return 0;
        };
        // Reports a single satellite for the block, giving the states after detection a non-empty
        // result to work on.
        s.detectBlockSatellites = [](VlAgpsData*, uint32_t, uint8_t, RawResults* pSet) -> int32_t {
            gScript->states.push_back("detect");
            pSet->count = 1;
            pSet->measurements[0] = SVDataCoarse{};
            pSet->measurements[0].prn = 9;
            pSet->measurements[0].snr = 20.0f;
            return 0;
        };
        s.sendSatInfo = [](VlAgpsData*, const SatInfoResult*) -> int32_t { return 0; };
        s.saveBits = [](VlAgpsData*, uint32_t block) -> int32_t {
            gScript->states.push_back("SaveBits " + std::to_string(block));
            return -8;  // its failure does not stop the alignment
        };
        s.bitEdgeOffset = [](VlAgpsData*, float* pMs) -> int32_t {
            gScript->states.push_back("BitSync");
            *pMs = gScript->edgeMs;
            return 0;
        };
        return s;
    }();
    return &seams;
}

class BitSyncMachinesTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlSignalTestStateReset();
        gScript = &script_;
        gVlModeSeams = TestSeams();
        // Every expected reference time builds on this stamp. Its nanoseconds are 0, so the
        // nanoseconds after a run are the rounded offset alone.
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2100, .seconds = 3600, .nanoseconds = 0};
    }
    void TearDown() override
    {
        // Cleared here because script_ is destroyed with the fixture and the pointer would
        // otherwise outlive it.
        gScript = nullptr;
        VlSignalTestStateReset();
        VlModeTest::TearDown();
    }
    Script script_;
};

// The capture's start moved to the bit edge in whole milliseconds (rounded).
TEST_F(BitSyncMachinesTest, AlignsTheReferenceTimeToTheBitEdge)
{
    struct Case {
        float edgeMs;
        uint32_t nanoseconds;
    };
    // Half a millisecond is added before truncating: 7.4 gives 7.9 and so 7 ms, 7.5 gives 8.0 and
    // so 8 ms, 0.2 gives 0.7 and so 0, and 19.6 gives 20.1 and so 20 ms.
    const Case cases[] = {{7.4f, 7000000}, {7.5f, 8000000}, {0.2f, 0}, {19.6f, 20000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edgeMs);
        // SetUp runs once for the whole loop, so each case clears the script, the state and the
        // rig's calls itself. Otherwise the route would grow from case to case and bitSyncDone
        // would still be 1 from the run before.
        script_ = Script{};
        script_.edgeMs = c.edgeMs;
        VlSignalTestStateReset();
        rig_.calls.clear();
        const int32_t rc = VlStateMachineRun(&kVlSyncSystemToBitMachine, data_, 0, nullptr, nullptr);
        EXPECT_GE(rc, 0);
        const std::vector<std::string> route = {"RequestNoneTrackingSnap", "FmServiceSnapWait", "detect", "SaveBits 0",
                                                "BitSync"};
        EXPECT_EQ(script_.states, route);
        EXPECT_NE(rig_.Find("HandleHardwareRecovery"), nullptr);  // the table runs it last in every case
        const VlSignalTestState& s = *VlSignalTestStateOf(data_);
        EXPECT_EQ(s.bitSyncDone, 1);
        EXPECT_EQ(s.referenceTime.week, 2100);
        EXPECT_EQ(s.referenceTime.seconds, 3600u);
        EXPECT_EQ(s.referenceTime.nanoseconds, c.nanoseconds);
    }
    // Stops the test before back() is called on an empty vector. The script was renewed for each
    // case, so the request checked is that of the last one.
    ASSERT_FALSE(script_.requests.empty());
    const FmSnapRequest& r = script_.requests.back();
    EXPECT_EQ(r.snapKind, 1);
    EXPECT_EQ(r.snapLength, 1024u);
    EXPECT_EQ(r.blockLength, 512u);
    EXPECT_EQ(r.repetition, 10);
    EXPECT_EQ(r.geometry.corr.timeSampleMs, 2);
}

// The request fails in state 1 and jumps to state 9, which returns the -5 it was given. Neither
// the wait nor the detection is recorded, and bitSyncDone keeps its reset value.
TEST_F(BitSyncMachinesTest, FailedRequestEndsWithItsResult)
{
    script_.requestRc = -5;
    EXPECT_EQ(VlStateMachineRun(&kVlSyncSystemToBitMachine, data_, 0, nullptr, nullptr), -5);
    EXPECT_EQ(script_.states, std::vector<std::string>{"RequestNoneTrackingSnap"});
    EXPECT_EQ(VlSignalTestStateOf(data_)->bitSyncDone, 0);
}

// The prepare state refuses with -22, so the empty route shows that no snap was requested.
TEST_F(BitSyncMachinesTest, CancelledBeforeTheCapture)
{
    data_->modeCancel = 1;
    EXPECT_EQ(VlStateMachineRun(&kVlSyncSystemToBitMachine, data_, 0, nullptr, nullptr), -22);
    EXPECT_TRUE(script_.states.empty());
}

TEST_F(BitSyncMachinesTest, UncertaintyRangeAroundTheAidedDetection)
{
    VlSignalTestState& s = *VlSignalTestStateOf(data_);
    s.configuredThreshold = 250;
    EXPECT_EQ(SetUncertaintyRangePreProcessing(nullptr, data_, 0), 0);
    EXPECT_EQ(s.thresholdWord, 3000);
    struct Case {
        uint8_t valid;
        uint16_t count;
        uint8_t reprocessing;
        int32_t withoutAiding;
    };
    // The third row has a count of 3 but valid 0, and must be treated like an empty set. In every
    // row reprocessing and the condition are opposites, so a run either keeps the aided result or
    // searches again.
    const Case cases[] = {{1, 2, 1, 0}, {1, 0, 0, 1}, {0, 3, 0, 1}, {0, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.valid) << "/" << c.count);
        data_->currentResults.valid = c.valid;
        data_->currentResults.count = c.count;
        // Raised again for every row; otherwise the 250 left by the first row would hide a missing
        // restore in the later ones.
        s.thresholdWord = 3000;
        SetUncertaintyRangePostProcessing(nullptr, data_, 0);
        EXPECT_EQ(s.thresholdWord, 250);
        EXPECT_EQ(s.reprocessing, c.reprocessing);
        EXPECT_EQ(DetectSatelliteWithoutAidingCond(nullptr, data_, 0, 0), c.withoutAiding);
    }
}

TEST_F(BitSyncMachinesTest, DetectionWithoutAidingUsesThePassBlockLength)
{
    struct Case {
        uint32_t pass;
        uint32_t blockMs;
    };
    const Case cases[] = {{0, 16}, {1, 64}, {2, 256}, {3, 999}};  // an unknown pass keeps the length
    VlSignalTestState& s = *VlSignalTestStateOf(data_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass);
        VlModeRecordOf(data_)->timeSyncPass = c.pass;
        // 999 is not one of the pass lengths, so finding it afterwards proves the handler left the
        // field alone. The other fields also start with values that differ from the expected ones.
        data_->snapRequest.blockLength = 999;
        data_->snapRequest.aiding.count = 4;
        s.reprocessing = 1;
        s.configuredDopplerLimit = 3;
        s.dopplerLimitSelection = 1;
        EXPECT_EQ(PrepareToDetectSatellitesWithoutUsingAiding(nullptr, data_, 0), 0);
        EXPECT_EQ(data_->snapRequest.blockLength, c.blockMs);
        EXPECT_EQ(data_->snapRequest.aiding.count, 0);
        EXPECT_EQ(s.reprocessing, 0);
        EXPECT_EQ(s.dopplerLimitSelection, 3);
    }
}

// Calls the handlers directly to pin their edges: the initializer ignores an incoming -7, the
// block condition still allows jump 23 but not 24, and the terminate handler passes -9 through
// unchanged.
TEST_F(BitSyncMachinesTest, HandlersInNoTable)
{
    EXPECT_EQ(SyncSystemToBitInitialize(nullptr, data_, -7), 0);
    EXPECT_EQ(TrackSatellitesHandleBlockCond(nullptr, data_, 0, 0), 1);
    EXPECT_EQ(TrackSatellitesHandleBlockCond(nullptr, data_, 23, 0), 1);
    EXPECT_EQ(TrackSatellitesHandleBlockCond(nullptr, data_, 24, 0), 0);
    EXPECT_EQ(SyncSystemBitTerminate(nullptr, data_, -9), -9);
}

}  // namespace
