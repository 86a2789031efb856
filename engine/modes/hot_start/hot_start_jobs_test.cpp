// Hot-start capture jobs: the coherent list's cut and spot rotation, what
// each job searches and keeps, when it publishes and wakes the machine, the
// non-coherent job's aiding check and failure count, the exit criteria, and
// a result published from a real executor thread, over recorded searches.
#include "engine/modes/hot_start/hot_start_jobs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/acquisition/spot_cfix.h"
#include "engine/core/flow_manager.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/event.h"

namespace {

// One satellite that a recorded search is told to report. Fill turns it into a measurement, and
// the remaining measurement fields stay zero.
struct Find {
    uint8_t prn;
    float snr;
};
// What one search was asked to do. The request is held by value, so it still shows what the search
// received after the job or the test changes the slot. The spot search alone sets skip, the aided
// search alone sets window, and the unaided search alone fills excluded.
struct SearchCall {
    FmSnapRequest request;
    uint32_t sampleBytes;
    std::vector<uint8_t> excluded;
    uint8_t skip;
    uint32_t window = 0;  // Doppler window word of an aided search
};
// Script and log of the replaced engine calls: the finds, return code and strong count go in, and
// the calls made come out. Assigning JobsRig{} clears both halves at once and restarts the
// allocation count, so a case sees its own calls only.
struct JobsRig {
    uint8_t health[AGPS_AIDING_ENTRIES] = {};
    // Number of the allocation that fails, counted from 1. The counter is raised before it is
    // compared, so 0 never matches and every allocation goes through.
    int32_t failAllocation = 0;
    int32_t allocations = 0;
    std::vector<SearchCall> spot;
    std::vector<SearchCall> aided;
    std::vector<SearchCall> unaided;
    int32_t searchRc = 0;
    std::vector<Find> finds;
    int16_t strong = 0;
    std::vector<Find> unaidedFinds;
    std::vector<AgpsTime> updateTimes;
};
// The seam functions are lambdas without captures, as plain function pointers require, so they
// reach the current test's rig through this pointer. It must be set before a job runs and must
// outlive any job thread.
JobsRig* gRig = nullptr;

// Clears the whole set first, so no measurement, time or count survives from an earlier search.
// The set is valid only when it holds at least one find. The finds keep their order, which lets a
// test look a measurement up by index.
void Fill(RawResults* pSet, const std::vector<Find>& finds)
{
    std::memset(pSet, 0, sizeof *pSet);
    for (const Find& f : finds) {
        SVDataCoarse& m = pSet->measurements[pSet->count++];
        m.kind = 1;
        m.prn = f.prn;
        m.snr = f.snr;
    }
    pSet->valid = pSet->count != 0 ? 1 : 0;
}

const VlModeSeams* Seams()
{
    // Built once and shared by the tests here. That works because the lambdas read gRig when they
    // are called and not when the table is made.
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.almanacHealth = [](VlAgpsData*, uint8_t* pHealth) -> int32_t {
            std::memcpy(pHealth, gRig->health, sizeof gRig->health);
            return 0;
        };
        s.jobScratchAllocate = [](void** pp, uint32_t bytes, const char* owner) -> int32_t {
            // A failing call is counted too, so only the one allocation with that number fails and
            // the later ones succeed again.
            if (++gRig->allocations == gRig->failAllocation) return -5;
            return VlJobScratchAllocate(pp, bytes, owner);
        };
        s.jobSpotSearch = [](VlAgpsData*, const FmSnapRequest* pRequest, const void*, uint32_t bytes, void*, uint32_t,
                             const volatile uint8_t*, uint8_t skip, RawResults* pSet, int16_t* pStrong) -> int32_t {
            gRig->spot.push_back({*pRequest, bytes, {}, skip});
            // The set is filled even when searchRc is an error. A job that trusted the set without
            // looking at the return code would therefore keep finds it must drop.
            Fill(pSet, gRig->finds);
            *pStrong = gRig->strong;
            return gRig->searchRc;
        };
        s.jobAidedSearch = [](VlAgpsData*, const FmSnapRequest* pRequest, const void*, uint32_t bytes, void*, uint32_t,
                              const volatile uint8_t*, RawResults* pSet, uint32_t window) -> int32_t {
            gRig->aided.push_back({*pRequest, bytes, {}, 0, window});
            Fill(pSet, gRig->finds);
            return gRig->searchRc;
        };
        s.jobUnaidedSearch = [](VlAgpsData*, const FmSnapRequest* pRequest, const void*, uint32_t bytes,
                                const uint8_t* pExcluded, float, void*, uint32_t, const volatile uint8_t*,
                                RawResults* pSet) -> int32_t {
            // The exclusion table is copied, 32 bytes with PRN n at index n - 1, because the
            // caller's buffer need not outlive the call.
            gRig->unaided.push_back({*pRequest, bytes, std::vector<uint8_t>(pExcluded, pExcluded + 32), 0});
            Fill(pSet, gRig->unaidedFinds);
            return 0;
        };
        s.jobUpdateAiding = [](VlAgpsData*, AgpsAiding*, AgpsTime time) -> int32_t {
            // Only the time is noted and the list is left as posted, so the order and sources a
            // search sees come from the job's own sorting and filtering.
            gRig->updateTimes.push_back(time);
            return 0;
        };
        s.driftErrLimit = [](VlAgpsData*, float* pLimit, AgpsTime) -> int32_t {
            *pLimit = 2.0f;
            return 0;
        };
        return s;
    }();
    return &seams;
}

constexpr uint16_t kWeek = 2345;
constexpr uint32_t kSecond = 400000;
constexpr uint16_t kEph = AGPS_AIDING_SOURCE_EPHEMERIS;
constexpr uint16_t kAlm = AGPS_AIDING_SOURCE_ALMANAC;

