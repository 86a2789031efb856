// Navigation helpers: distances, the altitude-aiding decision, the altitude
// request, the ephemeris validity and the SUPL bridge's ephemeris question.

#include "engine/core/nav_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/height_database.h"
#include "engine/aiding/testing/height_db_builder.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/runtime/lock.h"
#include "engine/testing/device_root.h"

namespace {

// The HDOP limit of 14 and radius of 1000 m are the baseline that the expected values below are
// worked from. Tests override what they need.
std::unique_ptr<VlAgpsData> NewRecord()
{
    auto p = std::make_unique<VlAgpsData>();
    p->active.hdopLimit = 14.0f;
    p->altValidationRadius = 1000;
    p->altitudeConstraint = kFmNoAltitudeConstraint;
    return p;
}

TEST(FmCalcDistanceMeters, FlatDistanceScaledByTheFirstLatitude)
{
    struct Case {
        double a[3];
        double b[3];
        uint32_t metres;
    };
    // Independent values: 0.001 rad of arc on the equator is 6378.137 m;
    // cos(1.0472) = 0.4999979 halves it.
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, {0.001, 0.0, 0.0}, 6378},
        {{1.0472, 0.0, 0.0}, {1.0462, 0.0, 0.0}, 3189},
        {{0.0, 0.002, 0.0}, {0.0, 0.0, 0.0}, 12756},
        {{0.0, 0.003, 0.0}, {0.004, 0.0, 0.0}, 31890},  // 3-4-5 triangle: 0.005 rad
        {{0.3, 0.1, 10.0}, {0.3, 0.1, 900.0}, 0},       // altitude does not count
    };
    for (const Case& c : cases) {
        // Starts at 1 so that the row expecting 0 proves the function wrote its output.
        uint32_t d = 1;
        ASSERT_EQ(FmCalcDistanceMeters(c.a, c.b, &d), 0);
        EXPECT_EQ(d, c.metres) << c.a[0] << " " << c.a[1];
    }
    // Each pointer is null in turn while the other two are valid, so each check is exercised on
    // its own.
    const double p[3] = {};
    uint32_t d = 0;
    EXPECT_EQ(FmCalcDistanceMeters(nullptr, p, &d), -1);
    EXPECT_EQ(FmCalcDistanceMeters(p, nullptr, &d), -1);
    EXPECT_EQ(FmCalcDistanceMeters(p, p, nullptr), -1);
}

TEST(FmCalcDistanceMeters, DistancesBeyondThirtyTwoBitsSaturate)
{
    // 1000 rad times 6378137 m is about 6.4e9 m, above the 32-bit maximum of about 4.29e9, and the
    // cosine at latitude 0 is 1.
    const double a[3] = {0.0, 1000.0, 0.0};
    const double b[3] = {0.0, 0.0, 0.0};
    uint32_t d = 0;
    ASSERT_EQ(FmCalcDistanceMeters(a, b, &d), 0);
    EXPECT_EQ(d, UINT32_MAX);
}

// Latitude (rad) of a point the given distance north of the equator at
// longitude 0, as the flat model measures it from that point.
double NorthOfEquator(double metres)
{
    // The extra half metre absorbs rounding and the slight cosine shrinkage before truncation. For
    // 6000 m the model sees about 6000.497, which still truncates to 6000.
    return (metres + 0.5) / kFmEarthRadiusM;
}

