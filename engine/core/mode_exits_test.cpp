// Mode exits and shared state actions. The capture tests drive the
// simulated chip (SKYTRACE_HAVE_VLBDRV), which the phone's build lacks.

#include "engine/core/mode_exits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/aiding/adm.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/snap.h"
#include "engine/runtime/event.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/state_machine.h"
#include "engine/runtime/thread.h"

namespace {

// Exercises the mode exits, state actions and helpers by calling them directly on an engine
// record, without running a state machine. A test sets just the fields the call reads, then checks
// the returned code together with the fields it wrote, because several actions report 0 and still
// change or deliberately keep state. Cancellation arrives by two routes, the record's mode-cancel
// byte and a previous result of -22, and most actions must obey either. The wait tests add a real
// wake event, and the capture tests share a chip fixture in which a snap has to be requested
// before it is waited for.
VlHardwareTimeRef Ref(uint64_t ticks, uint16_t week, uint32_t seconds, uint32_t ns = 0)
{
    VlHardwareTimeRef r{};
    r.ticks = ticks;
    r.week = week;
    r.seconds = seconds;
    r.nanoseconds = ns;
    return r;
}

// The uncertainty is stored as a time offset, so it is converted to whole milliseconds for
// comparison. The result starts at 0, which matches none of the expected values (1 and 3000), so a
// conversion that wrote nothing would still fail the test.
uint32_t UncertaintyMs(const VlAgpsData& d)
{
    uint32_t ms = 0;
    VlTimeOffsetGetMS(&d.calibrationUncertainty, &ms);
    return ms;
}

TEST(ModeExits, CalibrationMovesToTheEngineTimeWithTheirUncertainty)
{
    struct Case {
        const char* name;
        int32_t (*exit)(VlAgpsData*);
        uint32_t uncertaintyMs;
    };
    // The two hot exits trust the engine time to 1 ms, while the cold start widens the uncertainty
    // to 3000 ms. All three take the same calibration time.
    const Case cases[] = {{"ExitToHs", ExitToHs, 1},
                          {"ExitToHotStart", ExitToHotStart, 1},
                          {"ExitToUnifiedColdStart", ExitToUnifiedColdStart, 3000}};
    for (const Case& c : cases) {
        // Each exit needs its own record: the previous one has already set the cancel byte and the
        // calibration time, and those leftovers would let a later exit pass without doing
        // anything.
        auto p = std::make_unique<VlAgpsData>();
        p->engineTime = Ref(123456789, 2300, 4000, 5000);
        EXPECT_EQ(c.exit(p.get()), 0) << c.name;
        EXPECT_EQ(p->modeCancel.load(), 1) << c.name;
        EXPECT_EQ(p->calibrationTime.ticks, 123456789u) << c.name;
        EXPECT_EQ(p->calibrationTime.seconds, 4000u) << c.name;
        EXPECT_EQ(p->calibrationTime.nanoseconds, 5000u) << c.name;
        EXPECT_EQ(UncertaintyMs(*p), c.uncertaintyMs) << c.name;
    }
}

TEST(ModeExits, TrackingExitTakesTheLastGoodCapture)
{
    auto p = std::make_unique<VlAgpsData>();
    // The engine time differs from the last good capture in ticks, week and seconds, so ticks 777
    // and week 2301 can come only from the argument.
    p->engineTime = Ref(1, 2300, 1);
    EXPECT_EQ(FmTrackingExit(p.get(), Ref(777, 2301, 99)), -19);
    EXPECT_EQ(p->modeCancel.load(), 1);
    EXPECT_EQ(p->calibrationTime.ticks, 777u);
    EXPECT_EQ(p->calibrationTime.week, 2301);
    EXPECT_EQ(UncertaintyMs(*p), 1u);
}

TEST(ModeExits, AutonomousExitLeavesTheModeRunning)
{
    auto p = std::make_unique<VlAgpsData>();
    p->aidingInfo.timeAccuracyClass = 1;
    // The engine time is left unset here, so a calibration time that still reads 5 ticks shows
    // that this exit widens the uncertainty to 3000 ms and sets the accuracy class to 4 without
    // moving the calibration.
    p->calibrationTime = Ref(5, 2300, 5);
    EXPECT_EQ(ExitToAutonomous(p.get()), 0);
    EXPECT_EQ(p->modeCancel.load(), 0);
    EXPECT_EQ(p->aidingInfo.timeAccuracyClass, 4u);
    EXPECT_EQ(UncertaintyMs(*p), 3000u);
    EXPECT_EQ(p->calibrationTime.ticks, 5u);
}

TEST(ModeActions, CancelledActionsReturnAtOnceAndChangeNothing)
{
    const VlStateHandler actions[] = {FmServicePrepareSnap,
                                      RequestNoneTrackingSnap,
                                      FmServiceSnapWait,
                                      SearchMoreSatellitesPrepareSnap,
                                      DetectSatellitesPrepareSnap,
                                      CheckSnapHoldupTime,
                                      FineDetectSatellitesInitilize,
                                      CreateReqSatsList,
                                      CheckDownloadList,
                                      SMA_SAEphemerisRequest,
                                      SMA_BCEphemerisSend,
                                      CancelSnapRecovery,
                                      TrackSatellitesSnapWait,
                                      SatellitesSearchInitialize,
                                      DetectAutonomousSatellitesInSnap,
                                      UpdateValidSatAndSafeBits};
    for (uint8_t cancelByte : {0, 1}) {
        for (VlStateHandler action : actions) {
            // The record has no hardware, executors or aiding manager, and the user data is null.
            // An action therefore has to test for cancellation before it touches any of them,
            // including the aiding helper passed as user data.
            auto p = std::make_unique<VlAgpsData>();
            p->modeCancel = cancelByte;
            // Marker values that a running action would replace; the hot-start set-up, for one,
            // writes a grid period of 60 over the 33.
            p->snapRequest.snapLength = 4321;
            p->snapRequest.gridPeriod = 33;
            p->reqSats.count = 7;
            // Each pass uses one cancel route alone: byte 1 with previous result 0, then byte 0
            // with previous result -22. Either has to be enough.
            const int32_t previous = cancelByte == 1 ? 0 : -22;
            EXPECT_EQ(action(nullptr, p.get(), previous), -22);
            EXPECT_EQ(p->snapRequest.snapLength, 4321u);
            EXPECT_EQ(p->snapRequest.gridPeriod, 33);
            EXPECT_EQ(p->reqSats.count, 7);
            EXPECT_EQ(p->stateFlags.load(), 0u);
        }
    }
    auto p = std::make_unique<VlAgpsData>();
    p->modeCancel = 1;
    // This is a jump condition, not an action, so cancellation gives 0 (do not jump) rather than
    // -22. It gives 1 only while the mode is live and the block counter is still 0.
    EXPECT_EQ(FirstBlockCond(nullptr, p.get(), 0, 0), 0);
    p->modeCancel = 0;
    EXPECT_EQ(FirstBlockCond(nullptr, p.get(), 0, -22), 0);
    EXPECT_EQ(FirstBlockCond(nullptr, p.get(), 0, 0), 1);
    p->blockCounter = 1;
    EXPECT_EQ(FirstBlockCond(nullptr, p.get(), 0, 0), 0);
}

TEST(ModeActions, DecodingStartsTheBitDetectorInTheWorkPad)
{
    auto p = std::make_unique<VlAgpsData>();
    // The pad is filled with a pattern so that an unchanged first byte shows the cancelled call
    // wrote nothing there.
    std::vector<uint8_t> pad(VL_BITDETECT_MNG_MEM_SIZE, 0xA5);
    p->workPad = pad.data();
    p->workPadSize = static_cast<uint32_t>(pad.size());
    p->strips.bitJob.count = 99;
    p->modeCancel = 1;
    EXPECT_EQ(DecodingInitilize(nullptr, p.get(), 0), -22);
    EXPECT_EQ(p->strips.bitJob.count, 99);
    EXPECT_EQ(pad[0], 0xA5);
    p->modeCancel = 0;
    ASSERT_EQ(DecodingInitilize(nullptr, p.get(), -22), 0) << "only the mode-cancel byte stops it";
    uint8_t* stored = nullptr;
    // The set-up stores a pointer in the first bytes of the pad. It is copied out because the pad
    // is a plain byte buffer, and the decoder's data begins directly behind it.
    std::memcpy(&stored, pad.data(), sizeof stored);
    EXPECT_EQ(stored, pad.data() + 27960) << "the bit job's pad lies behind its fixed part";
    EXPECT_EQ(p->strips.bitJob.count, 0);
    EXPECT_EQ(p->strips.bitJob.pDecoded, pad.data() + sizeof(uint8_t*));
    // Without a pad the action must fail with a negative code, even though the recorded pad size
    // is still non-zero.
    p->workPad = nullptr;
    EXPECT_LT(DecodingInitilize(nullptr, p.get(), 0), 0);
}

TEST(ModeActions, TerminatesPassTheResultOn)
{
    auto p = std::make_unique<VlAgpsData>();
    // The search-more terminate turns -15 into 0, so that result does not fail the machine, while
    // -3 and -22 pass through. The detection terminate below passes -15 on unchanged.
    const std::pair<int32_t, int32_t> more[] = {{-15, 0}, {-3, -3}, {0, 0}, {-22, -22}};
    for (const auto& [in, out] : more) EXPECT_EQ(SearchMoreSatellitesSMTerminate(nullptr, p.get(), in), out) << in;
    for (int32_t in : {-15, -3, 0, 5}) EXPECT_EQ(DetectSatellitesTerminate(nullptr, p.get(), in), in);
    // An earlier failure such as -3 is dropped here and the step starts afresh with 0; only
    // cancellation is carried on.
    EXPECT_EQ(FineDetectSatellitesInitilize(nullptr, p.get(), -3), 0);
    EXPECT_EQ(CheckDownloadList(nullptr, p.get(), -7), -7);  // no executor to wait on
}

TEST(ModeActions, HotStartCaptureSetUp)
{
    auto p = std::make_unique<VlAgpsData>();
    p->active.hotIntegrationLength = 1280;
    FmSnapRequest& r = p->snapRequest;
    // Leftovers of an earlier capture. The set-up has to clear the snap kind, the second mode word
    // and the phase offset, or they would leak into the hot-start request.
    r.snapKind = 1;
    r.modeWords[1] = 9;
    r.phaseOffset = 0.5f;
    ASSERT_EQ(FmServicePrepareSnap(nullptr, p.get(), 0), 0);
    EXPECT_EQ(r.snapLength, 1280u);
    EXPECT_EQ(r.gridPeriod, 60);
    EXPECT_EQ(r.sampleSize, 2);
    EXPECT_EQ(r.geometry.samplesPerMs, 1024);
    EXPECT_EQ(r.snapKind, 0);
    EXPECT_EQ(r.modeWords[1], 0u);
    EXPECT_EQ(r.phaseOffset, 0.0f);
}

TEST(ModeActions, SearchMoreTakesTheScheduledStartOfItsKind)
{
    auto p = std::make_unique<VlAgpsData>();
    p->blockCounter = 3;
    p->extraSearch = 1;
    ASSERT_EQ(SearchMoreSatellitesPrepareSnap(nullptr, p.get(), 0), 0);  // nothing scheduled
    EXPECT_EQ(p->snapRequest.gridPeriod, 10);
    EXPECT_EQ(p->blockCounter, 0);
    EXPECT_EQ(p->extraSearch, 0);

    FmServiceState& s = p->service;
    // Row 0 is a decoy of another kind. The action has to pick row 1, whose kind 4 is
    // kFmSnapKindSearchMore, and take both its start stamp and its lead of 250 ms.
    s.scheduleCount = 3;
    s.scheduleKinds[0] = 2;
    s.scheduleLeadMs[0] = 100;
    s.scheduleKinds[1] = 4;
    s.scheduleLeadMs[1] = 250;
    s.scheduleStamps[1] = Ref(999, 2300, 77);
    ASSERT_EQ(SearchMoreSatellitesPrepareSnap(nullptr, p.get(), 0), 0);
    EXPECT_EQ(p->snapRequest.startStamp.ticks, 999u);
    EXPECT_EQ(p->snapStartDelayMs, 250u);
    // A lead of 0 marks a planned row as not scheduled. With rows planned but none usable for the
    // kind the result is -3, whereas an empty schedule above was accepted with 0.
    s.scheduleLeadMs[1] = 0;  // kind 4 planned but not scheduled
    EXPECT_EQ(SearchMoreSatellitesPrepareSnap(nullptr, p.get(), 0), -3);
}

TEST(ModeHelpers, SnapTypeIndex)
{
    auto p = std::make_unique<VlAgpsData>();
    FmServiceState& s = p->service;
    s.scheduleCount = 4;
    // Kind 5 stands in rows 1 and 2, but row 1 has delay 0, so the lookup skips it and returns row
    // 2.
    const uint8_t kinds[] = {3, 5, 5, 7};
    const uint32_t delays[] = {10, 0, 20, 30};
    for (int i = 0; i < 4; ++i) {
        s.scheduleKinds[i] = kinds[i];
        s.scheduleLeadMs[i] = delays[i];
    }
    s.scheduleKinds[6] = 9;  // beyond the planned rows
    s.scheduleLeadMs[6] = 40;
    struct Case {
        uint32_t kind;
        int32_t rc;
        uint32_t index;
    };
    const Case cases[] = {{3, 0, 0}, {5, 0, 2}, {7, 0, 3}, {9, -3, 11}, {4, -3, 11}};
    for (const Case& c : cases) {
        // Starting from 99 shows that the index is written on failure too: a missing kind gives
        // 11, one past the last valid row, not the caller's old value.
        uint32_t index = 99;
        EXPECT_EQ(VlAgpsGetSnapTypeIndex(p.get(), c.kind, &index), c.rc) << c.kind;
        EXPECT_EQ(index, c.index) << c.kind;
    }
    s.scheduleLeadMs[0] = 0;
    uint32_t index = 0;
    EXPECT_EQ(VlAgpsGetSnapTypeIndex(p.get(), 3, &index), -3);  // present, delay 0
    EXPECT_EQ(index, 11u);
}

TEST(ModeHelpers, EmptySnapResetDisarmsEitherWay)
{
    auto p = std::make_unique<VlAgpsData>();
    RawResults set{};
    set.count = 2;
    // Against a level of 20 the second satellite at 21 counts as heard, so no reset is due, yet
    // the arming flag is cleared all the same. At level 30 neither satellite reaches the level,
    // and only the cleared flag keeps the reset from running.
    set.measurements[0].snr = 9.0f;
    set.measurements[1].snr = 21.0f;
    p->emptySnapReset = 1;
    EXPECT_EQ(ResetHardwareOnEmptySnap(p.get(), &set, 20.0f), 0);  // one satellite heard: no reset
    EXPECT_EQ(p->emptySnapReset, 0);
    EXPECT_EQ(ResetHardwareOnEmptySnap(p.get(), &set, 30.0f), 0);  // not armed
}

TEST(ModeHelpers, ColdStartDelay)
{
    // The result is a / b + 1 in whole numbers: 10 / 3 gives 3, so 4, and 2 / 3 gives 0, so 1. A
    // divisor of 0 behaves like 1, so 7 and 0 give 8 instead of a division by zero.
    const uint32_t cases[][3] = {{10, 3, 4}, {9, 3, 4}, {2, 3, 1}, {7, 0, 8}, {0, 0, 1}};
    for (const auto& c : cases) EXPECT_EQ(ColdStartDelayCalculate(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

TEST(ModeHelpers, SavingInTestModeSendsNothingAndReportsTheLookup)
{
    VlAdm adm{};
    ASSERT_EQ(AdmInit(&adm), 0);
    // Only the ephemeris type is registered, so its lookup succeeds and the TLM lookup fails. That
    // difference lets the test tell which of the two sends decides the state's result.
    ASSERT_EQ(VlAdmSet(&adm, 2, "Ephemeris", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(AdmSetDataTypesAllowed(&adm, VL_AIDING_TYPE_EPHEMERIS), 0);
    uint8_t collection[8] = {};
    ASSERT_EQ(AdmSetDataPtr(&adm, VL_AIDING_TYPE_EPHEMERIS, collection), 0);
    auto p = std::make_unique<VlAgpsData>();
    p->adm = &adm;
    p->testMode = 1;
    EXPECT_EQ(SaveNewDataToFileFunc(p.get(), VL_MSG_EPHEMERIS, VL_AIDING_TYPE_EPHEMERIS, 1), 0);
    EXPECT_LT(SaveNewDataToFileFunc(p.get(), VL_MSG_TLM, VL_AIDING_TYPE_TLM, 1), 0);  // not registered
    EXPECT_EQ(SaveNewDataToFileState(nullptr, p.get(), 0), 0);                        // the ephemeris send's result
    // Outside test mode the message is really sent, and that fails here, which confirms that the
    // zeros above came from the lookup alone.
    p->testMode = 0;
    EXPECT_LT(SaveNewDataToFileState(nullptr, p.get(), 0), 0);  // no communication manager
}

// Provides what the wait needs: an aiding manager holding the done mask and a flow-manager thread
// record with a real wake event. The engine record only points at both, so they are members that
// live as long as it does.
class InitialUpdateWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlEventCreate(&thread_.wakeEvent, "_FM_Event"), 0);
        data_ = std::make_unique<VlAgpsData>();
        data_->adm = &adm_;
        data_->threadFm = &thread_;
    }
    void TearDown() override { VlEventDestroy(&thread_.wakeEvent); }
    VlAdm adm_{};
    VlThreadRecord thread_{};
    std::unique_ptr<VlAgpsData> data_;
};

TEST_F(InitialUpdateWait, DoneUpdateReturnsAtOnce)
{
    adm_.initialUpdateDoneMask = VL_AIDING_TYPE_EPHEMERIS;
    // Nothing signals the event, so with an endless timeout the test would hang if the mask were
    // not checked before the first wait.
    EXPECT_EQ(WaitForInitialUpdate(data_.get(), VL_EVENT_WAIT_FOREVER, VL_AIDING_TYPE_EPHEMERIS), 0);
}

TEST_F(InitialUpdateWait, TimeOutIsReportedNotTakenForSuccess)
{
    // A wake-up that finds the update still pending waits again; the wait
    // that then times out ends it.
    ASSERT_EQ(VlEventSignal(thread_.wakeEvent), 0);
    // Another type's update is done, so the wait must test the requested bit and not merely a
    // non-zero mask.
    adm_.initialUpdateDoneMask = VL_AIDING_TYPE_ALMANAC;
    EXPECT_EQ(WaitForInitialUpdate(data_.get(), 1000, VL_AIDING_TYPE_EPHEMERIS), -15);
}

TEST_F(InitialUpdateWait, CancelAndMissingPartsEndTheWait)
{
    data_->modeCancel = 1;
    EXPECT_EQ(WaitForInitialUpdate(data_.get(), VL_EVENT_WAIT_FOREVER, VL_AIDING_TYPE_EPHEMERIS), -22);
    data_->modeCancel = 0;
    // The handle is kept aside and put back below, because TearDown destroys the event through the
    // thread record.
    VlEventHandle event = thread_.wakeEvent;
    thread_.wakeEvent = nullptr;
    EXPECT_EQ(WaitForInitialUpdate(data_.get(), VL_EVENT_WAIT_FOREVER, VL_AIDING_TYPE_EPHEMERIS), -1);
    thread_.wakeEvent = event;
    data_->threadFm = nullptr;
    EXPECT_EQ(WaitForInitialUpdate(data_.get(), VL_EVENT_WAIT_FOREVER, VL_AIDING_TYPE_EPHEMERIS), -1);
}

}  // namespace

#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/snap_test_rig.h"

namespace {

class ModeCapture : public FmChipTest {};

TEST_F(ModeCapture, DetectionIntegratesTheNextOfThreeLengths)
{
    // Lengths below 128 give 128, those from 128 to 255 give 256, and longer ones 512. An exact
    // 128 therefore moves up to 256, and 600 is cut to the maximum of 512.
    const std::pair<uint32_t, uint32_t> cases[] = {{300, 512}, {128, 256}, {100, 128}, {255, 256}, {600, 512}};
    for (const auto& [length, expected] : cases) {
        data_->snapRequest.blockLength = length;
        // The flags and the detection time are cleared in each round; otherwise the checks at the
        // end of the loop could pass on the previous round's values.
        data_->stateFlags = 0;
        data_->detectionTime = AgpsTime{};
        ASSERT_EQ(DetectSatellitesPrepareSnap(nullptr, Data(), 0), 0) << length;
        EXPECT_EQ(data_->snapRequest.blockLength, expected) << length;
        EXPECT_EQ(data_->snapRequest.snapLength, expected) << length;
        EXPECT_FLOAT_EQ(data_->snapRequest.phaseOffset, 0.68f);
        EXPECT_EQ(data_->snapRequest.gridPeriod, 1);
        EXPECT_EQ(data_->snapRequest.modeWords[0], 1000u);
        EXPECT_NE(data_->stateFlags.load() & FM_STATE_DETECTION, 0u);
        EXPECT_NE(data_->detectionTime.week, 0);
    }
    // The test's own set-up stays.
    data_->stateFlags = FM_STATE_TEST_SETUP;
    data_->snapRequest.blockLength = 300;
    data_->snapRequest.gridPeriod = 7;
    // With the test set-up flag raised the action still reports success but leaves the request
    // alone: 300 is not rounded to 512 and the grid period stays 7.
    ASSERT_EQ(DetectSatellitesPrepareSnap(nullptr, Data(), 0), 0);
    EXPECT_EQ(data_->snapRequest.blockLength, 300u);
    EXPECT_EQ(data_->snapRequest.gridPeriod, 7);
}

TEST_F(ModeCapture, HoldUpCancelsAfterTwentySeconds)
{
    data_->snapRequest.snapLength = 100;
    data_->snapHoldupRef = data_->engineTime;
    // Only the seconds advance, so the hold-up is measured from them and not from the ticks. A gap
    // of 19 s passes and moves the reference to now.
    data_->engineTime.seconds += 19;
    ASSERT_EQ(CheckSnapHoldupTime(nullptr, Data(), 0), 0);
    EXPECT_EQ(data_->snapHoldupRef.seconds, data_->engineTime.seconds);  // refreshed
    EXPECT_EQ(data_->snapCancel, 0);
    // The 20 s count from the refreshed reference, and the limit itself already cancels. The
    // reference is not moved on a cancel, so it still lies 20 s behind the engine time.
    data_->engineTime.seconds += 20;
    EXPECT_EQ(CheckSnapHoldupTime(nullptr, Data(), 0), -3);
    EXPECT_NE(data_->snapHoldupStatus & FM_SNAP_HOLDUP_HELD, 0u);
    EXPECT_EQ(data_->snapCancel, 1);
    EXPECT_EQ(data_->snapHoldupRef.seconds + 20, data_->engineTime.seconds);
}

// A fresh engine has no reference yet: its first check must not read the
// whole time since the GPS epoch as a hold-up and cancel the first capture.
TEST_F(ModeCapture, HoldUpTakesItsFirstReferenceWithoutCancelling)
{
    data_->snapRequest.snapLength = 100;
    // An all-zero reference means none has been taken. Read as a time, week 2400 and 522000 s
    // would lie 1452042000 s after it, far over the 20 s limit.
    data_->snapHoldupRef = VlHardwareTimeRef{};
    data_->engineTime.week = 2400;
    data_->engineTime.seconds = 522000;
    data_->engineTime.ticks = 1u << 30;
    ASSERT_EQ(CheckSnapHoldupTime(nullptr, Data(), 0), 0);
    EXPECT_EQ(data_->snapCancel, 0);
    EXPECT_EQ(data_->snapHoldupStatus & FM_SNAP_HOLDUP_HELD, 0u);
    EXPECT_EQ(data_->snapHoldupRef.seconds, 522000u);
    data_->engineTime.seconds += 20;  // from then on the bound holds
    EXPECT_EQ(CheckSnapHoldupTime(nullptr, Data(), 0), -3);
}

TEST_F(ModeCapture, TrackingWaitHandsTheCaptureToTheBitDecoder)
{
    RawRequest(20);
    // The request has to come before the wait. The user data is the aiding helper itself, passed
    // as a plain pointer.
    ASSERT_EQ(RequestNoneTrackingSnap(reinterpret_cast<void*>(&DetectSatellitesAidingHelper), Data(), 0), 0);
    // Both pointers are cleared after the request, so the values checked below can only come from
    // the wait.
    data_->snapBufferVirtual = 0;
    data_->strips.bitJob.pSamples = nullptr;
    ASSERT_GE(TrackSatellitesSnapWait(nullptr, Data(), 0), 0);
    ASSERT_NE(data_->snapBufferVirtual, 0u);
    // The decoder gets the address of the capture buffer and not a copy, so its samples last only
    // as long as that buffer keeps this capture.
    EXPECT_EQ(static_cast<const void*>(data_->strips.bitJob.pSamples), VlHardwareDataPointer(data_->snapBufferVirtual));
}

TEST_F(ModeCapture, RequestedDetectionSnapIsWaitedFor)
{
    RawRequest(20);
    // Set so that the helper's effect can be seen: it clears the flag, which shows that the
    // request called the function given as user data.
    data_->snapRequest.dataBitAiding = 1;
    ASSERT_EQ(RequestNoneTrackingSnap(reinterpret_cast<void*>(&DetectSatellitesAidingHelper), Data(), 0), 0);
    EXPECT_EQ(data_->snapRequest.dataBitAiding, 0);  // the helper ran
    EXPECT_TRUE(VlbdrvLastCapture().armed);
    data_->snapBufferVirtual = 0;
    ASSERT_GE(FmServiceSnapWait(nullptr, Data(), 0), 0);
    EXPECT_NE(data_->snapBufferVirtual, 0u);
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