struct Sat {
    uint8_t prn;
    uint16_t source;
    uint16_t elevation;
};

// Builds a prediction list in the order given. Fields that are not named stay zero, and the
// entries are not checked against the array size, so a list must fit it.
AgpsAiding List(std::initializer_list<Sat> sats)
{
    AgpsAiding list{};
    for (const Sat& s : sats) {
        AgpsAidingEntry& e = list.entries[list.count++];
        e.prn = s.prn;
        e.source = s.source;
        e.elevation = s.elevation;
    }
    return list;
}

std::vector<uint8_t> Prns(const AgpsAiding& list)
{
    std::vector<uint8_t> prns;
    for (uint32_t i = 0; i < list.count; ++i) prns.push_back(list.entries[i].prn);
    return prns;
}

// Runs the job handlers directly on the test's thread with recorded searches in place of the real
// ones. A test posts a slot, runs its job, then reads the search calls from jrig_ and the outcome
// from the hot-start region. Slots 0 and 1 take coherent captures, slots 2 and 3 non-coherent
// ones, and slot k reports through bit 1 << k of resultMask.
class HotStartJobsTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // Set before the seams are installed, since each of them follows this pointer without a
        // null check.
        gRig = &jrig_;
        gVlModeSeams = Seams();
        VlHotStartReset(data_);
        VlHotStartJobsOf(data_)->aidingUpdateSkip = 0;
        ASSERT_EQ(VlEventCreate(&data_->hotStartEvent, "HotStartEvent"), 0);
        // Seven satellites fit one spot search, so a list of nine leaves positions 6 to 8 to share
        // the last place in turn.
        data_->active.spotSearchSatLimit = 7;
        // With these limits the third capture in a row that misses the aiding ends the hot start,
        // and an unaided satellite must be above 9 dB to speak against the aiding.
        data_->verifyAidingMaxFailures = 3;
        data_->verifyAidingSnr = 9.0f;
        data_->satResults = FmSatResultsList{};
    }
    void TearDown() override
    {
        // The executor goes first. Its thread may still signal the event, write the region or read
        // gRig, so none of these may be torn down while it runs. Tests that start no executor
        // leave jenf null.
        if (data_->jenf != nullptr) {
            VlJobsExecutorStop(data_->jenf);
            VlJobsExecutorDestroy(&data_->jenf);
        }
        VlEventDestroy(&data_->hotStartEvent);
        VlHotStartReset(data_);
        VlHotStartJobsOf(data_)->aidingUpdateSkip = 0;
        gRig = nullptr;
        VlModeTest::TearDown();
    }
    // Slot k posted with the list, as the machine leaves it.
    HotStartJobSlot& Posted(uint32_t k, const AgpsAiding& list, uint32_t lengthMs)
    {
        HotStartJobSlot& slot = VlHotStartOf(data_)->jobs[k];
        // The slot number decides the kind of capture: slots 0 and 1 are coherent with 2-bit
        // samples, slots 2 and 3 non-coherent with 1-bit samples.
        slot.header.type = k < 2 ? FM_JOB_HOT_START_COHERENT : FM_JOB_HOT_START_NONCOHERENT;
        slot.header.cancel = 0;
        slot.inUse = 1;
        slot.request = FmSnapRequest{};
        slot.request.snapLength = lengthMs;
        slot.request.blockLength = lengthMs;
        slot.request.sampleSize = k < 2 ? 2 : 1;
        slot.request.aiding = list;
        slot.request.startStamp = VlHardwareTimeRef{.ticks = 77, .week = kWeek, .seconds = kSecond, .nanoseconds = 9};
        // The slot counts as completely filled, though no samples are written, because the
        // recorded searches never read them. The result mask and the threshold are not touched
        // here, so a test that posts twice must clear a pending result itself.
        slot.sampleCount = slot.sampleBytes;
        return slot;
    }
    int32_t RunCoherent(uint32_t k = 0)
    {
        // The pad may be null and empty because the replaced searches ignore it. The real spot
        // search refuses a pad below its size.
        return vlmodes::HandleHotStartCoherentSnap(data_, &VlHotStartOf(data_)->jobs[k].header, nullptr, 0);
    }
    int32_t RunNonCoherent(uint32_t k = 2)
    {
        return vlmodes::HandleHotStartNoneCoherentSnap(data_, &VlHotStartOf(data_)->jobs[k].header, nullptr, 0);
    }
    // The zero timeout makes this a poll, so a missing wake-up shows as false and does not hang
    // the test.
    bool EventSignalled() { return VlEventWait(data_->hotStartEvent, 0) == 0; }

    JobsRig jrig_;
};

