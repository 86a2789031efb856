// Aiding lists: checks, counts, sorting and trimming, the list actions and
// the required-satellites list.

#include "engine/core/aiding_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/acquisition/bit_predict.h"
#include "engine/core/subsystem_seams.h"

namespace {

struct E {
    uint8_t prn;
    uint16_t source;
    uint16_t elevation;
};

// Appends in the order given, with no check against the capacity of entries. The Doppler is
// derived from the PRN (PRN 9 gives 900), so a sort that moved only some fields of an entry would
// show.
AgpsAiding List(std::initializer_list<E> es)
{
    AgpsAiding a{};
    for (const E& e : es) {
        AgpsAidingEntry& x = a.entries[a.count++];
        x.prn = e.prn;
        x.source = e.source;
        x.elevation = e.elevation;
        x.doppler = 100.0f * e.prn;
    }
    return a;
}

// The negative Doppler marks an entry as measured: PRN 8 gives -80 here but 800 in List.
RawResults Set(std::initializer_list<uint8_t> prns)
{
    RawResults s{};
    for (uint8_t prn : prns) {
        SVDataCoarse& m = s.measurements[s.count++];
        m.prn = prn;
        m.doppler = -10.0f * prn;
    }
    return s;
}

// Reads only the first count entries, so whatever a trim leaves behind the count is not compared.
std::vector<uint8_t> Prns(const AgpsAiding& a)
{
    return std::vector<uint8_t>([&] {
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < a.count; ++i) v.push_back(a.entries[i].prn);
        return v;
    }());
}

// PRN 1 broadcast, 2 extended, 3 both, 4 other aiding, 5 almanac, 6
// broadcast and other.
AgpsAiding Mixed()
{
    // PRNs 3 and 6 carry two source bits each, which shows which bit wins where a function sorts
    // satellites into separate masks and where one satellite is counted twice.
    return List({{1, 0x1, 0}, {2, 0x10, 0}, {3, 0x11, 0}, {4, 0x4, 0}, {5, 0x8, 0}, {6, 0x5, 0}});
}

TEST(AidingChecks, ValidityCountsBySource)
{
    const AgpsAiding a = Mixed();
    // The masks start non-zero to prove that they are overwritten, not added to.
    uint32_t ma = 0xFF, mb = 0xFF;
    uint8_t n = 0;
    EXPECT_EQ(AidingCheckValidity(&a, 5, &ma, &mb, &n), 0);
    // Bit PRN-1 stands for a satellite. PRN 6 (0x5) counts as broadcast despite its other aiding,
    // while PRN 3 (0x11) appears only in the second mask: the extended bit takes precedence over
    // the broadcast one.
    EXPECT_EQ(ma, (1u << 0) | (1u << 5));
    EXPECT_EQ(mb, (1u << 1) | (1u << 2));
    // The count takes sources within 0x15, so PRN 4 is in it although neither mask shows it; only
    // the almanac entry, PRN 5, is left out. A minimum equal to the count passes, one more fails.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(AidingCheckValidity(&a, 6, &ma, &mb, &n), kFmTooFewAided);
    // This check is narrower and takes only 0x11: PRNs 1, 2, 3 and 6 make four, and PRN 4 no
    // longer helps.
    EXPECT_EQ(AidingCheckEphemValidity(&a, 4), 0);
    EXPECT_EQ(AidingCheckEphemValidity(&a, 5), kFmTooFewAided);
}

TEST(AidingChecks, AlmanacIndexAndMasks)
{
    const AgpsAiding a = Mixed();
    // The result is a zero-based list index, not a flag, so an almanac satellite in first place
    // would give 0. A satellite listed with another source and one not listed both give -1.
    EXPECT_EQ(IsAidingByAlmanac(5, &a), 4);
    EXPECT_EQ(IsAidingByAlmanac(1, &a), -1);
    EXPECT_EQ(IsAidingByAlmanac(9, &a), -1);

    auto p = std::make_unique<VlAgpsData>();
    p->snapRequest.aiding = a;
    // Bit 31 is set beforehand because this function adds to the caller's mask, unlike
    // AidingCheckValidity, which replaces its masks.
    uint32_t mask = 1u << 31;
    ASSERT_EQ(AddValidEphemerisMask(p.get(), &mask), 0);
    EXPECT_EQ(mask, (1u << 31) | 0x2Fu);  // PRNs 1, 2, 3, 4, 6

    // The counters start at 1 since the function adds to them; a caller must clear them first to
    // get plain counts.
    uint32_t x = 1, y = 1, z = 1;
    ASSERT_EQ(CalculateNumSatsInAiding(a, &x, &y, &z), 0);
    EXPECT_EQ(x, 1u + 4u);  // 1, 2, 3, 6
    EXPECT_EQ(y, 1u + 2u);  // 4, 5
    // The third count overlaps the other two: PRN 6 is also in the first and PRN 4 also in the
    // second, so the three don't add up to the list size.
    EXPECT_EQ(z, 1u + 2u);  // 4, 6
}

