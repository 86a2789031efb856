// The first position's preparation: the candidate list compacted (holes
// filled by later candidates, the bit-sync mask), the mode flags that admit
// it, the satellites kept by ephemeris (broadcast or satellite-side) and by
// candidate, and the removal of satellites from a set.
#include "engine/modes/autonomous/first_position.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

// Checks how the first position's inputs are reduced before the solver sees them, using small sets
// whose measurements are derived from the PRN so that a mixed-up entry shows. The fixture puts its
// own aiding store, with broadcast and satellite-side ephemerides, into the test rig's engine
// record. Tests fill ephemerides and candidate slots, run the preparation, and compare the return
// code, the two masks, the compacted list and the remaining set. The functions edit their
// arguments in place, so cases rebuild what they pass.
constexpr uint16_t kWeek = 2300;
constexpr uint32_t kSecond = 400000;

// Builds a valid set in the given order. Doppler is 10 times the PRN and the signal level 30 plus
// the PRN, so PRN 3 carries 30 and 33 wherever it is moved.
RawResults SetOf(const std::vector<uint8_t>& prns)
{
    RawResults s{};
    s.valid = 1;
    s.time = AgpsTime{.week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    for (uint8_t prn : prns) {
        SVDataCoarse& m = s.measurements[s.count++];
        m.prn = prn;
        m.snr = 30.0f + prn;
        m.doppler = 10.0f * prn;
    }
    return s;
}

// Reads just the first count entries; what a removal leaves behind them is not compared.
std::vector<uint8_t> PrnsOf(const RawResults& s)
{
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < s.count; ++i) v.push_back(s.measurements[i].prn);
    return v;
}

TEST(RemoveSatellitesWithoutEphemeris, KeepsTheMaskedPrnsPackedInOrder)
{
    struct Case {
        std::vector<uint8_t> prns;
        uint32_t mask;
        std::vector<uint8_t> kept;
    };
    // Mask bit n stands for PRN n + 1: 0xA has bits 1 and 3, which keeps PRNs 2 and 4, and bit 31
    // keeps PRN 32. The input order is kept, not sorted.
    const Case cases[] = {
        {{1, 2, 3, 4}, 0xF, {1, 2, 3, 4}},
        {{1, 2, 3, 4}, 0xA, {2, 4}},
        {{5, 32, 7}, 0x80000000u, {32}},
        {{1, 2}, 0, {}},
        {{33, 0, 3}, 0xFFFFFFFFu, {3}},  // no PRN bit outside 1..32
        {{}, 0xFF, {}},
    };
    for (const Case& c : cases) {
        RawResults s = SetOf(c.prns);
        EXPECT_EQ(RemoveSatellitesWithoutEphemeris(&s, c.mask), 0);
        EXPECT_EQ(PrnsOf(s), c.kept) << std::hex << c.mask;
        // The moved entries keep their own measurements.
        for (uint32_t i = 0; i < s.count; ++i) EXPECT_FLOAT_EQ(s.measurements[i].doppler, 10.0f * c.kept[i]);
    }
    EXPECT_EQ(RemoveSatellitesWithoutEphemeris(nullptr, 1), -1);
}

TEST(FirstPositionWeek, TakesTheReferenceWeekOnlyWhenBothTimesAreSet)
{
    struct Case {
        AgpsTime time;
        AgpsTime reference;
        uint16_t week;
    };
    // 276 is 2324 less two eras of 1024 weeks, the week a receiver reads before the era is known.
    // In the second case 604000 - 10 is far over 900 s, so the time belongs to the end of week
    // 2323. In the third, 1410 - 510 is exactly 900 s, which still counts as the same week.
    const Case cases[] = {
        {{.week = 276, .seconds = 1000, .nanoseconds = 0}, {.week = 2324, .seconds = 500, .nanoseconds = 0}, 2324},
        // Seconds more than 900 s past the reference: the week before.
        {{.week = 276, .seconds = 604000, .nanoseconds = 0}, {.week = 2324, .seconds = 10, .nanoseconds = 0}, 2323},
        {{.week = 276, .seconds = 1410, .nanoseconds = 0}, {.week = 2324, .seconds = 510, .nanoseconds = 0}, 2324},
        // No reference yet: the time keeps its week (not 0 or 65535).
        {{.week = 2324, .seconds = 604000, .nanoseconds = 0}, {}, 2324},
        {{}, {.week = 2324, .seconds = 10, .nanoseconds = 0}, 0},
    };
    for (const Case& c : cases) {
        AgpsTime t = c.time;
        VlFirstPositionWeekCorrect(&t, c.reference);
        EXPECT_EQ(t.week, c.week) << c.time.seconds << " / " << c.reference.seconds;
        // The correction may change the week but must leave the seconds alone.
        EXPECT_EQ(t.seconds, c.time.seconds);
    }
}