// The cut orders the list only when it exceeds twelve. Refreshed entries go first in list order
// whatever their elevation, the others follow from highest to lowest, and entries beyond the
// twelfth are dropped. The test does not use the fixture, so it has to put the seams back itself.
TEST(SpotList, ThirteenOrMoreKeepTwelveRefreshedFirstThenByElevation)
{
    VlModeTestRig rig;  // only the seams of the scratch list are used
    JobsRig jobs;
    gRig = &jobs;
    const VlModeSeams* saved = gVlModeSeams;
    gVlModeSeams = Seams();
    struct Case {
        const char* what;
        AgpsAiding list;
        std::vector<uint8_t> expected;
    };
    const uint16_t kUpd = kEph | FM_AIDING_SOURCE_UPDATED;
    // In the list of thirteen, PRNs 3, 6 and 13 are refreshed and lead, although 13 stands at
    // elevation 2. The rest run from PRN 11 at 95 down to PRN 10 at 5, and PRN 12 at elevation 1
    // falls out. In the list of fourteen, PRN 12 at 60 leads, the equal ones stay in order, and 13
    // and 14 fall out, which an unstable sort could not promise.
    const Case cases[] = {
        {"twelve stay as they are",
         List({{1, kEph, 10}, {2, kEph, 90}, {3, kEph, 20}, {4, kEph, 80}, {5, kEph, 30}, {6, kEph, 70},
               {7, kEph, 40}, {8, kEph, 60}, {9, kEph, 50}, {10, kEph, 5}, {11, kEph, 95}, {12, kEph, 1}}),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"thirteen: refreshed in their order, then highest",
         List({{1, kEph, 10}, {2, kEph, 90}, {3, kUpd, 20}, {4, kEph, 80}, {5, kEph, 30}, {6, kUpd, 70},
               {7, kEph, 40}, {8, kEph, 60}, {9, kEph, 50}, {10, kEph, 5}, {11, kEph, 95}, {12, kEph, 1},
               {13, kUpd, 2}}),
         {3, 6, 13, 11, 2, 4, 8, 9, 7, 5, 1, 10}},
        {"fourteen with equal elevations keep their order",
         List({{1, kEph, 50}, {2, kEph, 50}, {3, kEph, 50}, {4, kEph, 50}, {5, kEph, 50}, {6, kEph, 50},
               {7, kEph, 50}, {8, kEph, 50}, {9, kEph, 50}, {10, kEph, 50}, {11, kEph, 50}, {12, kEph, 60},
               {13, kEph, 50}, {14, kEph, 50}}),
         {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        AgpsAiding list = c.list;
        EXPECT_EQ(VlSpotListCut(&list), 0) << c.what;
        EXPECT_EQ(Prns(list), c.expected) << c.what;
    }
    // Without the scratch list nothing is cut.
    jobs.failAllocation = jobs.allocations + 1;
    // The case with thirteen entries is used because it needs the sort. A failed cut must report
    // an error and leave both the count and the order untouched.
    AgpsAiding list = cases[1].list;
    EXPECT_LT(VlSpotListCut(&list), 0);
    EXPECT_EQ(list.count, 13);
    EXPECT_EQ(Prns(list), Prns(cases[1].list));
    gVlModeSeams = saved;
    gRig = nullptr;
}

// The rotation swaps one satellite from the tail into the last searched position, limit - 1, and
// moves the caller's index on. The positions before it are fixed, so the leading satellites are
// searched by each job and only the last place is shared.
TEST(SpotList, RotationBringsEachSatelliteBeyondTheLimitInTurn)
{
    const AgpsAiding nine = List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}, {4, kEph, 0}, {5, kEph, 0}, {6, kEph, 0},
                                  {7, kEph, 0}, {8, kEph, 0}, {9, kEph, 0}});
    uint32_t index = 0;
    const uint8_t atSix[] = {7, 8, 9, 7, 8, 9, 7};
    // With a limit of 7 the shared place is position 6. Starting from index 0 it receives PRNs 7,
    // 8 and 9, then wraps back to 7.
    for (uint8_t want : atSix) {
        AgpsAiding list = nine;  // each job starts from its capture's own list
        VlSpotRotate(&list, 7, &index);
        EXPECT_EQ(list.entries[6].prn, want);
        for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(list.entries[i].prn, i + 1);
        // The satellite taken to position 6 leaves its own place to the one it replaced.
        if (want != 7) {
            // PRN n starts at position n - 1, so after PRN 8 has moved to position 6, position 7
            // must hold PRN 7. A plain overwrite would lose PRN 7 from the list.
            EXPECT_EQ(list.entries[want - 1].prn, 7);
        }
    }
    struct Case {
        uint32_t limit;
        uint32_t indexIn;
        uint32_t indexOut;
    };
    // There is nothing to rotate when the limit equals the list length or exceeds it, or when it
    // is 0. The index must then stay as it was, so that the turn goes on later from the same
    // place.
    const Case untouched[] = {{9, 0, 0}, {12, 4, 4}, {0, 0, 0}};
    for (const Case& c : untouched) {
        AgpsAiding list = nine;
        uint32_t i = c.indexIn;
        VlSpotRotate(&list, c.limit, &i);
        EXPECT_EQ(i, c.indexOut) << c.limit;
        EXPECT_EQ(Prns(list), Prns(nine)) << c.limit;
    }
    // An index left from a longer list starts the turn again.
    AgpsAiding list = nine;
    uint32_t i = 15;
    VlSpotRotate(&list, 7, &i);
    // Index 15 lies beyond the nine entries, so the turn restarts at position 6. That swaps PRN 7
    // with itself, which leaves the list unchanged and 7 as the next index.
    EXPECT_EQ(Prns(list), Prns(nine));
    EXPECT_EQ(i, 7u);
}