TEST(AidingChecks, EphemerisCountsInTableAndSnap)
{
    const AgpsAiding a = Mixed();
    EphemerisData table[33] = {};
    // A record counts as present when its own prn field is set; the rest of the zeroed table
    // stands for satellites without ephemeris.
    for (uint8_t prn : {1, 4, 5}) table[prn].prn = prn;
    uint8_t n = 0;
    uint32_t mask = 0;
    ASSERT_EQ(CalculateNumSatsWithEphemerisInList(table, &a, &n, &mask), 0);
    EXPECT_EQ(n, 2);  // 5 has a record but only almanac aiding
    EXPECT_EQ(mask, (1u << 0) | (1u << 3));

    const RawResults s = Set({1, 4, 5, 9});
    ASSERT_EQ(CalculateNumSatsWithEphemerisInSnap(&s, &a, &n), 0);
    // PRNs 1 and 4 are both measured and listed with a source in 0x15; PRN 5 has only the almanac
    // and PRN 9 is not listed.
    EXPECT_EQ(n, 2);

    uint8_t found[33];
    // The filler 7 tells bytes that were written as 0 from bytes that were left alone.
    for (uint8_t& b : found) b = 7;
    uint16_t total = 0, hits = 0;
    ASSERT_EQ(VerifyAiding(nullptr, &s, &a, found, 1, 0, 0, &total, &hits), 0);
    // The total leaves out the almanac-only PRN 5, and so does the hit count. The found bytes
    // don't: PRN 5 is listed and measured, so its byte becomes 1.
    EXPECT_EQ(total, 5);
    EXPECT_EQ(hits, 2);
    EXPECT_EQ(found[1], 1);
    EXPECT_EQ(found[2], 0);
    EXPECT_EQ(found[4], 1);
    EXPECT_EQ(found[5], 1);
    EXPECT_EQ(found[9], 7);  // not listed
    ASSERT_EQ(VerifyAiding(nullptr, &s, &a, nullptr, 1, 0, 0, &total, &hits), 0);
}

TEST(AidingChecks, LastPositionAndRounding)
{
    struct Case {
        double ecef[3];
        int32_t known;
    };
    // The limit of 0.001 is inclusive and applies to the magnitude of each axis, not to the
    // vector's length: the second case is about 0.0014 long and still counts as unknown.
    const Case cases[] = {{{0, 0, 0}, 0},
                          {{0.0009, -0.0009, 0.0005}, 0},
                          {{0.001, 0, 0}, 1},
                          {{0, 0, -0.001}, 1},
                          {{4e6, 3e5, 4.9e6}, 1}};
    for (const Case& c : cases) {
        auto p = std::make_unique<VlAgpsData>();
        for (int i = 0; i < 3; ++i) p->service.lastPositionEcef[i] = c.ecef[i];
        EXPECT_EQ(LastPositionIsKnown(p.get()), c.known) << c.ecef[0] << " " << c.ecef[2];
    }
    // Zero stays zero although it is even, so the odd rounding never turns an empty count into -1.
    const std::pair<int32_t, int32_t> odd[] = {{8, 7}, {7, 7}, {0, 0}, {1, 1}, {2, 1}};
    for (const auto& [a, r] : odd) EXPECT_EQ(VlMathRoundDownToOdd(a), r) << a;
    const std::pair<int32_t, int32_t> even[] = {{8, 8}, {7, 6}, {0, 0}, {1, 0}};
    for (const auto& [a, r] : even) EXPECT_EQ(VlMathRoundDownToEven(a), r) << a;
}