TEST(FmCheckAndSetAltParams, DecisionTable)
{
    struct Case {
        const char* what;
        uint16_t hintSet;
        double hint;         // m
        uint32_t radius;     // m
        double distance;     // m north of the last position
        double fixAltitude;  // m
        double agreement;    // A
        double geometry;     // G
        double hdop;         // H
        int32_t word;        // expected W
        int16_t constraint;  // expected
    };
    const int16_t none = kFmNoAltitudeConstraint;
    // The rows follow the order of the decision: no hint, then inside five radii, then beyond
    // them. For two radii, 2500 / 1000 gives 2, so 60 % of 100 plus 40 % of 250 is 160. At 6000 m
    // the blend is over and the agreement limit decides: 130 differs from the hint by 30, under
    // 50, while 180 differs by 80. The HDOP row at exactly 14.0 pins the strict comparison.
    const Case cases[] = {
        {"no hint, weak geometry", 0, 50, 1000, 0, 0, 0, 8.0, 1.0, 2, none},
        {"no hint, good geometry", 0, 50, 1000, 0, 0, 0, 4.0, 1.0, 1, none},
        {"no hint, very weak geometry", 0, 50, 1000, 0, 0, 0, 16.0, 1.0, 2, none},
        {"no hint, HDOP above the limit", 0, 50, 1000, 0, 0, 0, 4.0, 14.5, 2, none},
        {"no hint, HDOP at the limit", 0, 50, 1000, 0, 0, 0, 4.0, 14.0, 1, none},
        {"within one radius: the hint", 1, 100, 1000, 500, 250, 0, 1.0, 1.0, 2, 100},
        {"two radii: 40 % towards the fix", 1, 100, 1000, 2500, 250, 0, 1.0, 1.0, 2, 160},
        {"four radii: 80 % towards the fix", 1, 100, 1000, 4500, 250, 0, 1.0, 1.0, 2, 220},
        // (80 x -33) / 100 = -26 and (20 x -77) / 100 = -15, truncated towards zero.
        {"negative altitudes truncate towards zero", 1, -33, 1000, 1500, -77, 0, 1.0, 1.0, 2, -41},
        {"far, hint agrees with the fix", 1, 100, 1000, 6000, 130, 50, 1.0, 1.0, 2, none},
        {"far, hint disagrees, good geometry", 1, 100, 1000, 6000, 180, 50, 4.0, 1.0, 1, none},
        {"far, hint disagrees, weak geometry", 1, 100, 1000, 6000, 180, 50, 6.0, 1.0, 2, none},
        {"far, hint disagrees, HDOP above the limit", 1, 100, 1000, 6000, 180, 50, 4.0, 20.0, 2, none},
        {"radius 0: no blending zone", 1, 100, 0, 0, 250, 50, 4.0, 1.0, 1, none},
        {"radius 0, hint agrees", 1, 100, 0, 10, 120, 50, 4.0, 1.0, 2, none},
    };
    for (const Case& c : cases) {
        auto p = NewRecord();
        p->altitudeHintSet = c.hintSet;
        p->altitudeHint = c.hint;
        p->altValidationRadius = c.radius;
        // A leftover value that no row expects, so a row with no constraint passes only if the
        // function resets it.
        p->altitudeConstraint = 1234;
        // The last valid position stays as NewRecord leaves it, and the rows count their distance
        // from latitude 0, longitude 0.
        const double fix[3] = {NorthOfEquator(c.distance), 0.0, c.fixAltitude};
        int32_t w = 0;
        EXPECT_EQ(FmCheckAndSetAltParams(p.get(), fix, c.agreement, c.geometry, c.hdop, &w), 0) << c.what;
        EXPECT_EQ(w, c.word) << c.what;
        EXPECT_EQ(p->altitudeConstraint, c.constraint) << c.what;
    }
}

TEST(FmCheckAndSetAltParams, DatabaseEnabledWithoutAnswerFallsThrough)
{
    auto p = NewRecord();
    // The lookup must stop at the null database pointer. With no hint, geometry 4.0 and HDOP 1.0,
    // none of the later rules switches aiding on, so the word stays 1.
    p->stateFlags = FM_STATE_HEIGHT_DATABASE;  // enabled, but no database loaded
    const double fix[3] = {0.5, 0.2, 30.0};
    int32_t w = 0;
    ASSERT_EQ(FmCheckAndSetAltParams(p.get(), fix, 0.0, 4.0, 1.0, &w), 0);
    EXPECT_EQ(w, 1);
    // These values are radians where degrees are expected, which does not matter because the
    // lookup returns before reading the position.
    EXPECT_EQ(IsDatabaseLatitudeValid(p.get(), fix), 0);
    EXPECT_EQ(FmCheckAndSetAltParams(nullptr, fix, 0.0, 4.0, 1.0, &w), -1);
}