// The job cuts weak finds, with a limit that depends on how many there were, and publishes when at
// least three remain. Waking the machine is a separate decision: it needs enough strong satellites
// and no solution taken yet.
TEST_F(HotStartJobsTest, CoherentJobKeepsStrongResultsAndPublishes)
{
    struct Case {
        const char* what;
        std::vector<Find> finds;
        int16_t strong;
        uint8_t taken;
        int32_t searchRc;
        uint16_t kept;
        bool published;
        bool signalled;
    };
    // Both limits are exclusive. Of four finds the one at exactly 13.0 is dropped and three
    // remain, which is enough to publish. Of three finds the one at exactly 12.5 is dropped and
    // two remain, which is not. A strong count of 3 wakes the machine and 2 does not, and even 5
    // does not once solutionTaken is set.
    const Case cases[] = {
        {"more than three: above 13 dB", {{3, 13.0f}, {5, 13.5f}, {7, 14.0f}, {9, 20.0f}}, 3, 0, 0, 3, true, true},
        {"three: above 12.5 dB, two left", {{3, 12.5f}, {5, 12.6f}, {7, 30.0f}}, 3, 0, 0, 2, false, false},
        {"three weak finds publish quietly", {{3, 12.6f}, {5, 12.7f}, {7, 12.8f}}, 2, 0, 0, 3, true, false},
        {"a result already taken", {{3, 20.0f}, {5, 20.0f}, {7, 20.0f}, {9, 20.0f}}, 5, 1, 0, 4, true, false},
        {"the search fails", {{3, 20.0f}, {5, 20.0f}, {7, 20.0f}}, 5, 0, -2151, 0, false, false},
    };
    for (const Case& c : cases) {
        VlHotStartReset(data_);
        // The first case signals the event. Without this reset the signal would still stand when
        // the next case expects none.
        VlEventReset(data_->hotStartEvent);
        jrig_ = JobsRig{};
        jrig_.finds = c.finds;
        jrig_.strong = c.strong;
        jrig_.searchRc = c.searchRc;
        VlHotStartRegion& r = *VlHotStartOf(data_);
        r.solutionTaken = c.taken;
        // Each source kind other than almanac has an entry here, so the filter is seen to remove
        // PRN 4 alone, although it stands highest.
        Posted(1, List({{3, kEph, 10}, {4, kAlm, 80}, {5, AGPS_AIDING_SOURCE_SA_EPHEMERIS, 20}, {7, 0x04, 30},
                        {9, kEph, 40}}),
               512);
        EXPECT_EQ(RunCoherent(1), c.searchRc) << c.what;
        ASSERT_EQ(jrig_.spot.size(), 1u) << c.what;
        // Almanac-predicted satellites are not searched coherently.
        EXPECT_EQ(Prns(jrig_.spot[0].request.aiding), (std::vector<uint8_t>{3, 5, 7, 9})) << c.what;
        EXPECT_EQ(jrig_.spot[0].sampleBytes, FM_HOT_START_COHERENT_BYTES) << c.what;
        const HotStartResultSlot& out = r.results[1];
        EXPECT_EQ(out.results.count, c.kept) << c.what;
        EXPECT_EQ(out.results.time.seconds, kSecond) << c.what;
        EXPECT_EQ(VlHotStartResultPending(data_, 2), c.published ? 1 : 0) << c.what;
        // Slot 1 owns bit 2, and the job must not raise the bit of a neighbouring slot, whose
        // result the machine would then take unfilled.
        EXPECT_EQ(r.resultMask.load() & ~2u, 0u) << c.what;
        EXPECT_EQ(EventSignalled(), c.signalled) << c.what;
        // A published slot stays in use until the machine takes the result. Otherwise the job
        // itself has to free it, or the slot could not be posted again.
        EXPECT_EQ(r.jobs[1].inUse.load(), c.published ? 1 : 0) << c.what;
        if (c.published) {
            EXPECT_EQ(out.startTime.ticks, 77u) << c.what;
            EXPECT_EQ(out.startTime.week, kWeek) << c.what;
            EXPECT_EQ(Prns(out.aiding), (std::vector<uint8_t>{3, 5, 7, 9})) << c.what;
        }
        // Finds above 5 dB enter the satellites results list with the capture time.
        for (const Find& f : c.finds) {
            const FmSatResult& s = data_->satResults.records[f.prn - 1];
            // The expected record follows the same cut as the published set: PRN 3 at 13.0 among
            // four finds leaves no record, while 12.6 among three does. Records are stored at
            // index PRN - 1, and a failed search must leave none.
            const bool kept = c.searchRc >= 0 && f.snr > (c.finds.size() > 3 ? 13.0f : 12.5f);
            EXPECT_EQ(s.prn == f.prn, kept) << c.what << " PRN " << int(f.prn);
        }
        // The case before the failing search records PRNs 3, 5 and 7. If they stayed, they would
        // look like records made by the failed search.
        data_->satResults = FmSatResultsList{};
    }
}

// The flag has two effects: the job does not refresh its predictions, and it hands the same value
// on to the spot search. When the refresh does run, it is made for the capture's start time and
// not for the time at which the job runs.
TEST_F(HotStartJobsTest, CoherentJobRefreshesItsAidingUnlessTheUnifiedStartSaysNot)
{
    for (uint8_t skip : {0, 1}) {
        VlHotStartReset(data_);
        jrig_ = JobsRig{};
        VlHotStartJobsOf(data_)->aidingUpdateSkip = skip;
        Posted(0, List({{3, kEph, 10}}), 512);
        RunCoherent();
        EXPECT_EQ(jrig_.updateTimes.size(), skip == 0 ? 1u : 0u);
        if (skip == 0) {
            EXPECT_EQ(jrig_.updateTimes[0].seconds, kSecond);
        }
        ASSERT_EQ(jrig_.spot.size(), 1u);
        EXPECT_EQ(jrig_.spot[0].skip, skip);
    }
}

TEST_F(HotStartJobsTest, JobsLeaveAnUntakenResultAndStopWhenCancelled)
{
    // One slot of each kind, because the two handlers must both keep these rules.
    for (uint32_t k : {0u, 3u}) {
        VlHotStartReset(data_);
        jrig_ = JobsRig{};
        jrig_.finds = {{3, 30}, {5, 30}, {7, 30}, {9, 30}};
        VlHotStartRegion& r = *VlHotStartOf(data_);
        HotStartJobSlot& slot = Posted(k, List({{3, kEph, 10}, {5, kEph, 10}, {7, kEph, 10}, {9, kEph, 10}}), 256);
        r.results[k].results.count = 2;
        r.results[k].results.measurements[0].prn = 31;
        // The slot's tag is its bit in the result mask, so this marks the result as published and
        // not yet taken. The job must return without a search, as writing the result now would
        // change it under the machine, and the slot stays in use.
        r.resultMask = slot.tag;
        EXPECT_EQ(k < 2 ? RunCoherent(k) : RunNonCoherent(k), 0);
        EXPECT_TRUE(jrig_.spot.empty() && jrig_.aided.empty());
        EXPECT_EQ(r.results[k].results.count, 2);
        EXPECT_EQ(r.results[k].results.measurements[0].prn, 31);
        EXPECT_EQ(slot.inUse.load(), 1);

        // With the pending result gone, only the cancel flag can stop the second run. This time
        // nobody will come for a result, so the job has to free the slot.
        r.resultMask = 0;
        slot.header.cancel = 1;
        EXPECT_EQ(k < 2 ? RunCoherent(k) : RunNonCoherent(k), 0);
        EXPECT_TRUE(jrig_.spot.empty() && jrig_.aided.empty());
        EXPECT_EQ(slot.inUse.load(), 0);
        EXPECT_EQ(r.resultMask.load(), 0u);
    }
}

