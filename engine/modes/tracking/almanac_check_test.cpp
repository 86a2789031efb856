/*
 * Tests the almanac check, the look for risen satellites and the upkeep of the download list
 * against a real engine data block. The predictions are replaced by seams that hand out global
 * lists, so each test decides what the almanac and the ephemeris see and then reads back flags,
 * masks and records. The seams are plain function pointers and cannot capture the fixture, which
 * is why their inputs and call logs are globals. The second fixture builds on the first and adds
 * the above-horizon seam and an empty download state.
 */
#include "engine/modes/tracking/almanac_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/almanac.h"
#include "engine/comm/comm_messages.h"
#include "engine/comm/comm_mgr.h"
#include "engine/core/engine_requests.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

constexpr uint16_t kWeek = 2190;
constexpr uint32_t kSecond = 40960;  // toa 10 x 4096 s

// The default source 0 has no bit in common with any source mask, so such entries pass the
// ephemeris filters.
AgpsAiding List(std::initializer_list<uint8_t> prns, uint16_t source = 0)
{
    AgpsAiding l{};
    for (uint8_t prn : prns) {
        l.entries[l.count].prn = prn;
        l.entries[l.count].source = source;
        ++l.count;
    }
    return l;
}

// What the two predictions give, per source selector.
AgpsAiding gAlmanacList{};
AgpsAiding gEphemerisList{};
// The three logs grow by one entry per prediction, so one run of the almanac check adds two to
// each.
std::vector<int32_t> gSelectors;
std::vector<double> gMasks;
std::vector<uint8_t> gAlmanacOptions;

class AlmanacCheckTest : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because the lines below copy its seam table and write to
        // data_.
        VlModeTest::SetUp();
        // Copying the table keeps the other seams as they were; only the prediction is replaced.
        seams_ = *gVlModeSeams;
        seams_.calcAidingBySource = [](VlTracking*, const AgpsTime*, double mask, AgpsAiding* pList, int32_t flags,
                                       uint8_t almanacOption) -> int32_t {
            gSelectors.push_back(flags);
            gMasks.push_back(mask);
            gAlmanacOptions.push_back(almanacOption);
            *pList = flags == 1 ? gAlmanacList : gEphemerisList;
            // An empty list also reports an error code, which the code under test must treat as no
            // satellites rather than as a failure.
            return pList->count == 0 ? -6 : 0;
        };
        gVlModeSeams = &seams_;
        // The globals outlive the fixture object, so what an earlier test left in them is cleared
        // here.
        gSelectors.clear();
        gMasks.clear();
        gAlmanacOptions.clear();
        gAlmanacList = AgpsAiding{};
        gEphemerisList = AgpsAiding{};
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = kSecond, .nanoseconds = 0};
        // The predictions use engineTime and the expiry query uses startStamp; equal values keep
        // both on the same instant.
        data_->engineTime = data_->snapRequest.startStamp;
        void* p = nullptr;
        ASSERT_EQ(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_ALMANAC, &p), 0);
        almanac_ = static_cast<VlAgpsAlmanacCollection*>(p);
    }
    // A current, healthy record for each PRN.
    void CurrentAlmanac(std::initializer_list<uint8_t> prns)
    {
        for (uint8_t prn : prns) {
            AlmanacData& r = almanac_->records[prn];
            r = AlmanacData{};
            r.prn = prn;
            r.week = kWeek;
            r.toa = static_cast<uint8_t>(kSecond / 4096);
            r.sqrtA = 5153u << 11;
        }
        almanac_->count = static_cast<uint8_t>(prns.size());
        almanac_->week = kWeek;
    }
    // A record with PRN 0 counts as empty, so this turns false once the almanac has been erased.
    bool AnyAlmanacRecord() const
    {
        for (const AlmanacData& r : almanac_->records)
            if (r.prn != 0) return true;
        return false;
    }

    VlModeSeams seams_{};
    VlAgpsAlmanacCollection* almanac_ = nullptr;
};