TEST(FmUpdateAltRequestFlag, FewSatellitesOrWeakGeometryWantAiding)
{
    struct Case {
        int16_t sats;
        double geometry;
        uint32_t word;
    };
    // The rows sit on both sides of each limit: 4 satellites still want aiding and 5 do not, while
    // a geometry value of 3.0 is accepted and 3.5 is not. The database flag is off, so word 0
    // cannot occur here.
    const Case cases[] = {{4, 1.0, 2}, {3, 1.0, 2}, {5, 3.5, 2}, {5, 3.0, 1}, {9, 0.5, 1}};
    for (const Case& c : cases) {
        auto p = NewRecord();
        // Set beforehand so that the check after the call proves it was cleared.
        p->altitudeRequest = 1;
        NavFixRecord fix{};
        fix.satsUsed = c.sats;
        fix.vdopLessOne = c.geometry;
        // 77 is none of the possible words, so an output left unwritten would show.
        uint32_t out = 77;
        // The current word does not change the outcome.
        FmUpdateAltRequestFlag(p.get(), &fix, 4, &out);
        EXPECT_EQ(out, c.word) << c.sats << " " << c.geometry;
        EXPECT_EQ(p->altitudeRequest, 0);
    }
}

TEST(ClearNavResults, ClearsTheSetTheFixAndTheRequestList)
{
    auto p = NewRecord();
    // Each part that must be cleared gets a nonzero value first, including an entry beyond the
    // first in the request list, so that clearing just the count would fail.
    p->currentResults.count = 3;
    p->currentResults.measurements[0].prn = 7;
    p->currentFix.status = 5;
    p->currentFix.hdop = 2.0;
    p->snapRequest.aiding.count = 2;
    p->snapRequest.aiding.entries[1].prn = 9;
    // Sits in the same request but outside the aiding list, and so must survive.
    p->snapRequest.snapLength = 512;
    ASSERT_EQ(ClearNavResults(p.get()), 0);
    EXPECT_EQ(p->currentResults.count, 0);
    EXPECT_EQ(p->currentResults.measurements[0].prn, 0);
    EXPECT_EQ(p->currentFix.status, NAV_FIX_STATUS_NO_FIX) << "a cleared fix is no fix (status 0 is a valid one)";
    EXPECT_EQ(p->currentFix.hdop, 0.0);
    EXPECT_EQ(p->currentFix.latitude, 0.0);
    EXPECT_EQ(p->snapRequest.aiding.count, 0);
    EXPECT_EQ(p->snapRequest.aiding.entries[1].prn, 0);
    EXPECT_EQ(p->snapRequest.snapLength, 512u);  // the rest of the request stays
    EXPECT_EQ(ClearNavResults(nullptr), -1);
}

// An aiding manager with only the ephemeris type, whose expiry is a mask the
// test sets.
uint32_t gExpiredMask = 0;
// The return code of the fake expiry check. A test sets it negative to simulate a failing manager.
int32_t gExpiryResult = 0;
// Ignores the time and the type, so expiry depends solely on the mask: bit PRN - 1 set means that
// satellite has expired.
int32_t FakeIsExpired(void*, const AgpsTime*, uint32_t, uint32_t satelliteMask, uint32_t* pResult)
{
    *pResult = (gExpiredMask & satelliteMask) != 0 ? 1 : 0;
    return gExpiryResult;
}