// The place in the turn lives in the engine data and not in the job, so nothing is reset between
// the rounds. No finds are set, so no result is published that would stop the following job.
TEST_F(HotStartJobsTest, SuccessiveCoherentJobsRotateTheSpotList)
{
    const AgpsAiding nine = List({{11, kEph, 90}, {12, kEph, 80}, {13, kEph, 70}, {14, kEph, 60}, {15, kEph, 50},
                                  {16, kEph, 40}, {17, kEph, 30}, {18, kEph, 20}, {19, kEph, 10}});
    const uint8_t atSix[] = {17, 18, 19, 17};
    for (uint8_t want : atSix) {
        jrig_.spot.clear();
        Posted(0, nine, 512);
        RunCoherent();
        ASSERT_EQ(jrig_.spot.size(), 1u);
        const AgpsAiding& searched = jrig_.spot[0].request.aiding;
        EXPECT_EQ(searched.entries[6].prn, want);
        for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(searched.entries[i].prn, 11 + i);
    }
}

// Six ephemeris satellites are enough for the job to search 64 ms of the 256 ms, unless the
// capture serves the verification, which needs its full length. Only the request's lengths shrink;
// the byte count still describes the whole slot.
TEST_F(HotStartJobsTest, NonCoherentJobShortensTheCaptureWithManyEphemerisSatellites)
{
    struct Case {
        const char* what;
        uint32_t ephemeris;
        uint32_t verifyState;
        uint32_t searchedMs;
    };
    const Case cases[] = {
        {"six with ephemeris", 6, FM_HS_VERIFY_WINDOW, 64},
        {"five with ephemeris", 5, FM_HS_VERIFY_WINDOW, 256},
        {"six, serving the verification", 6, FM_HS_VERIFY_POSTED, 256},
    };
    for (const Case& c : cases) {
        VlHotStartReset(data_);
        jrig_ = JobsRig{};
        AgpsAiding list{};
        // The list has eight satellites in every case, so it is the number with ephemeris that
        // decides and not the length of the list.
        for (uint32_t i = 0; i < 8; ++i) {
            AgpsAidingEntry& e = list.entries[list.count++];
            e.prn = static_cast<uint8_t>(i + 1);
            e.source = i < c.ephemeris ? kEph : kAlm;
        }
        VlHotStartOf(data_)->verifyState = c.verifyState;
        Posted(2, list, 256);
        RunNonCoherent();
        ASSERT_EQ(jrig_.aided.size(), 1u) << c.what;
        EXPECT_EQ(jrig_.aided[0].request.snapLength, c.searchedMs) << c.what;
        EXPECT_EQ(jrig_.aided[0].request.blockLength, c.searchedMs) << c.what;
        EXPECT_EQ(jrig_.aided[0].sampleBytes, FM_HOT_START_NONCOHERENT_BYTES) << c.what;
    }
}

// The machine posts non-coherent captures with a 1000 Hz window word; the
// engine's own (3000) would add the side passes of a wide search.
TEST_F(HotStartJobsTest, NonCoherentJobSearchesWithThePostedDopplerWindow)
{
    // The engine's own window, which the job falls back to when the slot's threshold is 0. A
    // posted threshold takes its place.
    data_->word3000 = 3000;
    const std::pair<uint32_t, uint32_t> cases[] = {{FM_HOT_START_NC_THRESHOLD, 1000u}, {0u, 3000u}};
    for (const auto& [posted, searched] : cases) {
        VlHotStartReset(data_);
        jrig_ = JobsRig{};
        HotStartJobSlot& slot = Posted(2, List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}}), 256);
        slot.threshold = static_cast<uint16_t>(posted);
        RunNonCoherent();
        ASSERT_EQ(jrig_.aided.size(), 1u) << posted;
        EXPECT_EQ(jrig_.aided[0].window, searched) << posted;
    }
}

