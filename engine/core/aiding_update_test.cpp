// Ephemeris an embedding program hands in through the public interface: a
// broadcast record or a collection in the engine's own binary form is held,
// marked new and taken by the next prediction the fixes aim with; bytes the
// readers refuse leave nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/core_test_fixture.h"
#include "engine/core/daemon.h"
#include "engine/core/hardware_init.h"
#include "engine/navigation/aiding_predictions.h"
#include "engine/navigation/wgs84.h"

namespace {

// Together with kToe this is the one instant the tests work at: SetUp puts the system clock and
// the engine's time there, and the predictions are asked for it, so each ephemeris is used at its
// own reference time.
constexpr uint16_t kWeek = 2190;
constexpr uint32_t kToe = 518400;  // the shared broadcast file's first epoch
constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kMaskDeg = 10.0;
// A receiver near Boulder (rad, rad, m).
constexpr double kUserLla[3] = {40.015 * kDeg, -105.27 * kDeg, 1655.0};

// Fixture with an engine record that counts as initialised, a known time and receiver position,
// and one broadcast record per satellite for a single epoch. The tests encode those records, hand
// them in, and compare what the engine holds and predicts with an orbit computed separately from
// the same broadcast values.
class AidingUpdate : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        AgpsTime now{};
        VlTimeSet(&now, kWeek, kToe, 0);
        ASSERT_EQ(VlTimeSystemSet(&now, 0), 0);
        data_->engineTime.week = kWeek;
        data_->engineTime.seconds = kToe;
        // The update is tested against an engine that counts as initialised but runs no mode. The
        // cancel flag and the new-data mask start at zero so that a value found there later was
        // put there by the call under test.
        data_->stateFlags.fetch_or(FM_STATE_INITIALISED);
        data_->modeCancel = 0;
        data_->newDataMask = 0;
        // The receiver position must be the point ReferenceElevationDeg looks from. With another
        // seed the predicted satellites and the reference elevations would belong to different
        // skies.
        Lla2EcefC(kUserLla, data_->service.positionSeedEcef);