// Starts from a state in which PRN 1 to 32 are all valid; each test then spoils chosen satellites
// through health, an empty slot or the expiry mask. The record holds plain pointers to the manager
// and the collection, which the fixture owns.
class EphemerisValidity : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These globals outlive a test, so they are reset here to keep one test's expiry settings
        // out of the next.
        gExpiredMask = 0;
        gExpiryResult = 0;
        ASSERT_EQ(AdmInit(&adm_), 0);
        // Registers the fake as the expiry callback of the ephemeris type, which is then allowed
        // and given its data pointer. The manager must be initialised before any of these calls.
        ASSERT_EQ(VlAdmSet(&adm_, 2, "Ephemeris", 0, nullptr, nullptr, nullptr, nullptr, FakeIsExpired, nullptr), 0);
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_AIDING_TYPE_EPHEMERIS), 0);
        ASSERT_EQ(AdmSetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &eph_), 0);
        // A nonzero prn marks the slot as filled. Slot 0 stays empty, since the collection is
        // indexed by PRN.
        for (uint8_t prn = 1; prn <= 32; ++prn) eph_.records[prn].prn = prn;
        data_ = NewRecord();
        data_->adm = &adm_;
        data_->snapRequest.startStamp.week = 2300;
        data_->snapRequest.startStamp.seconds = 1000;
    }
    void TearDown() override
    {
        // Not every test creates the locks, so each is destroyed only if present, and before the
        // record that holds it is freed.
        if (data_->snapRequestLock != nullptr) VlLockDestroy(&data_->snapRequestLock);
        if (data_->admLock != nullptr) VlLockDestroy(&data_->admLock);
    }
    // The count is passed separately from the entries so that a test can place a satellite beyond
    // it and check that it is ignored.
    void List(std::initializer_list<uint8_t> prns, uint16_t count)
    {
        AgpsAiding& a = data_->snapRequest.aiding;
        // Wipes the earlier list, so that a shorter one leaves no old entries behind.
        a = AgpsAiding{};
        uint32_t i = 0;
        for (uint8_t prn : prns) a.entries[i++].prn = prn;
        a.count = count;
    }
    VlAdm adm_{};
    VlAgpsEphemerisCollection eph_{};
    std::unique_ptr<VlAgpsData> data_;
};

TEST_F(EphemerisValidity, PerSatelliteRules)
{
    // One satellite for each way to be invalid: 6 is unhealthy, 8 has an empty slot and 9 has
    // expired.
    eph_.records[6].health = 1;
    eph_.records[8].prn = 0;
    gExpiredMask = 1u << (9 - 1);
    const AgpsTime t{2300, 1000, 0};
    struct Case {
        uint8_t prn;
        int32_t valid;
    };
    // 0, 33 and 255 are outside the PRN range, and 1 and 32 are its two ends. 10 is an untouched
    // neighbour of the expired 9, which would catch a mask shifted by one.
    const Case cases[] = {{0, 0}, {33, 0}, {255, 0}, {1, 1}, {32, 1}, {6, 0}, {8, 0}, {9, 0}, {10, 1}};
    for (const Case& c : cases) EXPECT_EQ(IsSatelliteValidByEphemeris(&adm_, &eph_, t, c.prn), c.valid) << int(c.prn);
    // PRN 1 was valid in the table above, so the changed answer comes from the failure alone.
    gExpiryResult = -3;  // a failing manager answers invalid
    EXPECT_EQ(IsSatelliteValidByEphemeris(&adm_, &eph_, t, 1), 0);
}