// The first two lists are what each source sees above the horizon; the next two set up the stored
// records that decide whether an absent satellite counts as missing.
struct ValidationCase {
    const char* name;
    std::vector<uint8_t> ephemeris;
    std::vector<uint8_t> almanac;
    std::vector<uint8_t> records;  // satellites with a current almanac record
    std::vector<uint8_t> expired;  // satellites whose record is years old
    uint8_t agree;
    uint8_t valid;
};

// In "one without record" PRN 3 is absent but not counted, so the total stays at three and the
// almanac survives. In "fifth counts instead" PRN 2 drops out the same way, but PRN 5 becomes the
// fourth. A condemned almanac reports agree as 1 even when the lists share nothing, as "four
// missing" shows.
TEST_F(AlmanacCheckTest, ValidationCounts)
{
    // Worked by hand: a satellite counts as missing when the ephemeris puts it
    // above 3 degrees, the almanac does not, and its almanac record is current;
    // the fourth missing one condemns the almanac.
    const std::vector<ValidationCase> cases = {
        {"four missing", {1, 2, 3, 4}, {}, {1, 2, 3, 4}, {}, 1, 0},
        {"three missing", {1, 2, 3}, {}, {1, 2, 3}, {}, 0, 1},
        {"one shared, three missing", {5, 1, 2, 3}, {5}, {1, 2, 3, 5}, {}, 1, 1},
        {"one without record", {1, 2, 3, 4}, {}, {1, 2, 4}, {}, 0, 1},
        {"fifth counts instead", {1, 2, 3, 4, 5}, {}, {1, 3, 4, 5}, {}, 1, 0},
        {"expired does not count", {1, 2, 3, 4}, {}, {1, 2, 4}, {3}, 0, 1},
        {"stops at the fourth", {1, 2, 3, 4, 9}, {9}, {1, 2, 3, 4, 9}, {}, 1, 0},
        {"no ephemeris satellite", {}, {1, 2}, {1, 2}, {}, 0, 1},
        {"all shared", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {}, 1, 1},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        *almanac_ = VlAgpsAlmanacCollection{};
        // Called once per satellite, because an initializer list cannot be made from a vector; the
        // records add up in the almanac emptied just above.
        for (uint8_t prn : c.records) CurrentAlmanac({prn});
        for (uint8_t prn : c.expired) {
            CurrentAlmanac({prn});
            // Week 1990 against 2190: the record is still present but long expired, so its
            // satellite must not count.
            almanac_->records[prn].week = kWeek - 200;
        }
        AgpsAiding eph{};
        for (uint8_t prn : c.ephemeris) eph.entries[eph.count++].prn = prn;
        AgpsAiding alm{};
        for (uint8_t prn : c.almanac) alm.entries[alm.count++].prn = prn;
        // Preset to the neutral answers, since the check writes only agree = 1 and valid = 0.
        uint8_t agree = 0;
        uint8_t valid = 1;
        EXPECT_EQ(CheckAlmanacValidation(data_, &alm, &eph, &agree, &valid), 0);
        EXPECT_EQ(agree, c.agree);
        EXPECT_EQ(valid, c.valid);
    }
}