        const std::string path = VlTestSharedFile("data/brdc0010.22n");
        ASSERT_FALSE(path.empty()) << "shared broadcast file absent";
        std::vector<VlRinexNavRecord> all;
        ASSERT_TRUE(VlRinexNavRead(path, nullptr, &all));
        std::set<int32_t> seen;
        for (const VlRinexNavRecord& r : all) {
            // Keeps the first healthy record of each PRN at the epoch. Records with differing IODE
            // and IODC are left out because the engine refuses them, as
            // RefusedInputLeavesNothingBehind shows. The insert into the set stands last on
            // purpose: a record dropped by an earlier condition must not use up its PRN and shut
            // out a later good one.
            if (r.toe != kToe || r.health != 0.0 || r.iode != r.iodc || !seen.insert(r.prn).second) continue;
            records_.push_back(r);
        }
        // Too few satellites could leave none well above the mask, and the prediction checks would
        // then have little to compare.
        ASSERT_GE(records_.size(), 24u);
    }

    // Encodes one record at exactly the length the public interface demands for a broadcast
    // record.
    static std::vector<uint8_t> Engineering(const VlRinexNavRecord& r)
    {
        std::vector<uint8_t> bytes(VL_EPHEMERIS_ENGINEERING_SIZE);
        VlRinexToEngineeringRecord(r, bytes.data());
        return bytes;
    }

    std::vector<uint8_t> OwnImage() const
    {
        // Slots are indexed by PRN, not by the order of the records, so unfilled slots keep PRN 0.
        VlAgpsEphemerisCollection c{};
        for (const VlRinexNavRecord& r : records_) c.records[r.prn] = orbit_ref::ToPacked(r);
        std::vector<uint8_t> image(VL_EPHEMERIS_FILE_SIZE);
        // The length goes in as the room in the buffer and comes back as the bytes written. The
        // image is cut to that, because the collection reader is later shown to refuse an image of
        // the wrong length.
        uint32_t length = static_cast<uint32_t>(image.size());
        EXPECT_EQ(VlAidingEphemerisSaveVlBinaryToBuf(&c, image.data(), &length), VL_OK);
        image.resize(length);
        return image;
    }

    // Refers to the collection inside the engine's store, not to a copy, so a reference kept
    // across an update would show the new contents. The check is an EXPECT since gtest's ASSERT
    // macros work only in functions returning void.
    const VlAgpsEphemerisCollection& Held() const
    {
        void* p = nullptr;
        EXPECT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_EPHEMERIS, &p), 0);
        return *static_cast<const VlAgpsEphemerisCollection*>(p);
    }

    // The PRNs the navigation predicts above the mask from ephemeris alone,
    // as the next capture's aiding list is made.
    std::set<uint8_t> PredictedFromEphemeris()
    {
        // Tracking is set up before each prediction, so a test can call this before and after
        // handing in ephemeris.
        EXPECT_EQ(FmCreateTracking(data_), 0);
        const AgpsTime t{kWeek, kToe, 0};
        AgpsAiding list{};
        // The mask is passed in radians, and the flag asks for ephemeris alone, so other aiding
        // cannot make a satellite appear in the list.
        const int32_t rc = CalcAidingTracking(data_->tracking, &t, kMaskDeg * kDeg, &list,
                                              static_cast<int32_t>(VL_PRED_FLAG_EPHEMERIS), 0, 0);
        std::set<uint8_t> prns;
        // A failed prediction and one without satellites both give an empty set. The tests read
        // that as no usable ephemeris being held.
        if (rc < 0) return prns;
        for (uint32_t i = 0; i < list.count; ++i) {
            EXPECT_EQ(list.entries[i].source & VL_PRED_SOURCE_EPHEMERIS, VL_PRED_SOURCE_EPHEMERIS);
            prns.insert(list.entries[i].prn);
        }
        return prns;
    }

    // Elevation (deg) of the record's satellite from the receiver, straight
    // from the broadcast values by the document's orbit.
    static double ReferenceElevationDeg(const VlRinexNavRecord& r)
    {
        const orbit_ref::Ephemeris e{.toe = r.toe,
                                     .toc = r.TocSecondsOfWeek(),
                                     .sqrtA = r.sqrtA,
                                     .e = r.e,
                                     .m0 = r.m0,
                                     .deltaN = r.deltaN,
                                     .omega0 = r.omega0,
                                     .omegaDot = r.omegaDot,
                                     .i0 = r.i0,
                                     .idot = r.idot,
                                     .omega = r.omega,
                                     .crc = r.crc,
                                     .crs = r.crs,
                                     .cic = r.cic,
                                     .cis = r.cis,
                                     .cuc = r.cuc,
                                     .cus = r.cus,
                                     .tgd = r.tgd,
                                     .af0 = r.af0,
                                     .af1 = r.af1,
                                     .af2 = r.af2};
        // Computed for kToe, the same instant PredictedFromEphemeris asks for, so both sides place
        // the satellite at the same point of its orbit.
        const orbit_ref::Result sat = orbit_ref::Compute(e, kToe);
        double user[3];
        Lla2EcefC(kUserLla, user);
        // Unit vector along the ellipsoid's normal at the receiver, in earth-fixed axes. It needs
        // geodetic latitude and longitude in radians, as kUserLla holds them.
        const double up[3] = {std::cos(kUserLla[0]) * std::cos(kUserLla[1]),
                              std::cos(kUserLla[0]) * std::sin(kUserLla[1]), std::sin(kUserLla[0])};
        double los[3], along = 0.0, length = 0.0;
        for (int i = 0; i < 3; ++i) {
            los[i] = sat.pos[i] - user[i];
            along += los[i] * up[i];
            length += los[i] * los[i];
        }
        // The sine of the elevation is the upward part of the line of sight divided by its length.
        // A satellite straight overhead gives 1 and so 90 degrees, one on the horizon gives 0, and
        // one below it a negative angle.
        return std::asin(along / std::sqrt(length)) / kDeg;
    }

    // Every satellite well above the mask is predicted, none well below.
    void ExpectPredictedAsTheOrbitsSay(const std::set<uint8_t>& predicted, const std::set<int32_t>& given)
    {
        int above = 0;
        for (const VlRinexNavRecord& r : records_) {
            const double el = ReferenceElevationDeg(r);
            const bool in = predicted.count(static_cast<uint8_t>(r.prn)) != 0;
            // Two degrees are left on each side of the 10 degree mask, as the two orbit
            // computations need not agree exactly. Above 12 degrees a given satellite must be
            // predicted, below 8 it must not be, and in between either answer passes.
            if (given.count(r.prn) != 0 && el > kMaskDeg + 2.0) {
                ++above;
                EXPECT_TRUE(in) << "PRN " << r.prn << " at " << el << " deg";
            }
            if (el < kMaskDeg - 2.0) {
                EXPECT_FALSE(in) << "PRN " << r.prn << " at " << el << " deg";
            }
        }
        // Catches a satellite predicted from something other than the records handed in.
        for (uint8_t prn : predicted) {
            EXPECT_EQ(given.count(prn), 1u) << "PRN " << int{prn} << " was not given";
        }
        // Without at least one satellite well above the mask, an empty prediction would pass all
        // the checks before this one.
        EXPECT_GE(above, 1);
    }

    std::vector<VlRinexNavRecord> records_;
};