// The output thread's status "EPH sow <s>: ..." lists what this service
// answers: the manager's ephemeris, expiry and health, under its lock.
TEST_F(EphemerisValidity, OutputServiceAnswersFromTheManagersEphemeris)
{
    // The service reads the manager under this lock, so it has to exist before the first call.
    ASSERT_EQ(VlLockCreate(&data_->admLock, "AdmLock"), 0);
    eph_.records[6].health = 1;
    eph_.records[8].prn = 0;
    gExpiredMask = 1u << (9 - 1);
    const AgpsTime t{2300, 1000, 0};
    // Goes through the function table, so the test covers the wiring of the service as well as its
    // answer.
    const auto valid = gVlAgpsNavOutputServices.ephemerisValid;
    ASSERT_NE(valid, nullptr);
    std::vector<int> listed;
    for (uint8_t prn = 1; prn <= 32; ++prn)
        if (valid(data_.get(), prn, &t) == 1) listed.push_back(prn);
    // Built from the three spoiled satellites, which leaves 29 PRNs in ascending order.
    std::vector<int> expected;
    for (int prn = 1; prn <= 32; ++prn)
        if (prn != 6 && prn != 8 && prn != 9) expected.push_back(prn);
    EXPECT_EQ(listed, expected);
    // Without a manager or a collection nothing is valid.
    VlAdm empty{};
    ASSERT_EQ(AdmInit(&empty), 0);
    // This manager is initialised but has no ephemeris type registered, so there is no collection
    // to look in.
    data_->adm = &empty;
    EXPECT_EQ(valid(data_.get(), 1, &t), 0);
    data_->adm = nullptr;
    EXPECT_EQ(valid(data_.get(), 1, &t), 0);
}

TEST_F(EphemerisValidity, MaskGetsTheRequestSatellitesWithoutValidEphemeris)
{
    // PRN 7 is unhealthy and PRN 12 has expired, so bits 6 and 11 are expected. PRN 3 is valid and
    // adds nothing.
    eph_.records[7].health = 1;
    gExpiredMask = 1u << (12 - 1);
    // PRN 0 skipped, 40 fails without a bit, 20 lies past the count.
    List({3, 7, 0, 40, 12, 20}, 5);
    // A bit set in advance shows that results are added to the mask and that earlier contents are
    // kept.
    uint32_t mask = 0x80000000u;
    ASSERT_EQ(CheckValidEphemeris(data_.get(), &mask), 0);
    EXPECT_EQ(mask, 0x80000000u | (1u << 6) | (1u << 11));
}

TEST_F(EphemerisValidity, NoCollectionLeavesTheMask)
{
    VlAdm empty{};
    ASSERT_EQ(AdmInit(&empty), 0);
    data_->adm = &empty;
    List({7}, 1);
    // Makes PRN 7 invalid, so bit 6 would be set if the list were examined. A mask of 0 shows that
    // the failed fetch ended the check first.
    eph_.records[7].health = 1;
    uint32_t mask = 0;
    EXPECT_LT(CheckValidEphemeris(data_.get(), &mask), 0);
    EXPECT_EQ(mask, 0u);
}

TEST_F(EphemerisValidity, EphemerisIsWantedOnlyWhileTrackingOrEnabled)
{
    ASSERT_EQ(VlLockCreate(&data_->snapRequestLock, "SnapRequest"), 0);
    ASSERT_EQ(VlLockCreate(&data_->admLock, "AdmLock"), 0);
    // With PRN 5 unhealthy the list does need ephemeris, so the first answer of 0 can come only
    // from both switches being off. Either switch alone then turns the answer to 1.
    eph_.records[5].health = 1;
    List({2, 5}, 2);
    EXPECT_EQ(VlAgpsIsEphemerisRequested(data_.get()), 0);  // neither tracking nor enabled
    data_->stateFlags = FM_STATE_EPHEMERIS_REQUESTS;
    EXPECT_EQ(VlAgpsIsEphemerisRequested(data_.get()), 1);
    data_->stateFlags = 0;
    data_->trackingByte = 1;
    EXPECT_EQ(VlAgpsIsEphemerisRequested(data_.get()), 1);
    // Now both listed satellites are valid, so the answer is 0 even while tracking.
    List({2, 4}, 2);
    EXPECT_EQ(VlAgpsIsEphemerisRequested(data_.get()), 0);
    EXPECT_EQ(VlAgpsIsEphemerisRequested(nullptr), 0);
}

