/*
 * Drives the mode machine, the cycle machine and single handlers against fakes. FakeClock fills
 * the schedule from gRows, and scripted one-state machines take the place of tracking and the
 * downloads. A case sets request masks, predicted satellites and schedule rows, runs a machine,
 * then checks which script ran, with which snap kind and result. The fakes are plain functions
 * reached through gVlModeSeams, so their inputs and records are globals of the file, and Fresh has
 * to clear them between cases that must not see each other's traces.
 */
#include "engine/modes/aiding_while_tracking/aiding_while_tracking.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/modes/aiding_while_tracking/awt_bookkeeping.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

std::vector<uint32_t> gKindsSeen;  // the snap kind when each scripted machine ran

// A nested machine that answers from the rig's script and notes the snap kind.
int32_t Scripted(void* userData, void* context, int32_t previousResult)
{
    // Noted while the nested machine runs, because the terminate state overwrites snapKind with 11
    // before the cycle returns.
    gKindsSeen.push_back(static_cast<VlAgpsData*>(context)->snapKind);
    return vl_mode_test::ScriptedMode(userData, context, previousResult);
}

// Builds a machine of one handler state. NAME is also passed as the user data and has to match the
// name given to Script and expected in modesRun, or the scripted results are not found. The
// const_cast is there because userData is not a pointer to const.
#define AWT_TEST_MACHINE(ID, NAME)                                                                          \
    constexpr VlStateMachineState k##ID##States[] = {{.kind = VL_STATE_KIND_HANDLER,                        \
                                                      .action = {.handler = Scripted},                      \
                                                      .numConditions = 0,                                   \
                                                      .pConditions = nullptr,                               \
                                                      .numActions = 0,                                      \
                                                      .pActions = nullptr,                                  \
                                                      .userData = const_cast<char*>(NAME),                  \
                                                      .name = NAME}};                                       \
    constexpr VlStateMachine k##ID = {.name = NAME, .pStates = k##ID##States, .numStates = 1};
AWT_TEST_MACHINE(SingleTrackScript, "SingleTrack")
AWT_TEST_MACHINE(EphScript, "HandleEphSF")
AWT_TEST_MACHINE(AlmanacScript, "HandleAlmanacSF")
AWT_TEST_MACHINE(TlmScript, "DownloadTlm")
AWT_TEST_MACHINE(NcfixScript, "Ncfix")
#undef AWT_TEST_MACHINE

// A scheduled row of the fake snap clock.
struct Row {
    // Compared with the tracking period; the stamp fields below give the subframe and the whole
    // second of the capture.
    uint32_t leadMs;
    uint32_t seconds;
    uint32_t nanoseconds;
};
std::map<uint32_t, Row> gRows;  // by kind
// Returned by FakeClock after it has filled the schedule; a negative value makes the cycle skip
// its capture.
int32_t gClockRc = 0;
// Gains one entry for each clock call. RunCycle does not clear it, so a test of two cycles can
// compare their masks.
std::vector<uint16_t> gClockMasks;
std::vector<uint32_t> gPage25Clears;
std::vector<std::string> gRefreshes;

// Indexed by snap kind. Kind 10 has -0.12 s, so a stamp of 6.8 s means 6.68 s, which lies 0.68 s
// into subframe index 1.
constexpr double kOffsets[11] = {0.0, -0.5, 0.72, 1.02, 0.0, 0.6, 0.0, 0.0, 0.68, 1.0, -0.12};
constexpr uint16_t kWeek = 2300;