TEST(AidingSort, EphemerisFirstThenHighestOthers)
{
    // Five ephemeris-class entries (0x15: PRNs 1, 2, 4, 6, 9) and ten others,
    // trimmed to nine.
    AgpsAiding a = List({{1, 0x1, 100},
                         {2, 0x1, 300},
                         {3, 0x8, 900},
                         {4, 0x10, 200},
                         {5, 0x0, 800},
                         {6, 0x4, 400},
                         {7, 0x8, 700},
                         {8, 0x8, 600},
                         {9, 0x1, 500},
                         {10, 0x8, 50},
                         {11, 0x8, 850},
                         {12, 0x0, 20},
                         {13, 0x8, 10},
                         {14, 0x8, 30},
                         {15, 0x8, 40}});
    ASSERT_EQ(SortByEphemerisAndElavation(&a, 9), 0);
    // The five ephemeris-class entries come first by falling elevation (500, 400, 300, 200, 100),
    // and the four places left go to the highest others (900, 850, 800, 700). PRN 1 at 100 thus
    // outranks PRN 3 at 900, and PRN 8 at 600 is the first to be cut.
    EXPECT_EQ(Prns(a), (std::vector<uint8_t>{9, 6, 2, 4, 1, 3, 11, 5, 7}));
    EXPECT_EQ(a.entries[0].doppler, 900.0f);  // whole entries move
}

TEST(AidingSort, EqualElevationsKeepTheirOrderAndMaximumCaps)
{
    AgpsAiding a = List({{1, 0x1, 5}, {2, 0x1, 5}, {3, 0x0, 9}, {4, 0x1, 5}, {5, 0x0, 9}});
    // A maximum above the count only sorts; it neither grows the list nor reads past its end.
    ASSERT_EQ(SortByEphemerisAndElavation(&a, 100), 0);
    EXPECT_EQ(Prns(a), (std::vector<uint8_t>{1, 2, 4, 3, 5}));
    ASSERT_EQ(SortByEphemerisAndElavation(&a, 2), 0);
    EXPECT_EQ(Prns(a), (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(SortByEphemerisAndElavation(&a, 0), 0);
    EXPECT_EQ(a.count, 0);
}

TEST(AidingSort, ResultsByEphemeris)
{
    RawResults s = Set({9, 1, 5, 4, 7});
    const AgpsAiding a = List({{1, 0x1, 0}, {4, 0x4, 0}, {5, 0x8, 0}, {7, 0x8, 0}});
    // A stale value, to prove that the size of the second group is assigned, not added to.
    s.appendedCount = 9;
    ASSERT_EQ(SortResultsByEphemeris(&s, &a), 0);
    // The count shrinks to the ephemeris group, so the other listed satellites lie beyond it. They
    // are filled in from the end of the old five entries: PRN 5 goes to index 4, then PRN 7 to
    // index 3. A reader finds that group at old count minus appendedCount, here 5 - 2 = 3. PRN 9
    // is not in the aiding list and joins neither group.
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.appendedCount, 2);
    EXPECT_EQ(s.measurements[0].prn, 1);
    EXPECT_EQ(s.measurements[1].prn, 4);
    EXPECT_EQ(s.measurements[4].prn, 5);  // from the back of the old count
    EXPECT_EQ(s.measurements[3].prn, 7);
    EXPECT_EQ(s.measurements[3].doppler, -70.0f);
}

TEST(AidingSort, TrackingSnrListStrongestFirst)
{
    auto p = std::make_unique<VlAgpsData>();
    const float snrs[] = {10, 30, 20, 31, 5};
    for (float v : snrs) {
        p->trackingSnr[p->trackingSnrCount] =
            FmSnrEntry{.prn = static_cast<uint8_t>(p->trackingSnrCount + 1), .snr = v};
        // Raised only after the assignment, because the index and the PRN above both need the old
        // count.
        p->trackingSnrCount++;
    }
    ASSERT_EQ(SortTrackingSNRListBySnr(p.get()), 0);
    const uint8_t order[] = {4, 2, 3, 1, 5};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p->trackingSnr[i].prn, order[i]) << i;
}