TEST_F(EphemerisValidity, TheBridgeReadsTheRequestWhileFlowManagerRewritesIt)
{
    // Under the thread sanitizer this fails if either side skips the lock.
    ASSERT_EQ(VlLockCreate(&data_->snapRequestLock, "SnapRequest"), 0);
    ASSERT_EQ(VlLockCreate(&data_->admLock, "AdmLock"), 0);
    eph_.records[5].health = 1;
    data_->trackingByte = 1;
    data_->currentResults.count = 2;
    data_->currentResults.measurements[0].prn = 5;
    data_->currentResults.measurements[1].prn = 6;
    std::atomic<int> answers{0};
    std::thread bridge([&] {
        // Each call answers 0 or 1, so the sum cannot exceed 300. How many answers are 1 depends
        // on how the threads interleave, so no exact number can be expected.
        for (int i = 0; i < 300; ++i) answers += VlAgpsIsEphemerisRequested(data_.get());
    });
    for (int i = 0; i < 300; ++i) {
        // Rewrites the request list in step with the reader's loop, so that both threads keep
        // meeting at the request lock.
        CopyAidingFromResults(nullptr, data_.get(), 0);
        DeleteAiding(nullptr, data_.get(), 0);
    }
    bridge.join();
    EXPECT_LE(answers.load(), 300);
    // After the join there is no concurrent reader, so one more copy leaves the list in a known
    // state and the answer can be checked exactly.
    CopyAidingFromResults(nullptr, data_.get(), 0);
    EXPECT_EQ(VlAgpsIsEphemerisRequested(data_.get()), 1);  // PRN 5 is unhealthy
}

// A height database of one tile of known terrain (812 m, quality 33) and one
// whose height is unknown.
class TerrainAnswer : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because the database file is written through its device
        // root.
        VlDeviceRootTest::SetUp();
        vltest::HeightDbTile known;
        known.sectorLat = 60;
        known.sectorLon = 40;
        known.tileLat = 2;
        known.tileLon = 1;
        known.coding = vltest::HeightTileCoding::Constant;
        known.quality = 33;
        known.constant = 812;
        // The second tile differs from the first in longitude index and height alone, so a
        // different answer can only come from the unknown height.
        vltest::HeightDbTile unknown = known;
        unknown.tileLon = 2;
        unknown.constant = VL_HEIGHT_UNKNOWN;
        vltest::HeightDbImage image;
        std::string error;
        // The callback returns 0 while the tests expect 812, which shows that a constant tile
        // takes its height from the constant.
        ASSERT_TRUE(vltest::BuildHeightDb(
            layout_, {known, unknown}, [](double, double) { return 0.0; }, &image, &error))
            << error;
        ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/Hypso.db", std::string(image.bytes.begin(), image.bytes.end())));
        // Opens the file just written, so the path must match the one above.
        ASSERT_EQ(VlHeightDatabaseCreate(&db_, "/data/vl/Hypso.db"), 0);
        data_ = NewRecord();
        data_->heightDatabase = db_;
        data_->stateFlags = FM_STATE_HEIGHT_DATABASE;
        // Positions are derived from the layout, in degrees, so they fall inside the intended
        // tiles. Both share a latitude and differ in longitude.
        knownDeg_[0] = vltest::CellLatitude(layout_, 60, 2, 10);
        knownDeg_[1] = vltest::CellLongitude(layout_, 40, 1, 10);
        unknownDeg_[0] = knownDeg_[0];
        unknownDeg_[1] = vltest::CellLongitude(layout_, 40, 2, 10);
    }
    void TearDown() override
    {
        // The database is closed before the base fixture tears down the root that its file came
        // from.
        if (db_ != nullptr) VlHeightDatabaseDestroy(&db_);
        VlDeviceRootTest::TearDown();
    }
    // The inverse of the conversion inside the helpers, needed because the fixture keeps degrees
    // while fix positions are radians. Altitude is in metres and passes through.
    static void ToRadians(const double* pDeg, double* pRad)
    {
        pRad[0] = pDeg[0] / kFmRadToDeg;
        pRad[1] = pDeg[1] / kFmRadToDeg;
        pRad[2] = pDeg[2];
    }
    vltest::HeightDbLayout layout_;
    VlHeightDatabase* db_ = nullptr;
    std::unique_ptr<VlAgpsData> data_;
    double knownDeg_[3] = {0, 0, 100};
    double unknownDeg_[3] = {0, 0, 100};
};