// Keeps the stored ephemerides current whatever their time, so the tests need not fill in
// reference times.
int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

// Fixture with a private aiding store. The collections are written directly through eph_ and sa_,
// which point into adm_ and are valid until it is destroyed.
class FirstPositionPrepareTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr,
                           nullptr, nullptr, nullptr, NeverExpired, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, VL_ADM_ENTRY_SA_EPHEMERIS, "SaEphemeris", sizeof(VlAgpsEphemerisCollection),
                           nullptr, nullptr, nullptr, nullptr, NeverExpired, nullptr),
                  0);
        // Both types are allowed before their data pointers are asked for, since a satellite may
        // be kept by either kind of ephemeris.
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_SA_EPHEMERIS), 0);
        void* p = nullptr;
        ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &p), 0);
        eph_ = static_cast<VlAgpsEphemerisCollection*>(p);
        ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_SA_EPHEMERIS, &p), 0);
        sa_ = static_cast<VlAgpsEphemerisCollection*>(p);
        savedAdm_ = data_->adm;
        data_->adm = &adm_;
        // The flag pair that admits the preparation; tests of other refusals rely on it.
        data_->stateFlags = FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_BEST_SNAP_SAVED;
    }
    void TearDown() override
    {
        // The rig's own store goes back before adm_ is destroyed, so the record does not point at
        // a dead store while the rig shuts down.
        data_->adm = savedAdm_;
        AdmDestroy(&adm_);
        VlAutonomousReset();
        VlModeTest::TearDown();
    }
    // Records are indexed by the PRN itself, not PRN - 1. Calls add up within a test, and a
    // nonzero health makes the ephemeris unusable.
    void Broadcast(std::initializer_list<uint8_t> prns, uint8_t health = 0)
    {
        for (uint8_t prn : prns) {
            eph_->records[prn].prn = prn;
            eph_->records[prn].health = health;
        }
    }
    // Candidates in slots; PRN 0 leaves a hole, usable 0 an unusable one.
    void Candidates(std::initializer_list<std::pair<uint8_t, uint8_t>> prnUsable)
    {
        InitialPosList& l = VlAutonomousOf(data_)->initialPosList;
        // Cleared first, so that slots of an earlier case do not linger behind a shorter list.
        l = InitialPosList{};
        for (const auto& [prn, usable] : prnUsable) {
            InitialPosListEntry& e = l.entries[l.count++];
            e.prn = prn;
            e.valid = usable;
            // A candidate needs sync frames with a time as well as its usable flag; a hole gets
            // neither.
            for (InitialPosFrame& f : e.frames) f.seconds = prn == 0 ? 0 : kSecond;
        }
    }

    VlAdm adm_{};
    VlAdm* savedAdm_ = nullptr;
    VlAgpsEphemerisCollection* eph_ = nullptr;
    VlAgpsEphemerisCollection* sa_ = nullptr;
};

TEST_F(FirstPositionPrepareTest, OnlyAMissingFirstPositionWithABestSetIsPrepared)
{
    struct Case {
        uint32_t flags;
        int32_t rc;
    };
    // Both flags are needed, and a pending restart of the mode overrides them.
    const Case cases[] = {
        {FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_BEST_SNAP_SAVED, 0},
        {FM_AUTO_FIRST_POSITION_REQUIRED, -3},
        {FM_AUTO_BEST_SNAP_SAVED, -3},
        {FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_BEST_SNAP_SAVED | FM_AUTO_EXIT_TO_FRESH, -3},
    };
    Broadcast({1, 2, 3});
    for (const Case& c : cases) {
        // The call compacts the list and reduces the set, so both are built again for each case.
        Candidates({{1, 1}, {2, 1}, {3, 1}});
        data_->stateFlags = c.flags;
        RawResults set = SetOf({1, 2, 3});
        uint32_t valid = 0;
        uint32_t sync = 0;
        EXPECT_EQ(PrepareForInitialPosition(data_, &set, &valid, &sync), c.rc) << std::hex << c.flags;
    }
    uint32_t valid = 0;
    uint32_t sync = 0;
    // The flags still hold the last case's restart, which alone would give -3; the -1 shows that
    // the missing set is checked first.
    EXPECT_EQ(PrepareForInitialPosition(data_, nullptr, &valid, &sync), -1);
}