TEST_F(HotStartJobsTest, NonCoherentJobPublishesOnlyEphemerisResultsAndThreeMustBeStrong)
{
    struct Case {
        const char* what;
        std::vector<Find> finds;
        uint16_t kept;
        bool published;
    };
    // Almanac results are removed before the count is taken. In the last case four finds become
    // three, so the rule for exactly three applies: each must be above 16 dB, PRN 3 at 15.0 goes,
    // and two are too few. Four ephemeris results are published even at 10 to 13 dB, and exactly
    // 16.0 among three is not enough.
    const Case cases[] = {
        {"three above 16 dB", {{1, 16.5f}, {2, 17.0f}, {3, 30.0f}}, 3, true},
        {"three, one at 16 dB", {{1, 16.0f}, {2, 17.0f}, {3, 30.0f}}, 2, false},
        {"four weak ones", {{1, 10.0f}, {2, 11.0f}, {3, 12.0f}, {4, 13.0f}}, 4, true},
        {"almanac satellites do not count", {{1, 20.0f}, {2, 20.0f}, {7, 20.0f}, {8, 20.0f}}, 2, false},
        {"an almanac satellite leaves exactly three", {{1, 16.1f}, {2, 20.0f}, {3, 15.0f}, {8, 20.0f}}, 2, false},
    };
    for (const Case& c : cases) {
        VlHotStartReset(data_);
        VlEventReset(data_->hotStartEvent);
        jrig_ = JobsRig{};
        jrig_.finds = c.finds;
        Posted(3, List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}, {4, kEph, 0}, {7, kAlm, 0}, {8, kAlm, 0}}), 256);
        EXPECT_EQ(RunNonCoherent(3), 0) << c.what;
        const VlHotStartRegion& r = *VlHotStartOf(data_);
        EXPECT_EQ(r.results[3].results.count, c.kept) << c.what;
        EXPECT_EQ(VlHotStartResultPending(data_, 8), c.published ? 1 : 0) << c.what;
        EXPECT_EQ(EventSignalled(), c.published) << c.what;
        EXPECT_EQ(r.jobs[3].inUse.load(), c.published ? 1 : 0) << c.what;
        if (c.published) {
            EXPECT_EQ(r.results[3].startTime.seconds, kSecond) << c.what;
            // The predictions are published whole, with the two almanac satellites, although
            // measurements of those satellites are not.
            EXPECT_EQ(r.results[3].aiding.count, 6) << c.what;
        }
    }
}

TEST_F(HotStartJobsTest, NonCoherentJobCountsCapturesInWhichTheAidingMisses)
{
    // Four ephemeris satellites predicted; the finds decide v, f and the count.
    struct Step {
        std::vector<Find> finds;
        uint32_t failures;
        uint8_t exit;
    };
    // PRNs 20 and 21 are not in the posted list. A capture misses when the results outnumber the
    // predicted satellites found by more than one: here 1 + 1 is below 3, while in the edge case 2
    // + 1 equals 3 and passes.
    const std::vector<Find> missing = {{1, 20}, {20, 20}, {21, 20}};  // f 1, three results
    const std::vector<Find> matching = {{1, 20}, {2, 20}, {3, 20}};   // f 3
    const std::vector<Find> edge = {{1, 20}, {2, 20}, {21, 20}};      // f 2: f + 1 == results
    const Step steps[] = {
        {missing, 1, 0}, {missing, 2, 0}, {matching, 0, 0}, {edge, 0, 0},
        {missing, 1, 0}, {missing, 2, 0}, {missing, 3, 1},
    };
    // The region is not reset between steps, because the failure count has to carry over. A
    // matching capture sets it back to 0, so only three misses in a row reach the limit and ask
    // for the cold start.
    for (const Step& s : steps) {
        jrig_.finds = s.finds;
        Posted(2, List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}, {4, kEph, 0}}), 256);
        // The matching step publishes its three results. Left pending, they would make the next
        // job return before its search, and its miss would not be counted.
        VlHotStartOf(data_)->resultMask = 0;
        RunNonCoherent();
        EXPECT_EQ(VlHotStartOf(data_)->verifyFailures, s.failures);
        EXPECT_EQ(VlHotStartOf(data_)->exitToColdStart.load(), s.exit);
    }
    // With more than five ephemeris satellites the misses are not counted.
    VlHotStartReset(data_);
    jrig_.finds = missing;
    Posted(2, List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}, {4, kEph, 0}, {5, kEph, 0}, {6, kEph, 0}}), 256);
    RunNonCoherent();
    // This capture has the same finds that counted as a miss with four ephemeris satellites, so
    // only the longer list explains the 0.
    EXPECT_EQ(VlHotStartOf(data_)->verifyFailures, 0u);
}

// A capture that serves the verification is searched a second time without the aiding when the
// aided search found fewer than six. A satellite found there above the SNR limit, and not
// predicted, means the aiding is wrong. The aided finds match the list here, so the exit flag can
// come from this second search alone.
TEST_F(HotStartJobsTest, VerifyingCaptureChecksTheAidingWithoutIt)
{
    struct Case {
        const char* what;
        std::vector<Find> finds;
        std::vector<Find> unaided;
        size_t unaidedSearches;
        uint8_t exit;
    };
    const Case cases[] = {
        {"strong unaided satellites", {{1, 30}, {2, 30}, {3, 30}}, {{20, 12.0f}}, 1, 1},
        {"unaided at the threshold", {{1, 30}, {2, 30}, {3, 30}}, {{20, 9.0f}}, 1, 0},
        {"nothing unaided", {{1, 30}, {2, 30}, {3, 30}}, {}, 1, 0},
        {"six aided results need no check", {{1, 30}, {2, 30}, {3, 30}, {4, 30}, {5, 30}, {6, 30}}, {{20, 30.0f}}, 0,
         0},
    };
    for (const Case& c : cases) {
        VlHotStartReset(data_);
        jrig_ = JobsRig{};
        jrig_.finds = c.finds;
        jrig_.unaidedFinds = c.unaided;
        // The health table is indexed by the PRN itself, while the exclusion table handed to the
        // search is indexed by PRN - 1. This entry therefore excludes PRN 30, at index 29 there.
        jrig_.health[30] = 1;
        VlHotStartRegion& r = *VlHotStartOf(data_);
        r.verifyState = FM_HS_VERIFY_POSTED;
        // An early start, so the later check shows that the job moved the window to the capture's
        // time. The state returns to the window even when the second search is not needed.
        r.verifyWindowStart = AgpsTime{.week = kWeek, .seconds = 100, .nanoseconds = 0};
        Posted(2, List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}, {4, kEph, 0}, {5, kEph, 0}, {6, kEph, 0}}), 256);
        RunNonCoherent();
        EXPECT_EQ(jrig_.unaided.size(), c.unaidedSearches) << c.what;
        EXPECT_EQ(r.exitToColdStart.load(), c.exit) << c.what;
        EXPECT_EQ(r.verifyState.load(), FM_HS_VERIFY_WINDOW) << c.what;
        EXPECT_EQ(r.verifyWindowStart.seconds, kSecond) << c.what;
        // The aided result is still sorted by the job's own list and published.
        EXPECT_EQ(VlHotStartResultPending(data_, 4), 1) << c.what;
        EXPECT_EQ(r.results[2].aiding.count, 6) << c.what;
        if (c.unaidedSearches == 1) {
            const SearchCall& u = jrig_.unaided[0];
            // The unaided search takes half of the 256 ms capture and gets an empty prediction
            // list. The six predicted satellites and the unhealthy one are excluded, so whatever
            // it finds is a healthy satellite the aiding did not name.
            EXPECT_EQ(u.request.snapLength, 128u) << c.what;
            EXPECT_EQ(u.request.blockLength, 128u) << c.what;
            EXPECT_EQ(u.request.aiding.count, 0) << c.what;
            for (uint8_t prn = 1; prn <= 32; ++prn) {
                const bool excluded = prn <= 6 || prn == 30;
                EXPECT_EQ(u.excluded[prn - 1], excluded ? 1 : 0) << c.what << " PRN " << int(prn);
            }
        }
    }
}