TEST_F(TerrainAnswer, KnownTerrainIsTakenFromTheDatabase)
{
    EXPECT_EQ(IsDatabaseLatitudeValid(data_.get(), knownDeg_), 1);
    EXPECT_EQ(data_->terrainHeight, 812);
    EXPECT_EQ(data_->terrainQuality, 33);
    // An unknown height counts as no answer, yet the lookup still overwrites the stored quality
    // with -1.
    EXPECT_EQ(IsDatabaseLatitudeValid(data_.get(), unknownDeg_), 0);
    EXPECT_EQ(data_->terrainQuality, -1);
    data_->stateFlags = 0;  // disabled: not asked
    // A marker value: it survives because a disabled lookup returns before writing to the record.
    data_->terrainQuality = 5;
    EXPECT_EQ(IsDatabaseLatitudeValid(data_.get(), knownDeg_), 0);
    EXPECT_EQ(data_->terrainQuality, 5);
}

TEST_F(TerrainAnswer, TerrainAnswerWinsOverEveryOtherRule)
{
    double fix[3];
    ToRadians(knownDeg_, fix);
    // Puts the last valid position exactly at the fix, a distance of 0, so without terrain the
    // blending rule would apply and set a constraint from the hint.
    data_->altitudeHintSet = 1;
    data_->lastValidLatitude = fix[0];
    data_->lastValidLongitude = fix[1];
    data_->altitudeConstraint = 1234;
    int32_t w = 0;
    // Weak geometry and an HDOP above the limit would each ask for aiding.
    ASSERT_EQ(FmCheckAndSetAltParams(data_.get(), fix, 50.0, 16.0, 30.0, &w), 0);
    EXPECT_EQ(w, FM_ALT_AIDING_TERRAIN);
    EXPECT_EQ(data_->altitudeConstraint, kFmNoAltitudeConstraint);

    NavFixRecord f{};
    f.latitude = fix[0];
    f.longitude = fix[1];
    // Three satellites would normally give request word 2, so the 0 below shows that terrain takes
    // precedence.
    f.satsUsed = 3;
    uint32_t request = 9;
    FmUpdateAltRequestFlag(data_.get(), &f, 1, &request);
    EXPECT_EQ(request, 0u);
    // Moves the same fix to the tile of unknown height. With the terrain answer gone, the
    // satellite count decides and the word becomes 2.
    ToRadians(unknownDeg_, fix);
    f.latitude = fix[0];
    f.longitude = fix[1];
    FmUpdateAltRequestFlag(data_.get(), &f, 1, &request);
    EXPECT_EQ(request, 2u);
}

TEST(CoprocessorSizes, PublishedSizesAndTheLarger)
{
    EXPECT_EQ(AutonomousNCFixSize(), 4768u);
    EXPECT_EQ(BitDetectSize(), 14396u);
    EXPECT_EQ(MaxCoprocessorSize(AutonomousNCFixSize(), BitDetectSize()), 14396u);
    // The larger value comes first here and second in the line above, so returning a fixed
    // argument would fail one of them.
    EXPECT_EQ(MaxCoprocessorSize(20000, 14396), 20000u);
    EXPECT_EQ(MaxCoprocessorSize(7, 7), 7u);
}

}  // namespace