TEST_F(AidingUpdate, ABroadcastRecordIsHeldMarkedNewAndAdoptedForTheNextFix)
{
    ASSERT_TRUE(PredictedFromEphemeris().empty()) << "ephemeris held before any was given";
    const VlRinexNavRecord& r = records_.front();
    const std::vector<uint8_t> bytes = Engineering(r);
    // The expected contents come from the reader itself, so this test checks that the record
    // reaches its slot unchanged, not that the decoding is right. The orbit comparison in the next
    // test covers the values.
    EphemerisData expected{};
    ASSERT_EQ(VlDmbEphemerisReadFromBuf(bytes.data(), static_cast<uint32_t>(bytes.size()), &expected), VL_OK);

    ASSERT_EQ(VlApiGpsAidingUpdate(data_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   VLAGPS_AIDING_EPHEMERIS_RECORD),
              0);
    EXPECT_EQ(std::memcmp(&Held().records[r.prn], &expected, sizeof expected), 0);
    EXPECT_NE(data_->newDataMask.load() & VL_AIDING_TYPE_EPHEMERIS, 0u);
    EXPECT_EQ(data_->modeCancel.load(), 1);  // the running mode makes way for it

    // "_FM_" adopts it between passes into the engine's own table.
    EXPECT_GE(FmUpdateData(data_), 0);
    // Adoption must take the mark away, or the same ephemeris would count as new again on the next
    // pass.
    EXPECT_EQ(data_->newDataMask.load() & VL_AIDING_TYPE_EPHEMERIS, 0u);
    EXPECT_EQ(data_->service.ephemerisPresent, 1);
    EXPECT_EQ(std::memcmp(&data_->service.ephemeris[r.prn], &expected, sizeof expected), 0);

    // The same record again changes nothing: the mode is not ended again.
    data_->modeCancel = 0;
    ASSERT_EQ(VlApiGpsAidingUpdate(data_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   VLAGPS_AIDING_EPHEMERIS_RECORD),
              0);
    EXPECT_EQ(data_->modeCancel.load(), 0);
    // The bit was cleared by the adoption above, so finding it still clear shows that the repeat
    // did not mark the data as new.
    EXPECT_EQ(data_->newDataMask.load() & VL_AIDING_TYPE_EPHEMERIS, 0u);
}

// Every record of the epoch, one at a time or as one own-binary collection:
// the prediction of the next capture takes exactly those above the horizon.
TEST_F(AidingUpdate, GivenEphemerisAimsTheNextCaptureAtTheSatellitesAboveTheHorizon)
{
    std::set<int32_t> given;
    for (const VlRinexNavRecord& r : records_) given.insert(r.prn);
    for (const uint32_t type : {VLAGPS_AIDING_EPHEMERIS_RECORD, VLAGPS_AIDING_EPHEMERIS_COLLECTION}) {
        SCOPED_TRACE(type == VLAGPS_AIDING_EPHEMERIS_RECORD ? "records" : "collection");
        // Both forms carry the same satellites. Without clearing, the collection pass could
        // succeed on what the record pass left behind, so the empty prediction is checked before
        // anything is given.
        ASSERT_GE(VlAgpsClearAssistanceData(data_, VL_AIDING_TYPE_EPHEMERIS, 0xFFFFFFFFu), 0);
        ASSERT_TRUE(PredictedFromEphemeris().empty());
        if (type == VLAGPS_AIDING_EPHEMERIS_RECORD) {
            for (const VlRinexNavRecord& r : records_) {
                const std::vector<uint8_t> bytes = Engineering(r);
                ASSERT_EQ(VlApiGpsAidingUpdate(data_, bytes.data(), static_cast<uint32_t>(bytes.size()), type), 0)
                    << "PRN " << r.prn;
            }
        } else {
            const std::vector<uint8_t> image = OwnImage();
            ASSERT_EQ(VlApiGpsAidingUpdate(data_, image.data(), static_cast<uint32_t>(image.size()), type), 0);
        }
        // records_ has one entry per PRN, so none overwrites another and the count must equal its
        // size in both passes.
        EXPECT_EQ(size_t{Held().count}, records_.size());
        ExpectPredictedAsTheOrbitsSay(PredictedFromEphemeris(), given);
    }
}