TEST(AidingSelection, IntegrationLengthByRank)
{
    RawResults s = Set({1, 2, 3});
    const int16_t lengths[] = {64, 16, 32};
    for (int i = 0; i < 3; ++i) s.measurements[i].integrationMs = lengths[i];
    // The rank n counts from 1 over the ascending lengths 16, 32, 64. A rank past the end gives
    // the longest, while rank 0 and an empty set give 0.
    const std::pair<uint32_t, int32_t> cases[] = {{1, 16}, {2, 32}, {3, 64}, {5, 64}, {0, 0}};
    for (const auto& [n, ms] : cases) EXPECT_EQ(SortAndGetIntegLengthByIndex(&s, n), ms) << n;
    const RawResults empty{};
    EXPECT_EQ(SortAndGetIntegLengthByIndex(&empty, 1), 0);
}

TEST(AidingSelection, ChannelGroupAlignment)
{
    struct Case {
        uint32_t n;
        uint32_t kind;
        uint16_t unused;
    };
    const Case cases[] = {{11, 0, 2}, {15, 2, 0}, {14, 2, 0}, {7, 1, 0}, {8, 0, 2},
                          {3, 2, 7},  {14, 0, 0}, {0, 0, 7},  {11, 3, 3}};
    for (const Case& c : cases) {
        // 99 matches no expected value, so the cases expecting 0 also prove that the output is
        // written.
        uint16_t unused = 99;
        ASSERT_EQ(AlignSatellitesNumber(c.n, &unused, c.kind), 0);
        EXPECT_EQ(unused, c.unused) << c.n << " " << c.kind;
    }
}

TEST(AidingActions, CopyFromResultsCarriesTheDetections)
{
    auto p = std::make_unique<VlAgpsData>();
    // Three old entries against two detections: a copy without clearing would leave PRN 22 in the
    // third place.
    p->snapRequest.aiding = List({{20, 1, 1}, {21, 1, 1}, {22, 1, 1}});
    p->currentResults = Set({3, 8});
    p->carriedOverByte = 5;
    ASSERT_EQ(CopyAidingFromResults(nullptr, p.get(), 0), 0);
    EXPECT_EQ(Prns(p->snapRequest.aiding), (std::vector<uint8_t>{3, 8}));
    // The Doppler is the measured one, -10 times PRN 8.
    EXPECT_EQ(p->snapRequest.aiding.entries[1].doppler, -80.0f);
    EXPECT_EQ(p->snapRequest.aiding.entries[2].prn, 0);  // cleared first
    EXPECT_EQ(p->carriedOverCount, 2);
    EXPECT_EQ(p->carriedOver[1].prn, 8);
    EXPECT_EQ(p->carriedOverByte, 0);

    ASSERT_EQ(DetectAutonomousSatellitesInitilize(nullptr, p.get(), 0), 0);
    EXPECT_EQ(p->carriedOverByte, 2);

    // These angles exist only in the carried-over list, so finding them in the aiding list later
    // proves where the restore took them from.
    p->carriedOver[0].elevation = 1234;
    p->carriedOver[0].azimuth = 4321;
    // Deleting empties only the request's list. The carried-over copy has to survive, since the
    // time-sync copy below rebuilds the list from it.
    ASSERT_EQ(DeleteAiding(nullptr, p.get(), 0), 0);
    EXPECT_EQ(p->snapRequest.aiding.count, 0);
    ASSERT_EQ(CopyAidingFromTimeSync(nullptr, p.get(), 0), 0);
    EXPECT_EQ(Prns(p->snapRequest.aiding), (std::vector<uint8_t>{3, 8}));
    EXPECT_EQ(p->snapRequest.aiding.entries[0].elevation, 1234);
    EXPECT_EQ(p->snapRequest.aiding.entries[0].azimuth, 4321);
    EXPECT_EQ(p->carriedOverByte, 0);
}

TEST(AidingActions, TimeSyncCopyHonoursTheCancel)
{
    auto p = std::make_unique<VlAgpsData>();
    p->carriedOverCount = 1;
    p->carriedOver[0].prn = 4;
    // The two cancel sources are tried one at a time: first the previous result with the mode byte
    // still clear, then the byte with a good previous result. Either one is enough, and the
    // waiting carried-over entry is not copied.
    EXPECT_EQ(CopyAidingFromTimeSync(nullptr, p.get(), -22), -22);
    p->modeCancel = 1;
    EXPECT_EQ(CopyAidingFromTimeSync(nullptr, p.get(), 0), -22);
    EXPECT_EQ(p->snapRequest.aiding.count, 0);
}