// Fills the schedule as the snap clock does: one row per kind of the mask.
int32_t FakeClock(VlAgpsData* p)
{
    gVlModeTestRig->Record("FmMultiCallClock");
    gClockMasks.push_back(p->multiSnapMask);
    FmServiceState& s = p->service;
    // All slots are wiped first, so a row from an earlier cycle cannot be found under a kind that
    // is no longer in the mask.
    for (uint32_t i = 0; i < FM_SCHEDULE_SLOTS; ++i) {
        s.scheduleKinds[i] = 0;
        s.scheduleOffsets[i] = 0.0;
        s.scheduleLeadMs[i] = 0;
        s.scheduleStamps[i] = VlHardwareTimeRef{};
    }
    uint32_t n = 0;
    // Rows are packed in ascending kind order, so slot and kind differ: a mask of 0x401 puts kind
    // 0 in slot 0 and kind 10 in slot 1.
    for (uint32_t k = 0; k < 11; ++k) {
        if ((p->multiSnapMask & (1u << k)) == 0) continue;
        auto it = gRows.find(k);
        s.scheduleKinds[n] = static_cast<uint8_t>(k);
        s.scheduleOffsets[n] = kOffsets[k];
        // A kind in the mask without a row keeps a lead of 0 ms and a zero stamp. Zero counts as
        // within the period, so a case that wants a kind refused for its lead must give it a row.
        if (it != gRows.end()) {
            s.scheduleLeadMs[n] = it->second.leadMs;
            s.scheduleStamps[n] = VlHardwareTimeRef{
                .ticks = 1, .week = kWeek, .seconds = it->second.seconds, .nanoseconds = it->second.nanoseconds};
        }
        ++n;
    }
    // Kind 11 closes the schedule and is not included in scheduleCount.
    s.scheduleKinds[n] = 11;
    s.scheduleCount = n;
    return gClockRc;
}

const VlModeSeams* AwtSeams()
{
    // Static, since gVlModeSeams keeps the pointer after this function returns. Tests that need
    // another seam copy the table and install the copy.
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.multiCallClock = FakeClock;
        s.singleTrack = &kSingleTrackScript;
        s.awtHandleEphSF = &kEphScript;
        s.awtHandleAlmanacSF = &kAlmanacScript;
        s.awtDownloadTlm = &kTlmScript;
        s.awtNcfix = &kNcfixScript;
        s.updateHalfRangesFactor = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("UpdateHalfRangesFactor");
            return 0;
        };
        s.updateReqEphemerisFlags = [](VlAgpsData*) -> int32_t {
            // The refresh seams only note their type, so a test can check the order in which the
            // terminate state calls them.
            gRefreshes.push_back("ephemeris");
            return 0;
        };
        s.updateReqTlmFlags = [](VlAgpsData*) -> int32_t {
            gRefreshes.push_back("tlm");
            return 0;
        };
        s.updateReqAlmanacFlags = [](VlAgpsData*) -> int32_t {
            gRefreshes.push_back("almanac");
            return 0;
        };
        s.updateReqIonosphereFlags = [](VlAgpsData*) -> int32_t {
            gRefreshes.push_back("ionosphere");
            return 0;
        };
        s.clearAlmanacPage25Data = [](VlAgpsData*, uint32_t mode) -> int32_t {
            gPage25Clears.push_back(mode);
            return 0;
        };
        return s;
    }();
    return &seams;
}

class AidingWhileTrackingTest : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because Fresh already uses data_ and rig_.
        VlModeTest::SetUp();
        Fresh();
    }
    // Everything the sub-mode reads back to the start of a case.
    void Fresh()
    {
        // Installed again each time, since a test may have put in a table of its own.
        gVlModeSeams = AwtSeams();
        VlModeRecordReset();
        rig_.calls.clear();
        rig_.modesRun.clear();
        rig_.modeResults.clear();
        gKindsSeen.clear();
        data_->modeCancel = 0;
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        VlAutonomousOf(data_)->download = FmDownloadList{};
        gRows.clear();
        gClockRc = 0;
        gClockMasks.clear();
        gPage25Clears.clear();
        gRefreshes.clear();
        for (auto& w : data_->subframeRequestMask) w = 0;
        data_->tlmRequestMask = 0;
        data_->almanacRequestMask = 0;
        data_->ionosphereDownload = 0;
        // The unit is 100 ms, so leads of up to 1000 ms are within the period.
        data_->active.trackPeriod = 10;  // 1 s
        data_->active.elevationLimit = 0.0;
        for (uint32_t& i : data_->ncfixInterval) i = 0;
        data_->snapRequest.aiding = AgpsAiding{};
        data_->multiSnapMask = 0;
        data_->navReset = 0;
        // Capture time 100 s into the week: page 4, subframe 0 (101 s).
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = 100, .nanoseconds = 0};
        VlModeRecord& m = *VlModeRecordOf(data_);
        // With a factor of 1 the satellite condition admits whatever the predicted list holds, so
        // the mode tests cycle until they change something.
        m.track.halfRangesFactor = 1;
        m.loop.preSnapFixDone = 0;
    }
    void TearDown() override
    {
        // Reset before the base tear-down, while data_ can still be used.
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        VlModeTest::TearDown();
    }
    // Replaces the whole prediction list, so a second call does not add to the first.
    void Predict(std::initializer_list<std::pair<uint8_t, uint16_t>> prnSource)
    {
        AgpsAiding& list = data_->snapRequest.aiding;
        list = AgpsAiding{};
        for (const auto& [prn, source] : prnSource) {
            AgpsAidingEntry& e = list.entries[list.count++];
            e.prn = prn;
            e.source = source;
            e.elevation = 30000;
        }
    }
    int32_t RunCycle()
    {
        // Only the rig's records of calls and machines are cleared; request masks, flags and noted
        // clock masks carry over to the next cycle.
        rig_.calls.clear();
        rig_.modesRun.clear();
        return VlStateMachineRun(&kVlAidingWhileTrackingCycle, data_, 0, nullptr, nullptr);
    }
    void Script(const std::string& machine, std::initializer_list<int32_t> results)
    {
        // Replaces the results still queued for the machine. Each run takes one, so the list also
        // sets how many runs the machine can answer before its script is empty.
        rig_.modeResults[machine] = std::deque<int32_t>(results);
    }
};