// What the checks refuse: nothing is held, nothing marked new, the running
// mode goes on.
TEST_F(AidingUpdate, RefusedInputLeavesNothingBehind)
{
    const VlRinexNavRecord& r = records_.front();
    const std::vector<uint8_t> good = Engineering(r);
    // The PRN lies in the first two bytes, low byte first. 33 and 0 are the values just outside
    // the GPS range of 1 to 32.
    std::vector<uint8_t> prn33 = good;
    prn33[0] = 33;
    prn33[1] = 0;
    std::vector<uint8_t> prn0 = good;
    prn0[0] = 0;
    prn0[1] = 0;
    VlRinexNavRecord mismatched = r;
    // SetUp kept only records whose IODE and IODC agree, so adding one makes this the only thing
    // wrong with the record.
    mismatched.iodc = r.iode + 1.0;
    const std::vector<uint8_t> iodcOff = Engineering(mismatched);
    const std::vector<uint8_t> image = OwnImage();
    std::vector<uint8_t> badTag = image;
    // Flipping all bits of the first byte changes it whatever its value was.
    badTag[0] ^= 0xFF;
    struct Case {
        const char* what;
        bool nullRecord;
        const uint8_t* buffer;
        uint32_t length;
        uint32_t type;
        // The value -999 is no error code: it stands for any negative result, where only the
        // refusal matters and not its reason.
        int32_t expected;
    };
    const auto n = [](const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); };
    // Types 1 and 2 are the record and the collection. The record that is one byte too long points
    // into the larger image, because the record's own buffer ends exactly at its length and the
    // extra byte would lie outside it.
    const Case cases[] = {
        {"no record", true, good.data(), n(good), 1, -1},
        {"no buffer", false, nullptr, n(good), 1, -1},
        {"type 0", false, good.data(), n(good), 0, -2},
        {"type 3", false, good.data(), n(good), 3, -2},
        {"a record one byte short", false, good.data(), n(good) - 1, 1, VL_ERR_AIDING_LENGTH},
        {"a record one byte long", false, image.data(), n(good) + 1, 1, VL_ERR_AIDING_LENGTH},
        {"PRN 33", false, prn33.data(), n(prn33), 1, VL_ERR_ARGUMENT},
        {"PRN 0", false, prn0.data(), n(prn0), 1, VL_ERR_ARGUMENT},
        {"IODE and IODC differ", false, iodcOff.data(), n(iodcOff), 1, VL_ERR_ARGUMENT},
        {"a collection cut short", false, image.data(), n(image) - 1, 2, -999},
        {"a collection of another tag", false, badTag.data(), n(badTag), 2, -999},
        {"a record as a collection", false, good.data(), n(good), 2, -999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t rc = VlApiGpsAidingUpdate(c.nullRecord ? nullptr : data_, c.buffer, c.length, c.type);
        if (c.expected == -999) {
            EXPECT_LT(rc, 0);
        } else {
            EXPECT_EQ(rc, c.expected);
        }
        // Checked after each case, since all cases share one engine and a trace left by one would
        // otherwise be blamed on a later one.
        EXPECT_EQ(Held().count, 0);
        for (const EphemerisData& e : Held().records) EXPECT_EQ(e.prn, 0);
        EXPECT_EQ(data_->newDataMask.load() & VL_AIDING_TYPE_EPHEMERIS, 0u);
        EXPECT_EQ(data_->modeCancel.load(), 0);
    }
    EXPECT_TRUE(PredictedFromEphemeris().empty());
}

}  // namespace