TEST(AidingActions, HelpersDropDataBitAidingAndKeepTheList)
{
    using Helper = int32_t (*)(VlAgpsData*);
    for (Helper h : {Helper{DetectSatellitesAidingHelper}, Helper{DetectAutonomousSatellitesAidingHelper},
                     Helper{NCFixAidingHelper}}) {
        auto p = std::make_unique<VlAgpsData>();
        p->snapRequest.dataBitAiding = 1;
        p->snapRequest.aiding = List({{6, 1, 1}});
        ASSERT_EQ(h(p.get()), 0);
        EXPECT_EQ(p->snapRequest.dataBitAiding, 0);
        EXPECT_EQ(Prns(p->snapRequest.aiding), (std::vector<uint8_t>{6}));
    }
}

// The navigation's prediction as a test seam.
AgpsAiding gPredicted{};
// The seam is a plain function pointer and can't capture state, so the list comes from a global.
// An empty one returns -6, and CreateReqSatsListFunc is still expected to succeed then.
int32_t Predict(VlTracking*, AgpsTime, double maskRad, AgpsAiding* pList, int32_t, int16_t, uint8_t)
{
    EXPECT_EQ(maskRad, 0.0);
    *pList = gPredicted;
    return gPredicted.count == 0 ? -6 : 0;
}

class RequiredSatellites : public ::testing::Test {
protected:
    void SetUp() override
    {
        seams_ = kVlCoreSeamsDefault;
        seams_.calcAidingTracking = Predict;
        gVlCoreSeams = &seams_;
        gPredicted = AgpsAiding{};
        data_ = std::make_unique<VlAgpsData>();
    }
    // The global points into this fixture, so it must go back to the defaults before the fixture
    // is destroyed.
    void TearDown() override { gVlCoreSeams = &kVlCoreSeamsDefault; }
    std::vector<uint16_t> Positions() const
    {
        return std::vector<uint16_t>(data_->reqSats.prns, data_->reqSats.prns + FM_REQ_SATS);
    }
    VlCoreSeams seams_{};
    std::unique_ptr<VlAgpsData> data_;
};

TEST_F(RequiredSatellites, UnhealthyAlmanacSatellitesStayListedButExcluded)
{
    data_->service.almanacCount = 31;
    // The almanac is indexed by PRN but the exclusions by position from 0, so PRN 5 shows up at
    // index 4.
    data_->service.almanac[5].health = 1;
    ASSERT_EQ(CreateReqSatsListFunc(data_.get()), 0);
    // The count is the number of satellites not excluded (32 - 1), not the length of the list; a
    // loop over positions must still cover all 32.
    EXPECT_EQ(data_->reqSats.count, 31);
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(data_->reqSats.prns[i], i + 1);
        EXPECT_EQ(data_->reqSats.excluded[i], i == 4 ? 1 : 0) << i;
    }
    data_->stateFlags = FM_STATE_TEST_SETUP;  // unhealthy ones searched too
    ASSERT_EQ(CreateReqSatsListFunc(data_.get()), 0);
    EXPECT_EQ(data_->reqSats.count, 32);
    EXPECT_EQ(data_->reqSats.excluded[4], 0);
}

TEST_F(RequiredSatellites, WithoutAlmanacEverySatelliteCounts)
{
    // Leftovers of an earlier list, which a rebuild has to clear.
    data_->reqSats.count = 3;
    data_->reqSats.excluded[0] = 1;
    ASSERT_EQ(CreateReqSatsListFunc(data_.get()), 0);
    EXPECT_EQ(data_->reqSats.count, 32);
    EXPECT_EQ(data_->reqSats.excluded[0], 0);
}