TEST_F(HotStartJobsTest, NonCoherentJobSearchesTenAidedSatellitesAtMost)
{
    AgpsAiding list{};
    for (uint8_t i = 0; i < 13; ++i) {
        // PRNs 1, 4, 7, 10 and 13 get almanac and the other eight ephemeris, with elevation rising
        // with the PRN. PRN 13 is the highest of all and still comes ninth, after the ephemeris
        // satellites; PRNs 7, 4 and 1 are beyond the tenth place.
        AgpsAidingEntry& e = list.entries[list.count++];
        e.prn = static_cast<uint8_t>(i + 1);
        e.source = i % 3 == 0 ? kAlm : kEph;
        e.elevation = static_cast<uint16_t>(100 * i);
    }
    Posted(2, list, 256);
    RunNonCoherent();
    ASSERT_EQ(jrig_.aided.size(), 1u);
    // Ephemeris first (highest first), then the almanac ones.
    EXPECT_EQ(Prns(jrig_.aided[0].request.aiding), (std::vector<uint8_t>{12, 11, 9, 8, 6, 5, 3, 2, 13, 10}));
}

// The finds would be strong enough to publish, so only the failed allocation explains the missing
// result. The job returns the allocator's error and still frees the slot; otherwise one failure
// would block it for later captures.
TEST_F(HotStartJobsTest, NonCoherentJobWithoutScratchDropsTheCapture)
{
    jrig_.failAllocation = 1;
    jrig_.finds = {{1, 30}, {2, 30}, {3, 30}};
    HotStartJobSlot& slot = Posted(2, List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}}), 256);
    EXPECT_EQ(RunNonCoherent(), -5);
    EXPECT_TRUE(jrig_.aided.empty());
    EXPECT_EQ(slot.inUse.load(), 0);
    EXPECT_EQ(VlHotStartOf(data_)->resultMask.load(), 0u);
}

TEST_F(HotStartJobsTest, ExitCriteriaTowardsTheAutonomousStart)
{
    struct Case {
        const char* what;
        std::vector<Find> measured;  // kind 1, SNR before the 7 dB of 512 ms
        uint32_t ephemeris;
        uint8_t countIn;
        uint8_t countOut;
        uint8_t exit;
    };
    // At 512 ms a satellite at 23.5 counts as strong and one at 23.0 does not. With two strong
    // ones and no ephemeris satellite unmeasured the exit is immediate and the count stays. With
    // one unmeasured the count rises, stops at 3, and the exit comes at 3. With seven ephemeris
    // satellites and two measured the gap of five neither counts nor exits. The last case shows
    // that a gap of one counts even without a strong satellite.
    const Case cases[] = {
        {"two strong, all ephemeris measured", {{1, 23.5f}, {2, 24.0f}, {3, 10.0f}}, 3, 0, 0, 1},
        {"two strong, one ephemeris unmeasured, first time", {{1, 23.5f}, {2, 24.0f}}, 3, 0, 1, 0},
        {"two strong, one unmeasured, third time", {{1, 23.5f}, {2, 24.0f}}, 3, 2, 3, 1},
        {"count stops at three", {{1, 23.5f}, {2, 24.0f}}, 3, 3, 3, 1},
        {"one strong", {{1, 23.5f}, {2, 23.0f}}, 2, 5, 5, 0},
        {"three strong count as two", {{1, 30.0f}, {2, 30.0f}, {3, 30.0f}}, 3, 0, 0, 1},
        {"strong but far fewer than the ephemeris", {{1, 30.0f}, {2, 30.0f}}, 7, 1, 1, 0},
        {"nothing measured", {}, 1, 0, 1, 0},
    };
    data_->active.hotIntegrationLength = 512;
    for (const Case& c : cases) {
        // The region is not reset between cases; the fields that the criteria change are set by
        // hand, so that each case starts from its own count.
        VlHotStartRegion& r = *VlHotStartOf(data_);
        r.exitToColdStart = 0;
        r.exitCriteriaCount = c.countIn;
        data_->aidingInfo.validEphemerisAssisted = static_cast<uint8_t>(c.ephemeris);
        Fill(&data_->currentResults, c.measured);
        CheckExitToColdStartCriteria(data_);
        EXPECT_EQ(r.exitCriteriaCount, c.countOut) << c.what;
        EXPECT_EQ(r.exitToColdStart.load(), c.exit) << c.what;
    }
}