// The almanac is asked first, with selector 1 and mask 0, then the ephemeris with selector 10 and
// a mask of 3 degrees.
TEST_F(AlmanacCheckTest, PredictionsUseBothSources)
{
    gAlmanacList = List({1, 2});
    gEphemerisList = List({3});
    AgpsAiding alm{};
    AgpsAiding eph{};
    // A leftover count that must not survive: the result holds the 2 satellites of the almanac
    // list.
    alm.count = 9;
    EXPECT_EQ(CalcAidingByAlmanacAndEphemeris(data_, &alm, &eph), 0);
    EXPECT_EQ(gSelectors, (std::vector<int32_t>{1, 10}));
    EXPECT_EQ(gAlmanacOptions, (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(gMasks.size(), 2u);
    EXPECT_DOUBLE_EQ(gMasks[0], 0.0);
    EXPECT_NEAR(gMasks[1], 3.0 * 3.14159265358979323846 / 180.0, 1e-15);
    EXPECT_EQ(alm.count, 2);
    EXPECT_EQ(eph.count, 1);
}

TEST_F(AlmanacCheckTest, WrongAlmanacIsErasedAndRequested)
{
    // The correct almanac agrees with the ephemeris on every satellite; made
    // wrong, it puts four of them below the horizon.
    CurrentAlmanac({2, 5, 12, 17, 20, 25});
    const AgpsAiding right = List({2, 5, 12, 17, 20, 25});
    gEphemerisList = right;
    gAlmanacList = right;
    // Test mode lets the request count as sent without a host, so the code after the send runs
    // too.
    data_->testMode = 1;
    EXPECT_EQ(CheckAndUpdateAlmanacData(nullptr, data_, 0), 0);
    EXPECT_TRUE(AnyAlmanacRecord());
    // All six satellites are shared, so the check returns before it sets a flag or repeats the
    // predictions.
    EXPECT_EQ(VlModeRecordOf(data_)->loop.requiredFlagsUpdate, 0u);
    EXPECT_EQ(gSelectors.size(), 2u);

    gSelectors.clear();
    gAlmanacList = List({2, 25});  // 5, 12, 17, 20 wrongly below the horizon
    // Four satellites with current records are missing, one more than the limit of 3. The -5
    // passed in must not come back as the result.
    EXPECT_EQ(CheckAndUpdateAlmanacData(nullptr, data_, -5), 0);
    EXPECT_FALSE(AnyAlmanacRecord());
    EXPECT_EQ(VlModeRecordOf(data_)->loop.requiredFlagsUpdate, FM_REQ_UPDATE_ALMANAC | FM_REQ_UPDATE_IONOSPHERE);
    EXPECT_EQ(data_->almanacRequestMask.load(), 0xFFFFFFFFu);
    EXPECT_EQ(data_->ionosphereDownload.load(), 1);
    // Counted as sent in test mode: the check runs once more.
    EXPECT_EQ(gSelectors.size(), 4u);
}

// What the check sends to the file hosts: for each saved type, the number of
// almanac records the payload held when it was sent.
struct SavedAiding {
    uint16_t type;
    int records;  // almanac records present; -1 for another type
};
std::vector<SavedAiding> gSaved;

// Stands in for a file host's send. The message holds only a pointer to the data, so the records
// are counted during the call and not after the check, when they could have changed.
int32_t RecordSaves(VlCommObject*, VlCommMessageBundle* pBundle)
{
    for (uint32_t i = 0; i < pBundle->count; ++i) {
        const VlCommMessage& m = pBundle->messages[i];
        // Messages of other classes are passed over, so gSaved lists data messages alone.
        if (VlMsgClass(m.id) != VL_MSG_CLASS_DATA) continue;
        SavedAiding s{VlMsgType(m.id), -1};
        const auto* msg = static_cast<const VlCommDataMsg*>(m.payload);
        // An almanac message without data keeps the -1, which the test below would report, as it
        // expects 0.
        if (s.type == VL_MSG_ALMANAC && msg != nullptr && msg->pData != nullptr) {
            s.records = 0;
            for (const AlmanacData& r : static_cast<const VlAgpsAlmanacCollection*>(msg->pData)->records)
                s.records += r.prn != 0 ? 1 : 0;
        }
        gSaved.push_back(s);
    }
    return 0;
}

// A contradicted almanac is written erased during the check itself: the
// maintenance round asks the file hosts before it saves, and a host still
// holding the old file would serve the wrong almanac straight back.
TEST_F(AlmanacCheckTest, AContradictedAlmanacIsWrittenErasedAtOnce)
{
    // Static, so the class remains valid for as long as the manager may use the object created
    // from it.
    static const VlCommClass kRecorder = [] {
        VlCommClass c{};
        c.objectSize = sizeof(VlCommProtocol);
        c.kind = VL_COMM_KIND_PROTOCOL;
        c.Send = RecordSaves;
        c.Destroy = [](VlCommObject**) -> int32_t { return 0; };
        return c;
    }();
    ASSERT_EQ(VlCommCreateObjectFromClass(data_->commMgr, "SAVES", "SAVES", &kRecorder, nullptr), 0);
    // An erasure saves both types, so both are routed to the recorder as outgoing data.
    for (uint16_t type : {VL_MSG_ALMANAC, VL_MSG_IONOSPHERE}) {
        ASSERT_EQ(VlCommAttachOutgoingMessage(data_->commMgr, type, "SAVES", VL_MSG_CLASS_DATA), 0);
    }
    // Outside test mode the hard-coded almanac request really goes through the communication
    // manager.
    data_->testMode = 0;
    // Set up once for both cases. The agreeing case leaves the records alone, and the contradicted
    // one needs them, since only a satellite with a current record counts as missing.
    CurrentAlmanac({2, 5, 12, 17, 20, 25});
    const AgpsAiding right = List({2, 5, 12, 17, 20, 25});
    gEphemerisList = right;
    struct Case {
        const char* name;
        AgpsAiding almanacSees;
        std::vector<uint16_t> saved;  // types written during the check
    };
    const Case cases[] = {
        {"an almanac that agrees", right, {}},
        // 5, 12, 17, 20 wrongly below the horizon
        {"a contradicted almanac", List({2, 25}), {VL_MSG_ALMANAC, VL_MSG_IONOSPHERE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSaved.clear();
        gAlmanacList = c.almanacSees;
        EXPECT_EQ(CheckAndUpdateAlmanacData(nullptr, data_, 0), 0);
        std::vector<uint16_t> types;
        for (const SavedAiding& s : gSaved) types.push_back(s.type);
        // Compares order and number as well: the almanac comes before the ionosphere, and the
        // second check inside the same call must not write the pair again.
        EXPECT_EQ(types, c.saved);
        for (const SavedAiding& s : gSaved) {
            if (s.type == VL_MSG_ALMANAC) {
                EXPECT_EQ(s.records, 0) << "the file gets the erasure";
            }
        }
    }
    // The last case was the contradicted one, so the engine's own collection must be empty as well
    // as the saved one.
    EXPECT_FALSE(AnyAlmanacRecord());
}

// The almanac list stays empty, so three satellites are missing and none agrees. Three is within
// the limit, so valid stays 1 and nothing is erased, but without agreement the download is still
// requested.
TEST_F(AlmanacCheckTest, UnconfirmedAlmanacIsKeptButRequested)
{
    CurrentAlmanac({1, 2, 3});
    gEphemerisList = List({1, 2, 3});
    data_->testMode = 1;
    EXPECT_EQ(CheckAndUpdateAlmanacData(nullptr, data_, 0), 0);
    EXPECT_TRUE(AnyAlmanacRecord());
    EXPECT_EQ(VlModeRecordOf(data_)->loop.requiredFlagsUpdate, FM_REQ_UPDATE_ALMANAC | FM_REQ_UPDATE_IONOSPHERE);
    EXPECT_EQ(data_->almanacRequestMask.load(), 0xFFFFFFFFu);
}

// Also pins the wiring: the default seam table and the copy in use must both lead to the real
// check.
TEST_F(AlmanacCheckTest, GuardFollowsFirstCycle)
{
    VlModeRecordOf(data_)->loop.firstTrackCycle = 1;
    EXPECT_EQ(CheckAndUpdateAlmanacDataCond(nullptr, data_, 0, 0), 1);
    VlModeRecordOf(data_)->loop.firstTrackCycle = 0;
    EXPECT_EQ(CheckAndUpdateAlmanacDataCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(gVlModeSeams->checkAlmanac, CheckAndUpdateAlmanacData);
    EXPECT_EQ(kVlModeSeamsDefault.checkAlmanac, CheckAndUpdateAlmanacData);
    EXPECT_EQ(kVlModeSeamsDefault.lookForNewSatsAbove, LookForNewSatsAbove);
}

// One satellite that qualifies at every step, so whether it becomes requested depends on the
// timing alone.
TEST_F(AlmanacCheckTest, LookForNewSatsPeriod)
{
    data_->active.lookForNewSatsPeriod = 30;
    data_->active.aidingDisable = 0;
    data_->active.elevationLimit = 0.0;
    data_->snapRequest.aiding = AgpsAiding{};
    AgpsAidingEntry& risen = data_->snapRequest.aiding.entries[data_->snapRequest.aiding.count++];
    risen.prn = 3;
    risen.source = 0x2;
    // Far above the limit, which is 0 here, so the elevation never decides the outcome.
    risen.elevation = 20000;
    VlModeRecord* m = VlModeRecordOf(data_);
    m->lookForNewSatsSecond = 0;
    struct Step {
        uint32_t second;
        bool looks;
        uint32_t stamp;
    };
    // Period 30 s: looks at 100, not at 120 or 129, again at 130; in the
    // last 30 s of the week the stamp stays 0, so every capture looks.
    const std::vector<Step> steps = {
        {100, true, 100}, {120, false, 100}, {129, false, 100}, {130, true, 130}, {604780, true, 0}, {604790, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.second);
        // A satellite already requested is skipped and would still read as requested, so the masks
        // are emptied to make each step show its own result.
        for (std::atomic<uint32_t>& w : data_->subframeRequestMask) w = 0;
        data_->snapRequest.startStamp.seconds = s.second;
        LookForNewSatsAbove(nullptr, data_, -77);
        EXPECT_EQ(IsSatReq(data_, 3, 0), s.looks ? 1 : 0);
        EXPECT_EQ(m->lookForNewSatsSecond, s.stamp);
    }
    // Ephemeris aiding disabled: never looks, the previous result passes.
    m->lookForNewSatsSecond = 0;
    for (std::atomic<uint32_t>& w : data_->subframeRequestMask) w = 0;
    data_->active.aidingDisable = 2;
    data_->snapRequest.startStamp.seconds = 500;
    EXPECT_EQ(LookForNewSatsAbove(nullptr, data_, -77), -77);
    EXPECT_EQ(IsSatReq(data_, 3, 0), 0);
    EXPECT_EQ(m->lookForNewSatsSecond, 0u);
}

// Each entry meets or fails one condition, so the resulting masks show which filter acted on which
// satellite.
TEST_F(AlmanacCheckTest, LookForNewSatsPicksRisenWithoutEphemeris)
{
    data_->active.lookForNewSatsPeriod = 30;
    data_->active.aidingDisable = 0;
    data_->active.elevationLimit = 5.0 * 3.14159265358979323846 / 180.0;  // 3640.8 units of 90/65535 degrees
    VlModeRecord* m = VlModeRecordOf(data_);
    m->lookForNewSatsSecond = 0;
    data_->snapRequest.startStamp.seconds = 1000;
    AgpsAiding& l = data_->snapRequest.aiding;
    l = AgpsAiding{};
    struct Entry {
        uint8_t prn;
        uint16_t source;
        uint16_t elevation;
    };
    const Entry entries[] = {
        {3, 0x2, 3641},   // almanac, just above the limit: picked
        {4, 0x2, 3640},   // not strictly above
        {5, 0x1, 9000},   // ephemeris
        {6, 0x10, 9000},  // SA ephemeris
        {7, 0x4, 9000},   // bit 4
        {8, 0x2, 9000},   // already requested
        {9, 0x2, 9000},   // picked
    };
    for (const Entry& e : entries) {
        l.entries[l.count].prn = e.prn;
        l.entries[l.count].source = e.source;
        l.entries[l.count].elevation = e.elevation;
        ++l.count;
    }
    for (uint32_t k = 0; k < 3; ++k) data_->subframeRequestMask[k] = 0;
    // Only subframe 2 of PRN 8 is requested. That alone must make the look skip the satellite, so
    // its bit may not appear for subframes 1 and 3.
    VlAgpsReqFlagForSatSet(data_, 8, 1, 1);
    const AgpsTime now{.week = kWeek, .seconds = 1000, .nanoseconds = 0};
    uint32_t required = 0;
    // Puts the same question to the data manager as the look does, here for PRN 3, and builds the
    // expected masks from the answer.
    AdmIsUpdateRequired(data_->adm, VL_AIDING_TYPE_EPHEMERIS, &now, &required, 1u << 2);
    const bool due = required == VL_AIDING_TYPE_EPHEMERIS;

    LookForNewSatsAbove(nullptr, data_, 0);
    // Bits 2 and 8 stand for PRN 3 and PRN 9, and both are expected in all three subframe masks.
    const uint32_t picked = due ? (1u << 2) | (1u << 8) : 0;
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Bit 7 is PRN 8, which keeps just the request made above.
        const uint32_t already = k == 1 ? 1u << 7 : 0;
        EXPECT_EQ(data_->subframeRequestMask[k].load(), picked | already);
    }
    EXPECT_EQ(m->loop.requiredFlagsUpdate, due ? FM_REQ_UPDATE_EPHEMERIS : 0u);
    EXPECT_EQ(m->lookForNewSatsSecond, 1000u);
    EXPECT_TRUE(due) << "the engine's ADM has no ephemeris, so an update is due";
}

// ---- The download list at tracking start ----

AgpsAiding gAboveHorizon{};

// gAboveHorizon is not reset in the set-up, so each test has to assign it before the first call.
class DownloadUpkeepTest : public AlmanacCheckTest {
protected:
    void SetUp() override
    {
        // Must run first: it fills seams_ and makes it the active table, so the seam added next
        // takes effect at once and is not overwritten.
        AlmanacCheckTest::SetUp();
        seams_.findSatsAboveHorizon = [](VlTracking*, const AgpsTime*, double, AgpsAiding* pList,
                                         uint32_t) -> int32_t {
            *pList = gAboveHorizon;
            return 0;
        };
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.download = FmDownloadList{};
        a.ephemerisDecodedMask = 0;
        for (std::atomic<uint32_t>& m : a.subframeDoneMask) m = 0;
        // Withdraws every need, so a test starts from none and sets just those it is about.
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(data_, prn, k, 0);
        }
        for (EphemerisData& e : data_->strips.extracted) e = EphemerisData{};
        for (SubframeMergeBlock& b : data_->strips.pageBits) b = SubframeMergeBlock{};
    }
    // Appends to the list and does not replace it; a test that wants a fresh list must have had it
    // emptied before.
    void Listed(std::initializer_list<uint8_t> prns)
    {
        RawResults& l = VlAutonomousOf(data_)->download.list;
        for (uint8_t prn : prns) l.measurements[l.count++].prn = prn;
    }
    std::vector<int> ListedPrns() const
    {
        const RawResults& l = VlAutonomousOf(data_)->download.list;
        std::vector<int> out;
        for (uint32_t i = 0; i < l.count; ++i) out.push_back(l.measurements[i].prn);
        return out;
    }
};

// A satellite stays in the list only while it is above the horizon by the
// almanac alone, has no decoded ephemeris and still needs a subframe.
TEST_F(DownloadUpkeepTest, ListKeepsOnlySatellitesStillToCollect)
{
    gAboveHorizon = List({3, 5, 9, 12});
    gAboveHorizon.entries[1].source = 0x1;   // PRN 5 above by its ephemeris
    gAboveHorizon.entries[2].source = 0x10;  // PRN 9 by an SA ephemeris
    Listed({3, 5, 9, 12, 20, 7});            // 20 below the horizon, 7 too
    for (uint8_t prn : {3, 5, 9, 20}) VlAgpsReqFlagForSatSet(data_, prn, 1, 1);
    VlAgpsReqFlagForSatSet(data_, 7, 0, 1);
    // 12 is above by almanac but needs nothing.
    EXPECT_EQ(checkAWTRequiredflags(data_), 0);
    EXPECT_EQ(ListedPrns(), std::vector<int>({3}));

    // Bit 2 is PRN 3. Its need for subframe 2 is still set, so the decoded ephemeris alone removes
    // it.
    VlAutonomousOf(data_)->ephemerisDecodedMask = 1u << 2;  // PRN 3 decoded meanwhile
    EXPECT_EQ(checkAWTRequiredflags(data_), 0);
    EXPECT_TRUE(ListedPrns().empty());

    gAboveHorizon = AgpsAiding{};  // nothing predicted: nothing kept
    Listed({3});
    // With the decoded bit cleared and the need still set, the missing prediction is the only
    // reason left to drop PRN 3.
    VlAutonomousOf(data_)->ephemerisDecodedMask = 0;
    EXPECT_EQ(checkAWTRequiredflags(data_), 0);
    EXPECT_TRUE(ListedPrns().empty());
}

// Needs already met are withdrawn; extracted data of a satellite no longer
// listed are freed, and a listed one loses only the subframes it still needs.
TEST_F(DownloadUpkeepTest, MetNeedsAndStaleExtractedDataAreCleared)
{
    gAboveHorizon = List({4, 6});
    Listed({4, 6});
    for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(data_, 4, k, 1);
    VlAgpsReqFlagForSatSet(data_, 6, 2, 1);
    VlAutonomousOf(data_)->subframeDoneMask[0] = 1u << 3;  // PRN 4's subframe 1 is in
    FmStripState& s = data_->strips;
    s.extracted[0].prn = 4;
    s.pageBits[0].prn = 4;
    // 7 is just a non-zero marker: a slot that was reset reads 0 afterwards and an untouched one
    // still reads 7.
    for (uint32_t k = 0; k < 3; ++k) s.pageBits[0].slots[k].mergeCount = 7;
    s.extracted[1].prn = 11;  // not listed
    s.pageBits[1].prn = 11;
    s.pageBits[1].slots[0].mergeCount = 7;
    EXPECT_EQ(checkAWTRequiredflags(data_), 0);
    EXPECT_EQ(ListedPrns(), std::vector<int>({4, 6}));
    // The need is withdrawn before the merge slots are visited, which is why slot 0 keeps its 7
    // below while slots 1 and 2 are reset.
    EXPECT_EQ(IsSatReq(data_, 4, 0), 0) << "subframe 1 was already decoded";
    EXPECT_NE(IsSatReq(data_, 4, 1), 0);
    EXPECT_NE(IsSatReq(data_, 6, 2), 0);
    // The satellite itself stays in its slot; losing merged subframes does not free the entry.
    EXPECT_EQ(s.extracted[0].prn, 4);
    EXPECT_EQ(s.pageBits[0].slots[0].mergeCount, 7) << "subframe 1 no longer needed: kept";
    EXPECT_EQ(s.pageBits[0].slots[1].mergeCount, 0) << "subframe 2 still needed: assembled afresh";
    EXPECT_EQ(s.pageBits[0].slots[2].mergeCount, 0);
    EXPECT_EQ(s.extracted[1].prn, 0) << "a satellite no longer collected frees its slot";
    EXPECT_EQ(s.pageBits[1].slots[0].mergeCount, 0);
}

}  // namespace