TEST_F(RequiredSatellites, PredictedSatellitesComeFirstWithTheirExclusion)
{
    data_->service.almanacCount = 32;
    data_->service.almanac[12].health = 3;
    // PRN 20 leads PRN 12 by elevation (500 against 100), and PRN 3 follows despite its 900
    // because it has only the almanac. PRN 40 lies outside 1 to 32 and is dropped; the satellites
    // not predicted follow in PRN order.
    gPredicted = List({{12, 0x1, 100}, {3, 0x8, 900}, {20, 0x10, 500}, {40, 0x1, 999}});
    ASSERT_EQ(CreateReqSatsListFunc(data_.get()), 0);
    std::vector<uint16_t> expected = {20, 12, 3};
    for (uint16_t prn = 1; prn <= 32; ++prn) {
        if (prn != 20 && prn != 12 && prn != 3) expected.push_back(prn);
    }
    EXPECT_EQ(Positions(), expected);
    EXPECT_EQ(data_->reqSats.count, 31);
    EXPECT_EQ(data_->reqSats.excluded[1], 1);  // PRN 12 moved to position 2
    // The exclusion moved with its satellite: index 11, where PRN 12 would stand in plain order,
    // now holds the healthy PRN 10.
    EXPECT_EQ(data_->reqSats.excluded[11], 0);
}

// The hot-start helper over the prediction and tracking seams.
struct HotPrediction {
    AgpsAiding list{};
    // No valid mask is negative, so a prediction that never ran can't pass the mask check.
    double mask = -1.0;
    AgpsTime time{};
    int creates = 0;
};
HotPrediction gHot;
int32_t PredictHot(VlTracking*, AgpsTime time, double maskRad, AgpsAiding* pList, int32_t, int16_t, uint8_t)
{
    gHot.mask = maskRad;
    gHot.time = time;
    *pList = gHot.list;
    return 0;
}
int32_t CreateHot(VlAgpsData*)
{
    ++gHot.creates;
    return 0;
}
int32_t AlwaysBits(const AgpsTime*)
{
    return 1;
}

class HotStartAiding : public ::testing::Test {
protected:
    void SetUp() override
    {
        seams_ = kVlCoreSeamsDefault;
        seams_.calcAidingTracking = PredictHot;
        seams_.createTracking = CreateHot;
        gVlCoreSeams = &seams_;
        gHot = HotPrediction{};
        // 12 predicted: PRNs 1..4 broadcast, 5 extended, 6 other-aided, the rest almanac only.
        gHot.list = List({{1, 0x1, 50},
                          {2, 0x1, 40},
                          {3, 0x1, 30},
                          {4, 0x1, 20},
                          {5, 0x10, 10},
                          {6, 0x4, 5},
                          {7, 0x8, 5},
                          {8, 0x8, 5},
                          {9, 0x8, 5},
                          {10, 0x8, 5},
                          {11, 0x8, 5},
                          {12, 0x1, 5}});
        data_ = std::make_unique<VlAgpsData>();
        data_->agpsElevationLimitDeg[0] = 5;
        data_->engineTime = VlHardwareTimeRef{0, 2400, 300000, 250};
        data_->active.ephemerisMinCount = 4;
        // A stale value that shows whether the aiding summary was rewritten, also when the helper
        // fails.
        data_->navFix.aidedCount = 77;
    }
    void TearDown() override { gVlCoreSeams = &kVlCoreSeamsDefault; }
    VlCoreSeams seams_{};
    std::unique_ptr<VlAgpsData> data_;
};

TEST_F(HotStartAiding, PredictsElevenAboveTheMaskAndSummarisesTheirAiding)
{
    ASSERT_EQ(SingleCFixAidingHelper(data_.get()), 0);
    EXPECT_EQ(gHot.creates, 1);
    EXPECT_NEAR(gHot.mask, 0.087266462599716, 1e-12) << "5 degrees";
    EXPECT_EQ(gHot.time.seconds, 300000u);
    EXPECT_EQ(gHot.time.nanoseconds, 250u);
    // The cut to eleven follows the order of the prediction: PRN 12 is dropped although it has
    // broadcast ephemeris and PRNs 7 to 11 have only the almanac.
    EXPECT_EQ(data_->snapRequest.aiding.count, 11) << "PRN 12 is the twelfth";
    EXPECT_EQ(data_->navFix.broadcastEphemerisMask, 0xFu);
    EXPECT_EQ(data_->navFix.extendedEphemerisMask, 0x10u);
    // Four broadcast, one extended and one other-aided satellite; the five almanac-only ones don't
    // count.
    EXPECT_EQ(data_->navFix.aidedCount, 6);
    EXPECT_EQ(data_->snapRequest.dataBitAiding, 0) << "no data-bit test: no bits";
}