TEST_F(FirstPositionPrepareTest, CandidatesAreCompactedAndTheSetKeepsTimedSatellitesWithEphemeris)
{
    Broadcast({1, 2, 3, 4, 6});
    Broadcast({7}, 1);        // unhealthy
    sa_->records[5].prn = 5;  // satellite-side only
    // Slots 0 and 5 are holes and PRN 9 is unusable, so five of eight remain and move up in slot
    // order: 2, 3, 5, 7, 1.
    Candidates({{0, 0}, {2, 1}, {9, 0}, {3, 1}, {5, 1}, {0, 0}, {7, 1}, {1, 1}});
    RawResults set = SetOf({1, 2, 3, 4, 5, 6, 7});
    uint32_t valid = 0;
    uint32_t sync = 0;
    EXPECT_EQ(PrepareForInitialPosition(data_, &set, &valid, &sync), 0);
    const InitialPosList& l = VlAutonomousOf(data_)->initialPosList;
    ASSERT_EQ(l.count, 5);
    const uint8_t order[] = {2, 3, 5, 7, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l.entries[i].prn, order[i]) << i;
    // The slot behind the last kept candidate must be emptied, or a moved satellite would appear
    // twice.
    EXPECT_EQ(l.entries[5].prn, 0);
    // The sync mask is 0x57 and the ephemeris mask 0x3F. PRN 7 is only in the first, PRNs 4 and 6
    // only in the second; their intersection 0x17 is PRNs 1, 2, 3 and 5, the set that remains.
    EXPECT_EQ(sync, (1u << 0) | (1u << 1) | (1u << 2) | (1u << 4) | (1u << 6));
    EXPECT_EQ(valid, (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5));
    EXPECT_EQ(VlAutonomousOf(data_)->validEphemerisMask, valid);
    // 4 and 6 have no candidate, 7 no usable ephemeris.
    EXPECT_EQ(PrnsOf(set), (std::vector<uint8_t>{1, 2, 3, 5}));
}

TEST_F(FirstPositionPrepareTest, TooFewCandidatesOrSatellitesRefuse)
{
    Broadcast({1, 2, 3});
    struct Case {
        std::initializer_list<std::pair<uint8_t, uint8_t>> candidates;
        std::vector<uint8_t> set;
        int32_t rc;
    };
    // The limit of three applies twice: to the candidates, then to the satellites left once those
    // without ephemeris are gone.
    const Case cases[] = {
        {{{1, 1}, {2, 1}}, {1, 2, 3}, -3},          // two candidates
        {{{1, 1}, {2, 1}, {4, 1}}, {1, 2, 4}, -3},  // 4 without ephemeris: two left
        {{{1, 1}, {2, 1}, {3, 1}}, {1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        Candidates(c.candidates);
        RawResults set = SetOf(c.set);
        uint32_t valid = 0;
        uint32_t sync = 0;
        EXPECT_EQ(PrepareForInitialPosition(data_, &set, &valid, &sync), c.rc);
    }
    // Only the first nine satellites of a set are looked at.
    Broadcast({10, 11, 12});
    // Three good candidates, so the refusal cannot come from their number. PRNs 10 to 12 sit at
    // positions 10 to 12 of the set, beyond the nine examined.
    Candidates({{10, 1}, {11, 1}, {12, 1}});
    RawResults set = SetOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    uint32_t valid = 0;
    uint32_t sync = 0;
    EXPECT_EQ(PrepareForInitialPosition(data_, &set, &valid, &sync), -3);
    // 0xE00 is bits 9 to 11, PRNs 10 to 12: their ephemerides are stored, yet they are not marked
    // valid.
    EXPECT_EQ(valid & 0xE00u, 0u);
}

}  // namespace