// Which machine a cycle runs, and what it leaves in the record.
struct RouteCase {
    const char* name;
    // One mask per ephemeris subframe, copied to subframeRequestMask in the same order.
    uint32_t ephNeeded[3];
    uint32_t tlmNeeded;
    uint32_t almanacNeeded;
    uint16_t source;  // of the only predicted satellite, PRN 9
    uint32_t snapSecond;
    std::map<uint32_t, Row> rows;
    uint8_t trackingSession;
    // Preset for downloadSnapTaken: 1 makes the cycle ask for kind 8 as if the previous one had
    // made a download.
    uint8_t downloadTaken;
    const char* machine;
    // Kind seen by the nested machine, not the 11 left after the cycle.
    uint32_t snapKind;
    uint8_t subframeIndex;
};

TEST_F(AidingWhileTrackingTest, CycleRoutesToTheMachineOfTheDueCapture)
{
    // PRN n uses bit n - 1.
    const uint32_t p9 = 1u << 8;
    const RouteCase cases[] = {
        // Nothing needed: the ordinary capture, kind 0.
        {"nothing needed", {0, 0, 0}, 0, 0, 0x01, 100, {{0, {300, 101, 0}}, {8, {200, 101, 680000000}}}, 0, 0,
         "SingleTrack", 0, 0},
        // After a download capture kinds 0 and 8 in different seconds: kind 8.
        {"kind 8 after a download", {0, 0, 0}, 0, 0, 0x01, 100, {{0, {300, 102, 0}}, {8, {200, 101, 680000000}}}, 0,
         1, "SingleTrack", 8, 0},
        {"kinds 0 and 8 same second", {0, 0, 0}, 0, 0, 0x01, 100, {{0, {300, 101, 0}}, {8, {200, 101, 680000000}}},
         0, 1, "SingleTrack", 0, 0},
        // Subframe 2 due and kind 10 starts 0.68 s into subframe index 1.
        {"ephemeris subframe", {0, p9, 0}, 0, 0, 0x01, 100, {{0, {300, 101, 0}}, {10, {800, 6, 800000000}}}, 0, 0,
         "HandleEphSF", 10, 1},
        // The same capture 1.5 s ahead with a 1-s period: tracked instead.
        {"subframe beyond the period", {0, p9, 0}, 0, 0, 0x01, 100, {{0, {300, 101, 0}}, {10, {1500, 6, 800000000}}},
         0, 0, "SingleTrack", 0, 0},
        // Kind 10 in subframe 4 while only ephemeris is due: no guard fires.
        {"subframe 4 with only ephemeris due", {p9, p9, p9}, 0, 0, 0x01, 100,
         {{0, {300, 101, 0}}, {10, {800, 18, 800000000}}}, 0, 0, "SingleTrack", 0, 0},
        // PRN 3's almanac is on page 3 of subframe 5; capture time 70 s -> page 3.
        {"almanac page", {0, 0, 0}, 0, 1u << 2, 0x01, 70, {{0, {300, 71, 0}}, {10, {800, 24, 800000000}}}, 0, 0,
         "HandleAlmanacSF", 10, 4},
        {"almanac page in subframe 2", {0, 0, 0}, 0, 1u << 2, 0x01, 70,
         {{0, {300, 71, 0}}, {10, {800, 12, 800000000}}}, 0, 0, "SingleTrack", 0, 0},
        {"tlm", {0, 0, 0}, p9, 0, 0x01, 100, {{0, {300, 101, 0}}, {3, {500, 102, 20000000}}}, 0, 0, "DownloadTlm", 3,
         0},
        {"tlm beyond the period", {0, 0, 0}, p9, 0, 0x01, 100, {{0, {300, 101, 0}}, {3, {1001, 102, 20000000}}}, 0, 0,
         "SingleTrack", 0, 0},
        // PRN 9 needs ephemeris but is predicted from the almanac only: NCFIX.
        {"ncfix", {p9, 0, 0}, 0, 0, 0x08, 100, {{0, {300, 101, 0}}, {4, {100, 13, 100000000}}}, 1, 0, "Ncfix", 4, 0},
        {"ncfix on a 6-s boundary in a session", {p9, 0, 0}, 0, 0, 0x08, 100,
         {{0, {300, 101, 0}}, {4, {100, 12, 100000000}}}, 1, 0, "SingleTrack", 0, 0},
        {"ncfix on a 6-s boundary outside a session", {p9, 0, 0}, 0, 0, 0x08, 100,
         {{0, {300, 101, 0}}, {4, {100, 12, 100000000}}}, 0, 0, "Ncfix", 4, 0},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Must precede the case's own settings, since it resets the masks, the rows and both flags
        // set below.
        Fresh();
        for (uint32_t k = 0; k < 3; ++k) data_->subframeRequestMask[k] = c.ephNeeded[k];
        data_->tlmRequestMask = c.tlmNeeded;
        data_->almanacRequestMask = c.almanacNeeded;
        Predict({{9, c.source}});
        data_->snapRequest.startStamp.seconds = c.snapSecond;
        gRows = c.rows;
        VlAwtState& a = *VlAwtStateOf(data_);
        a.trackingSessionFlag = c.trackingSession;
        a.downloadSnapTaken = c.downloadTaken;
        Script(c.machine, {0});
        EXPECT_EQ(RunCycle(), 0);
        ASSERT_FALSE(rig_.modesRun.empty());
        EXPECT_EQ(rig_.modesRun.front(), c.machine);
        EXPECT_EQ(rig_.modesRun.size(), 1u);
        // The cycle ends with the multi-snap mask cleared and kind 11.
        EXPECT_EQ(data_->multiSnapMask, 0);
        EXPECT_EQ(data_->snapKind, FM_AWT_KIND_SERVICE_TIMED);
        ASSERT_EQ(gClockMasks.size(), 1u);
        // The kind chosen is the one the clock was asked for.
        EXPECT_EQ(gKindsSeen, std::vector<uint32_t>{c.snapKind});
        if (c.snapKind != 0) {
            EXPECT_NE(gClockMasks[0] & (1u << c.snapKind), 0u);
        }
        // PrepareFlags zeroes the index and only an accepted subframe sets it. In the almanac case
        // 24.8 s - 0.12 s = 24.68 s gives index 4: the ephemeris guard refuses it and the almanac
        // guard stores it.
        EXPECT_EQ(VlDownloadChannelsOf(data_)->captureSubframeIndex, c.subframeIndex);
        const bool recovered = rig_.Find("HandleHardwareRecovery") != nullptr;
        // The tracking path jumps straight to termination, so the recovery call marks the download
        // paths.
        EXPECT_EQ(recovered, std::string(c.machine) != "SingleTrack");
    }
}