TEST_F(HotStartAiding, TooFewAidedSatellitesCancelTheCapture)
{
    data_->active.ephemerisMinCount = 7;
    EXPECT_EQ(SingleCFixAidingHelper(data_.get()), -22);
    // The summary holds the real count even though the capture was cancelled. With six aided, a
    // minimum of 7 fails and 6 passes.
    EXPECT_EQ(data_->navFix.aidedCount, 6);
    data_->active.ephemerisMinCount = 6;
    EXPECT_EQ(SingleCFixAidingHelper(data_.get()), 0);
}

TEST_F(HotStartAiding, ExpectedHowBitsGoToTheChannelsOfListedSatellites)
{
    data_->navFix.haveDataBits = AlwaysBits;
    data_->snapRequest.snapKind = 1;  // aimed channels: a correlator capture
    // 300006 is a multiple of the 6-second GPS subframe. At 20 ms a bit the first 30-bit word ends
    // at 0.6 s, so a start at 0.68 s falls within the HOW.
    data_->snapRequest.startStamp = VlHardwareTimeRef{0, 2400, 300006, 680000000};
    data_->snapRequest.channels[0].prn = 3;
    data_->snapRequest.channels[1].prn = 20;  // not predicted
    data_->active.spoofBit = 1;
    ASSERT_EQ(SingleCFixAidingHelper(data_.get()), 0);
    uint8_t how[VL_PREDICT_BUFFER_BYTES] = {};
    uint8_t valid = 0;
    // The reference bits are generated with the same 1 as spoofBit above; with another value the
    // comparison could differ.
    ASSERT_EQ(HowDataBitsGenerator(300006, 1, how, &valid), 0);
    ASSERT_EQ(valid, 1);
    const FmSnapChannel& c = data_->snapRequest.channels[0];
    EXPECT_EQ(c.expectedBitCount, 60);
    EXPECT_EQ(std::vector<uint8_t>(c.expectedBits, c.expectedBits + 60), std::vector<uint8_t>(how, how + 60));
    EXPECT_EQ(data_->snapRequest.channels[1].expectedBitCount, 0);
    EXPECT_EQ(data_->snapRequest.dataBitAiding, 60);
}

// A raw-sample capture aims no channel, yet its coherent search needs the
// bits: each listed satellite gets a channel that carries them. A correlator
// capture's unaimed channels stay empty.
TEST_F(HotStartAiding, RawCaptureCarriesTheHowBitsOnAChannelPerListedSatellite)
{
    uint8_t how[VL_PREDICT_BUFFER_BYTES] = {};
    uint8_t valid = 0;
    ASSERT_EQ(HowDataBitsGenerator(300006, 0, how, &valid), 0);
    for (const uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(kind == 0 ? "raw samples" : "correlator strips");
        data_->navFix.haveDataBits = AlwaysBits;
        // A fresh request for each kind, so channels filled in the raw pass can't appear in the
        // correlator pass.
        data_->snapRequest = FmSnapRequest{};
        data_->snapRequest.snapKind = kind;
        data_->snapRequest.startStamp = VlHardwareTimeRef{0, 2400, 300006, 680000000};
        ASSERT_EQ(SingleCFixAidingHelper(data_.get()), 0);
        const FmSnapRequest& r = data_->snapRequest;
        ASSERT_EQ(r.aiding.count, 11);
        for (uint32_t i = 0; i < FM_SNAP_CHANNELS; ++i) {
            const FmSnapChannel& c = r.channels[i];
            // Channel i takes list entry i, so the eleven listed satellites fill the first eleven
            // channels and the rest stay zero.
            if (kind == 0 && i < r.aiding.count) {
                EXPECT_EQ(c.prn, r.aiding.entries[i].prn) << i;
                EXPECT_EQ(c.expectedBitCount, 60) << i;
                EXPECT_EQ(std::vector<uint8_t>(c.expectedBits, c.expectedBits + 60), std::vector<uint8_t>(how, how + 60));
            } else {
                EXPECT_EQ(c.prn, 0u) << i;
                EXPECT_EQ(c.expectedBitCount, 0) << i;
            }
        }
    }
}

}  // namespace