TEST_F(HotStartJobsTest, SpotSearchRefusesACopyShorterThanItsBlockOrASmallPad)
{
    struct Case {
        const char* what;
        uint32_t blockMs;
        uint32_t sampleBytes;
        uint32_t padBytes;
    };
    // A 2-bit block of 512 ms needs 262144 bytes, 512 for each ms. The first two cases fall short
    // by half and by a single byte; the third has all its samples and fails on the pad alone.
    const Case cases[] = {
        {"half the capture copied", 512, 131072, kSpotCfixMemSize},
        {"one byte short", 512, 262143, kSpotCfixMemSize},
        {"pad below the spot size", 512, 262144, kSpotCfixMemSize - 8},
    };
    std::vector<uint8_t> pad(kSpotCfixMemSize);
    // The buffers have their full size in each case and only the reported sizes are short, so the
    // refusal has to come from the arguments.
    std::vector<uint16_t> samples(262144 / 2);
    for (const Case& c : cases) {
        FmSnapRequest q{};
        q.sampleSize = 2;
        q.snapLength = c.blockMs;
        q.blockLength = c.blockMs;
        // The count and the strong number start nonzero, so the zeros below show that a refused
        // search clears its outputs and leaves no old result to be read.
        RawResults set{};
        set.count = 4;
        int16_t strong = 9;
        // Called directly and not through the seam, which the fixture has replaced with the
        // recorded search.
        EXPECT_EQ(VlJobSpotSearch(data_, &q, samples.data(), c.sampleBytes, pad.data(), c.padBytes, nullptr, 0, &set,
                                  &strong),
                  VL_SPOT_ERR_ARGUMENT)
            << c.what;
        EXPECT_EQ(set.count, 0) << c.what;
        EXPECT_EQ(strong, 0) << c.what;
    }
}

TEST_F(HotStartJobsTest, ResultPublishedOnTheJobThreadIsTakenWhole)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
    ASSERT_EQ(VlJobsExecutorSetHandler(data_->jenf, FM_JOB_HOT_START_NONCOHERENT,
                                       vlmodes::HandleHotStartNoneCoherentSnap, data_, 64, 0, 0, 0),
              0);
    ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 0, "JENF", 0, 0), 0);
    // The script must be complete before the job is added, because from then on the job thread
    // reads it without a lock.
    jrig_.finds = {{1, 30.0f}, {2, 25.0f}, {3, 20.0f}, {4, 18.0f}};
    VlEventReset(data_->hotStartEvent);
    HotStartJobSlot& slot = Posted(2, List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}, {4, kEph, 0}}), 256);
    slot.header.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jenf, &slot.header), 0);
    ASSERT_EQ(VlEventWait(data_->hotStartEvent, 30000000), 0);
    // Taking the result copies it into currentResults, marks the solution as taken and frees the
    // slot. The event is signalled only after publication, so the set must be whole here: four
    // finds, in order, with the capture's time.
    EXPECT_EQ(HotStartNavSolution(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->currentResults.count, 4);
    EXPECT_EQ(data_->currentResults.measurements[3].prn, 4);
    EXPECT_EQ(data_->currentResults.time.seconds, kSecond);
    EXPECT_EQ(VlHotStartOf(data_)->solutionTaken.load(), 1);
    EXPECT_EQ(slot.inUse.load(), 0);
    // The event comes from inside the handler, so the job may still be finishing when the wait
    // above returns. This waits until the executor has really ended it.
    EXPECT_EQ(VlJobsExecutorWaitForJobs(data_->jenf, FM_JOB_HOT_START_NONCOHERENT, VL_JOB_TYPE_NONE), 0);
}

// The engine's job table runs these jobs on their executors, and gives the
// spot search a pad it accepts.
TEST_F(HotStartJobsTest, EngineJobTableRunsTheHotStartAndVerificationJobs)
{
    const FmJobTypeRow& coherent = gFmJobTypes[FM_JOB_HOT_START_COHERENT];
    const FmJobTypeRow& nonCoherent = gFmJobTypes[FM_JOB_HOT_START_NONCOHERENT];
    const FmJobTypeRow& verify = gFmJobTypes[FM_JOB_VERIFY_CONDITIONS];
    EXPECT_EQ(coherent.onJenf, 0);
    EXPECT_EQ(nonCoherent.onJenf, 1);
    EXPECT_EQ(verify.onJenf, 0);
    // The table works the pad size out from the engine data. A size below this one would make the
    // real spot search refuse each capture, which the tests with recorded searches would not show.
    EXPECT_GE(coherent.workSize(data_), kSpotCfixMemSize);

    jrig_.finds = {{1, 30.0f}, {2, 25.0f}, {3, 20.0f}, {4, 18.0f}};
    const AgpsAiding list = List({{1, kEph, 0}, {2, kEph, 0}, {3, kEph, 0}, {4, kEph, 0}});
    VlHotStartRegion& r = *VlHotStartOf(data_);
    Posted(0, list, 512);
    // The handlers are reached through the table, so a row that names the wrong handler fails
    // here. The weakest find, 18 dB, passes the cuts of both jobs.
    EXPECT_EQ(coherent.handler(data_, &r.jobs[0].header, nullptr, 0), 0);
    EXPECT_EQ(VlHotStartResultPending(data_, 1), 1);
    Posted(2, list, 256);
    EXPECT_EQ(nonCoherent.handler(data_, &r.jobs[2].header, nullptr, 0), 0);
    EXPECT_EQ(VlHotStartResultPending(data_, 4), 1);

    // A verification job that finds no posted capture only re-arms.
    VlVerifyConditionsRegion& v = *VlVerifyConditionsOf(data_);
    v.verifyState = FM_VERIFY_ADMITTED;
    verify.handler(data_, &v.job.header, nullptr, 0);
    EXPECT_EQ(v.verifyState.load(), FM_VERIFY_ARMED);
    // This fixture's own TearDown resets the hot-start region only, so the verification state
    // changed here is put back by hand.
    VlVerifyConditionsReset(data_);
}

}  // namespace