TEST_F(AidingWhileTrackingTest, GuardsSetTheSnapKindOfTheirCapture)
{
    struct Case {
        const char* name;
        int32_t (*guard)(void*, void*, int32_t, int32_t);
        uint16_t mask;
        uint32_t kind;
        Row row;
        int32_t expected;
        uint32_t snapKind;
    };
    const Case cases[] = {
        {"tlm", NotTlmCond, FM_AWT_MASK_TLM, 3, {1000, 102, 0}, 0, 3},
        {"tlm without its mask bit", NotTlmCond, 0, 3, {500, 102, 0}, 1, 0},
        {"tlm not scheduled", NotTlmCond, FM_AWT_MASK_TLM, 99, {500, 102, 0}, 1, 0},
        {"ncfix", NotNcfixCond, FM_AWT_MASK_NCFIX, 4, {1000, 13, 0}, 0, 4},
        {"ncfix one ms beyond", NotNcfixCond, FM_AWT_MASK_NCFIX, 4, {1001, 13, 0}, 1, 0},
        {"ncfix without its mask bit", NotNcfixCond, 0, 4, {100, 13, 0}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlAwtState& a = *VlAwtStateOf(data_);
        a.trackingSessionFlag = 1;
        a.downloadSnapTaken = 0;
        data_->snapKind = 0;
        gRows.clear();
        if (c.kind < 11) gRows[c.kind] = c.row;
        // The schedule is built from the kind alone and the mask then replaced, so the schedule
        // test and the mask test of a guard can fail separately. Kind 99 schedules only kind 0,
        // which leaves the guard without a row for its own kind.
        data_->multiSnapMask = static_cast<uint16_t>(1u << (c.kind < 11 ? c.kind : 0));
        FakeClock(data_);
        data_->multiSnapMask = c.mask;
        EXPECT_EQ(c.guard(nullptr, data_, 0, 0), c.expected);
        EXPECT_EQ(data_->snapKind, c.snapKind);
        if (c.guard == NotNcfixCond) {
            // The flag may change only on acceptance, because it alters what the next cycle asks
            // for.
            EXPECT_EQ(a.downloadSnapTaken, c.expected == 0 ? 1 : 0);
        }
    }
}

TEST_F(AidingWhileTrackingTest, SubframeRequiredByIndexAndKind)
{
    VlDownloadChannelState& d = *VlDownloadChannelsOf(data_);
    struct Case {
        uint32_t seconds;
        uint32_t ns;
        double offset;
        uint8_t flag;
        uint32_t due[5];
        int32_t expected;
        uint8_t index;
    };
    // start + offset decides: 5.9 s + 0.12 s lies in subframe index 1.
    const Case cases[] = {
        {0, 800000000, -0.12, 1, {1, 0, 0, 0, 0}, 0, 0},
        {5, 900000000, 0.12, 1, {0, 1, 0, 0, 0}, 0, 1},
        {5, 900000000, 0.0, 1, {0, 1, 0, 0, 0}, -3, 0},
        {12, 800000000, -0.12, 1, {0, 0, 0, 0, 0}, -3, 0},
        {18, 800000000, -0.12, 1, {1, 1, 1, 1, 1}, -3, 0},
        {18, 800000000, -0.12, 0, {0, 0, 0, 1, 0}, 0, 3},
        {24, 800000000, -0.12, 0, {0, 0, 0, 1, 1}, 0, 4},
        {54, 800000000, -0.12, 0, {1, 1, 1, 0, 1}, 0, 4},
        {36, 800000000, -0.12, 0, {1, 1, 1, 1, 1}, -3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " flag " << int(c.flag));
        // Zeroed before each call, so a refusal that still wrote an index above 0 would show.
        d.captureSubframeIndex = 0;
        for (uint32_t k = 0; k < 5; ++k) d.subframeDue[k] = c.due[k];
        const AgpsTime start{.week = kWeek, .seconds = c.seconds, .nanoseconds = c.ns};
        EXPECT_EQ(CheckIfSubFrameRequired(data_, &start, c.offset, c.flag), c.expected);
        EXPECT_EQ(d.captureSubframeIndex, c.index);
    }
}

TEST_F(AidingWhileTrackingTest, DownloadMachinesEndThroughRecoveryTrackingDoesNot)
{
    const uint32_t p9 = 1u << 8;
    struct Case {
        const char* machine;
        int32_t result;
        int32_t cycleResult;
    };
    // Positive and negative results both have to come out of the cycle unchanged, after recovery
    // for the downloads and without it for tracking.
    const Case cases[] = {{"HandleEphSF", 0, 0},  {"HandleEphSF", -3, -3},   {"DownloadTlm", 5, 5},
                          {"DownloadTlm", -7, -7}, {"SingleTrack", -3, -3}, {"SingleTrack", 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " " << c.result);
        Fresh();
        Predict({{9, 0x01}});
        if (std::string(c.machine) == "HandleEphSF") {
            data_->subframeRequestMask[0] = p9;
            // 0.8 s - 0.12 s = 0.68 s lies in subframe index 0, the one requested through the
            // first mask.
            gRows = {{0, {300, 101, 0}}, {10, {800, 0, 800000000}}};
        } else if (std::string(c.machine) == "DownloadTlm") {
            data_->tlmRequestMask = p9;
            gRows = {{0, {300, 101, 0}}, {3, {800, 102, 20000000}}};
        } else {
            gRows = {{0, {300, 101, 0}}};
        }
        Script(c.machine, {c.result});
        EXPECT_EQ(RunCycle(), c.cycleResult);
        EXPECT_EQ(rig_.modesRun, std::vector<std::string>{c.machine});
        const bool download = std::string(c.machine) != "SingleTrack";
        EXPECT_EQ(rig_.Find("HandleHardwareRecovery") != nullptr, download);
        EXPECT_NE(rig_.Find("UpdateHalfRangesFactor"), nullptr);
    }
}

TEST_F(AidingWhileTrackingTest, NcfixFallsThroughToRecovery)
{
    // Ephemeris is wanted for PRN 9 while its source is 0x08, the combination that makes the cycle
    // ask for an NCFIX search.
    data_->subframeRequestMask[0] = 1u << 8;
    Predict({{9, 0x08}});
    gRows = {{0, {300, 101, 0}}, {4, {100, 13, 100000000}}};
    Script("Ncfix", {0});
    // The Ncfix state has no action rows, so recovery is reached by falling through, and the
    // scripted 0 is still the result of the cycle.
    EXPECT_EQ(RunCycle(), 0);
    EXPECT_EQ(rig_.modesRun, std::vector<std::string>{"Ncfix"});
    EXPECT_NE(rig_.Find("HandleHardwareRecovery"), nullptr);
    // The next cycle asks for kind 8 after the NCFIX capture.
    Script("SingleTrack", {0});
    VlAwtStateOf(data_)->ncfixJobState = 1;  // the job still runs: no second NCFIX
    EXPECT_EQ(RunCycle(), 0);
    ASSERT_EQ(gClockMasks.size(), 2u);
    EXPECT_EQ(gClockMasks[0], FM_AWT_MASK_NCFIX | FM_AWT_MASK_TRACKING);
    // Kind 8 is asked for because the NCFIX guard set downloadSnapTaken in the first cycle; the
    // NCFIX bit is absent because the job is marked as running.
    EXPECT_EQ(gClockMasks[1], FM_AWT_MASK_TRACKING | FM_AWT_MASK_TRACKING_AFTER);
}

TEST_F(AidingWhileTrackingTest, FailedFlagsOrClockSkipTheCapture)
{
    struct Case {
        const char* name;
        int32_t clockRc;
        uint8_t cancel;
        int32_t expected;
    };
    // The invalid-time case also takes the 10 ms pause of CalculateMultiSnapsTime.
    const Case cases[] = {{"time invalid", -4107, 0, -4107}, {"recovered", -61, 0, -61}, {"cancelled", 0, 1, -22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        gRows = {{0, {300, 101, 0}}};
        gClockRc = c.clockRc;
        data_->modeCancel = c.cancel;
        EXPECT_EQ(RunCycle(), c.expected);
        EXPECT_TRUE(rig_.modesRun.empty());
        EXPECT_NE(rig_.Find("HandleHardwareRecovery"), nullptr);
        // A cancelled cycle fails in PrepareFlags, before the clock is called; the other cases
        // fail in the clock itself.
        EXPECT_EQ(gClockMasks.size(), c.cancel != 0 ? 0u : 1u);
        // Shows that the terminate state ran although no capture was made.
        EXPECT_EQ(data_->snapKind, FM_AWT_KIND_SERVICE_TIMED);
    }
}

TEST_F(AidingWhileTrackingTest, TerminateRefreshesStoredTypesInOrderAndExits)
{
    VlTrackLoopRegion& l = VlModeRecordOf(data_)->loop;
    // The bits are given in another order than the expected calls, since the order comes from the
    // refresh table. 0x8000 belongs to no row.
    l.requiredFlagsUpdate = FM_REQ_UPDATE_ALMANAC | FM_REQ_UPDATE_EPHEMERIS | FM_REQ_UPDATE_IONOSPHERE |
                            FM_REQ_UPDATE_TLM | 0x8000;
    data_->multiSnapMask = 0x401;
    data_->snapKind = 10;
    EXPECT_EQ(AidingWhileTrackingTerminate(nullptr, data_, -3), -3);
    EXPECT_EQ(gRefreshes, (std::vector<std::string>{"ephemeris", "tlm", "almanac", "ionosphere"}));
    EXPECT_EQ(l.requiredFlagsUpdate, 0x8000u);  // bits of nobody's refresh stay
    EXPECT_EQ(data_->multiSnapMask, 0);
    EXPECT_EQ(data_->snapKind, 11u);
    gRefreshes.clear();
    l.requiredFlagsUpdate = FM_REQ_UPDATE_TLM;
    // With one bit set only that type is refreshed, and a positive result passes through as the
    // negative one did.
    EXPECT_EQ(AidingWhileTrackingTerminate(nullptr, data_, 4), 4);
    EXPECT_EQ(gRefreshes, std::vector<std::string>{"tlm"});
    // The tracking exit: the cancel byte set, the cycle leaves as -22.
    l.exitRequestBits = 1;
    // The incoming result is 0, so the -22 can only come from the cancel byte that the tracking
    // exit sets during this call.
    EXPECT_EQ(AidingWhileTrackingTerminate(nullptr, data_, 0), -22);
    EXPECT_EQ(data_->modeCancel.load(), 1);
}

TEST_F(AidingWhileTrackingTest, SatsCondForAidingCases)
{
    struct Case {
        const char* name;
        uint8_t uhs;
        uint8_t filter;
        uint16_t factor;
        uint32_t counted;  // entries with source bit 0x04
        uint32_t navReset;
        int32_t expected;
    };
    // The minimum is set to 6 below, so five and six counted satellites lie on either side of the
    // limit for a factor of 2. One window admits even nine.
    const Case cases[] = {
        {"one window", 0, 0, 1, 9, 0, 1},          {"no window", 0, 0, 0, 0, 0, 1},
        {"two windows few sats", 0, 0, 2, 5, 0, 1}, {"two windows at the minimum", 0, 0, 2, 6, 0, 0},
        {"three windows", 0, 0, 3, 0, 0, 0},        {"ultra-high sensitivity", 1, 0, 1, 0, 0, 0},
        {"output filter", 0, 1, 1, 0, 0, 0},        {"nav reset requested", 0, 0, 1, 0, 1, 0},
        {"nav reset 6", 0, 0, 1, 0, 6, 1},
    };
    data_->aidingFilterMinSats = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlModeRecord& m = *VlModeRecordOf(data_);
        m.ultraHighSensitivity = c.uhs;
        m.track.outputFilterActive = c.filter;
        m.track.halfRangesFactor = c.factor;
        data_->navReset = c.navReset;
        data_->snapRequest.aiding = AgpsAiding{};
        for (uint32_t i = 0; i < 9; ++i) {
            AgpsAidingEntry& e = data_->snapRequest.aiding.entries[data_->snapRequest.aiding.count++];
            e.prn = static_cast<uint8_t>(i + 1);
            // Both values mark a predicted satellite, but only 0x05 contains the counted bit 0x04.
            e.source = i < c.counted ? 0x05 : 0x01;
        }
        EXPECT_EQ(SatsCondForAiding(nullptr, data_, 0, 0), c.expected);
        EXPECT_EQ(AidingWhileTrackingSMCond(nullptr, data_, 0, 0), c.expected);
        // A previous result of -22 refuses even where the satellites admit.
        EXPECT_EQ(AidingWhileTrackingSMCond(nullptr, data_, 0, -22), 0);
    }
}

TEST_F(AidingWhileTrackingTest, ModeRepeatsCyclesUntilTheSatellitesRefuse)
{
    struct Case {
        const char* name;
        void (*refuse)(VlAgpsData* p);
    };
    const Case cases[] = {
        {"ultra-high sensitivity", [](VlAgpsData* p) { VlModeRecordOf(p)->ultraHighSensitivity = 1; }},
        {"output filter", [](VlAgpsData* p) { VlModeRecordOf(p)->track.outputFilterActive = 1; }},
        {"nav reset", [](VlAgpsData* p) { p->navReset = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        gRows = {{0, {300, 101, 0}}};
        // Two good cycles and a failed one, then the guard refuses.
        Script("SingleTrack", {0, 0, -3});
        VlAwtState& a = *VlAwtStateOf(data_);
        // The refusal comes with the third cycle's capture.
        static void (*sRefuse)(VlAgpsData*) = nullptr;
        // Held in a static because a seam is a plain function pointer: the lambda that reads it
        // cannot capture the case.
        sRefuse = c.refuse;
        VlModeSeams seams = *AwtSeams();
        seams.updateHalfRangesFactor = [](VlAgpsData* p) -> int32_t {
            // This seam is called from the terminate state after the capture, so a count of 3
            // means the third cycle is ending and the condition sees the refusal before a fourth.
            if (gVlModeTestRig->modesRun.size() == 3) sRefuse(p);
            return 0;
        };
        gVlModeSeams = &seams;
        const int32_t rc = VlStateMachineRun(&kVlAidingWhileTrackingMode, data_, 0, nullptr, nullptr);
        const auto cycles = static_cast<uint32_t>(rig_.modesRun.size());
        // The failed third cycle does not end the mode by itself; its -3 is kept as the last
        // result while the condition refuses and the termination passes it on.
        EXPECT_EQ(rc, -3);
        EXPECT_EQ(cycles, 3u);
        EXPECT_EQ(a.trackingSessionFlag, 1);
        EXPECT_EQ(a.keepLastSnapStart, 1);
        EXPECT_EQ(a.currentPage, 0);  // the loop termination ran
        EXPECT_EQ(gPage25Clears, std::vector<uint32_t>{1});
        // The local table is about to go out of scope, so the shared one has to be put back first.
        gVlModeSeams = AwtSeams();
    }
}

TEST_F(AidingWhileTrackingTest, ModeEndsOnTrackingExitAndOnCancel)
{
    gRows = {{0, {300, 101, 0}}};
    data_->almanacRequestMask = 1;  // almanac still wanted: page-25 state kept
    // The 0 repeats the cycle and the -19 ends the mode without another try, hence two runs.
    Script("SingleTrack", {0, -19});
    EXPECT_EQ(VlStateMachineRun(&kVlAidingWhileTrackingMode, data_, 0, nullptr, nullptr), -19);
    EXPECT_EQ(rig_.modesRun.size(), 2u);
    EXPECT_TRUE(gPage25Clears.empty());
    rig_.modesRun.clear();
    // The script runs dry: -22 with the cancel byte.
    Script("SingleTrack", {1});
    // The second cycle finds no scripted result and is cancelled. Its -22 goes back to the cycle
    // state, where the condition refuses.
    EXPECT_EQ(VlStateMachineRun(&kVlAidingWhileTrackingMode, data_, 0, nullptr, nullptr), -22);
    EXPECT_EQ(rig_.modesRun.size(), 2u);
    // Cancelled before it starts: straight to the termination.
    rig_.modesRun.clear();
    // Nothing has reset the cancel byte since the run before, so the initial state fails and no
    // cycle starts.
    EXPECT_EQ(VlStateMachineRun(&kVlAidingWhileTrackingMode, data_, 0, nullptr, nullptr), -22);
    EXPECT_TRUE(rig_.modesRun.empty());
}

TEST_F(AidingWhileTrackingTest, LoopTerminationCompactsTheDownloadList)
{
    RawResults& list = VlAutonomousOf(data_)->download.list;
    const uint8_t prns[] = {4, 7, 8, 20};
    for (uint8_t prn : prns) list.measurements[list.count++].prn = prn;
    // Bit 19 stands for PRN 20, the last of the four entries, so it has to move to the front when
    // the others are dropped.
    data_->subframeRequestMask[2] = 1u << 19;  // only PRN 20 still needs a subframe
    VlAwtStateOf(data_)->currentPage = 7;
    // The incoming result must come back unchanged, whatever happens to the list.
    EXPECT_EQ(AidingWhileTrackingLoopTermination(nullptr, data_, -5), -5);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.measurements[0].prn, 20);
    EXPECT_EQ(VlAwtStateOf(data_)->currentPage, 0);
}

}  // namespace
