// These tests drive the simulated chip, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/aiding_adoption.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/comm/comm_messages.h"
#include "engine/core/snap_test_rig.h"

namespace {

// The aiding manager's stores, in arrival order.
std::vector<uint32_t>& Stored()
{
    static std::vector<uint32_t> s;
    return s;
}

template <uint32_t kType, typename Collection>
int32_t RecordingSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime*, uint32_t, uint8_t* pChanged)
{
    Stored().push_back(kType);
    if (kind == 1) std::memcpy(pData, pSource, sizeof(Collection));
    *pChanged = 1;
    return 0;
}

std::vector<uint32_t>& Cleared()
{
    static std::vector<uint32_t> c;
    return c;
}

template <uint32_t kType>
int32_t RecordingClear(void*, uint32_t satelliteMask)
{
    Cleared().push_back(kType);
    return satelliteMask == 0xFFFFFFFFu ? 0 : -8;
}

int32_t AnyTime(void*, AgpsTime* pTime)
{
    *pTime = AgpsTime{2200, 1000, 0};
    return 0;
}

class AidingAdoption : public FmRecordTest {
protected:
    void SetUp() override
    {
        FmRecordTest::SetUp();
        Stored().clear();
        Cleared().clear();
        supl_location = 0;
        ASSERT_EQ(AdmInit(&adm_), 0);
        ASSERT_EQ(VlAdmSet(&adm_, 1, "ALMANAC", sizeof(VlAgpsAlmanacCollection), AnyTime,
                           RecordingSet<VL_AIDING_TYPE_ALMANAC, VlAgpsAlmanacCollection>,
                           RecordingClear<VL_AIDING_TYPE_ALMANAC>, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, 2, "EPHEMERIS", sizeof(VlAgpsEphemerisCollection), AnyTime,
                           RecordingSet<VL_AIDING_TYPE_EPHEMERIS, VlAgpsEphemerisCollection>,
                           RecordingClear<VL_AIDING_TYPE_EPHEMERIS>, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, 3, "IONOSPHERE", 64, AnyTime, RecordingSet<VL_AIDING_TYPE_IONOSPHERE, uint8_t>,
                           nullptr, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(VlAdmSet(&adm_, 11, "TLM", sizeof(VlAgpsTlmCollection), AnyTime,
                           RecordingSet<VL_AIDING_TYPE_TLM, VlAgpsTlmCollection>, nullptr, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, 0xFFFF), 0);
        data_->adm = &adm_;
        data_->stateFlags = FM_STATE_INITIALISED;
        data_->engineTime.week = 2200;
    }
    void TearDown() override
    {
        AdmDestroy(&adm_);
        FmRecordTest::TearDown();
    }
    int32_t Send(VlCommMsgHandler handler, const void* pRecord, uint8_t kind = 1)
    {
        const VlCommDataMsg msg{.complete = 1, .kind = kind, .pData = pRecord};
        return handler(Data(), 0, 0, &msg);
    }

    VlAdm adm_{};
};

}  // namespace

TEST_F(AidingAdoption, ArrivalsAreAdoptedOnceInTheFixedOrderWithTheirReports)
{
    VlAgpsEphemerisCollection eph{};
    eph.count = 2;
    eph.records[5].prn = 5;
    eph.records[7].prn = 7;
    eph.records[7].health = 1;  // unhealthy: the slot keeps what it had
    data_->service.ephemeris[7].prn = 77;
    VlAgpsAlmanacCollection alm{};
    alm.count = 1;
    alm.records[3].prn = 3;
    VlAgpsTlmCollection tlm{};
    tlm.count = 1;
    tlm.records[0].prn = 1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(VlApgsHandleNewEphemeris, &eph), 0);
    EXPECT_EQ(data_->modeCancel.load(), 1);
    ASSERT_EQ(Send(VlApgsHandleNewTlm, &tlm), 0);
    ASSERT_EQ(Send(VlApgsHandleNewAlmanac, &alm), 0);
    EXPECT_EQ(Stored(), (std::vector<uint32_t>{2, 2, 2, 0x400, 1}));
    // nothing reaches the engine's tables on the receiving thread
    EXPECT_EQ(data_->service.ephemerisPresent, 0);

    FmRecorded() = FmServiceRecording{};
    EXPECT_GE(FmUpdateData(Data()), 0);
    EXPECT_EQ(FmRecorded().statuses,
              (std::vector<std::string>{"Almanac received", "Ephemeris received", "Raw Tlm received"}));
    EXPECT_EQ(FmRecorded().notifications, (std::vector<int32_t>{6146, 6145, 6148}));
    EXPECT_EQ(data_->newDataMask.load() & 0x407u, 0u);
    EXPECT_EQ(data_->service.ephemerisPresent, 1);
    EXPECT_EQ(data_->service.ephemeris[5].prn, 5);
    EXPECT_EQ(data_->service.ephemeris[7].prn, 77);
    EXPECT_EQ(data_->service.almanac[3].prn, 3);
    EXPECT_EQ(data_->service.tlm[0].prn, 1);
    // a second pass has nothing to report
    FmRecorded() = FmServiceRecording{};
    FmUpdateData(Data());
    EXPECT_TRUE(FmRecorded().notifications.empty());
}

TEST_F(AidingAdoption, BeforeInitialisationTheBitsAreDroppedSilently)
{
    data_->stateFlags = 0;
    data_->newDataMask = VL_AIDING_TYPE_ALMANAC | VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_BITS | VL_AIDING_TYPE_TLM;
    FmUpdateData(Data());
    EXPECT_EQ(data_->newDataMask.load(), 0u);
    EXPECT_TRUE(FmRecorded().notifications.empty());
    EXPECT_TRUE(FmRecorded().statuses.empty());
}

TEST_F(AidingAdoption, StoreFailureReachesTheSenderAndStillCancelsTheMode)
{
    const uint8_t bits[8] = {};
    EXPECT_LT(Send(VlApgsHandleNewBits, bits), 0);  // BITS is not registered here
    EXPECT_EQ(data_->modeCancel.load(), 1);
    EXPECT_EQ(FmRecorded().flowManagerWakes, 1);
}

// An answer without data (the file protocol's answer for a file it cannot
// read) ends the request, but nothing arrived: the running mode is not ended
// (else every maintenance round's request for a missing file restarts it).
TEST_F(AidingAdoption, NoDataEndsTheRequestWithoutStoringOrEndingTheMode)
{
    ASSERT_EQ(AdmStartUpdate(&adm_, VL_AIDING_TYPE_EPHEMERIS, &data_->initialTime), 0);
    EXPECT_EQ(Send(VlApgsHandleNewEphemeris, nullptr), 0);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(AdmIsPendingUpdate(&adm_, VL_AIDING_TYPE_EPHEMERIS), 0);
    EXPECT_EQ(data_->modeCancel.load(), 0);
}

TEST_F(AidingAdoption, NetworkPositionIsStagedAndAdoptedBetweenPasses)
{
    const FmPendingPosition pos{.latitude = 48.0, .longitude = 11.0, .altitude = 500.0, .time = {2200, 100, 0}};
    ASSERT_EQ(Send(VlApgsHandleNewPosition, &pos), 0);
    EXPECT_EQ(supl_location, 1);
    EXPECT_EQ(data_->initialLatitude, 0.0);  // the receiving thread only staged it
    EXPECT_EQ(data_->service.referenceEcef[0], 0.0);
    ASSERT_EQ(FmUpdateData(Data()), 0);
    // WGS-84: N = a / sqrt(1 - e2 sin^2 lat); X = (N + h) cos lat cos lon
    const double lat = 48.0 * M_PI / 180, lon = 11.0 * M_PI / 180;
    const double n = 6378137.0 / std::sqrt(1 - 0.00669437999014 * std::sin(lat) * std::sin(lat));
    EXPECT_NEAR(data_->service.referenceEcef[0], (n + 500) * std::cos(lat) * std::cos(lon), 1.0);
    EXPECT_NEAR(data_->service.referenceEcef[2], (n * (1 - 0.00669437999014) + 500) * std::sin(lat), 1.0);
    EXPECT_NEAR(data_->initialLatitude, 48.0, 1e-5);
    EXPECT_EQ(data_->initialPositionTime.week, 2200);
    EXPECT_EQ(data_->newDataMask.load() & FM_ADOPT_POSITION, 0u);
    // a later network position is ignored once a timed position was adopted
    const FmPendingPosition other{.latitude = 10.0, .longitude = 10.0, .altitude = 0.0, .time = {2200, 200, 0}};
    supl_location = 0;
    ASSERT_EQ(Send(VlApgsHandleNewPosition, &other), 0);
    EXPECT_EQ(supl_location, 1);
    EXPECT_EQ(data_->newDataMask.load() & FM_ADOPT_POSITION, 0u);
}

TEST_F(AidingAdoption, PositionAtTheEarthCentreIsRefusedAndStaysPending)
{
    const FmPendingPosition origin{.latitude = 0.0, .longitude = 0.0, .altitude = -6378137.0, .time = {}};
    ASSERT_EQ(Send(VlApgsHandleNewPosition, &origin), 0);
    EXPECT_EQ(FmUpdateData(Data()), -3);
    EXPECT_NE(data_->newDataMask.load() & FM_ADOPT_POSITION, 0u);
}

TEST_F(AidingAdoption, StagedDriftIsAdoptedOnlyBeyondItsNoise)
{
    data_->active.tcxoDriftPpm = 0.5f;
    data_->configured = data_->active;
    data_->configured.tcxoDriftPpm = 0.5005f;
    data_->settingsChanged = 1;
    FmUpdateData(Data());
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.5f);
    data_->configured.tcxoDriftPpm = 0.502f;
    data_->settingsChanged = 1;
    FmUpdateData(Data());
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.502f);
    EXPECT_FLOAT_EQ(data_->snapRequest.clockDrift, 0.502f);
}

TEST_F(AidingAdoption, SmsWordsMustMatchExactly)
{
    for (const char* text : {"ephem", "Ephem ", "EPHEM", "", "LTEX"}) {
        EXPECT_EQ(VlApgsHandleNewSms(Data(), 0, 0, text), 0) << text;
    }
}

TEST_F(AidingAdoption, ResetsClearWhatExistsAndAlwaysAskForTheSave)
{
    struct Case {
        const char* name;
        int32_t (*reset)(VlAgpsData*, uint32_t*);
        uint32_t type;
        uint32_t cleared;  // added to the caller's mask
        bool clearCalled;
    };
    const Case cases[] = {
        {"almanac", ResetAlmanac, VL_AIDING_TYPE_ALMANAC, 0x1, true},
        {"ephemeris", ResetEphemeris, VL_AIDING_TYPE_EPHEMERIS, 0xA, true},
        // registered without a clear callback: the manager has nothing to do
        {"ionosphere", ResetIonosphere, VL_AIDING_TYPE_IONOSPHERE, 0x4, false},
        // not registered here: bits are marked cleared all the same
        {"bits", ResetBits, VL_AIDING_TYPE_BITS, 0x200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cleared().clear();
        adm_.saveRequestedMask = 0;
        uint32_t mask = 0x10000;
        c.reset(Data(), &mask);
        EXPECT_EQ(mask, 0x10000 | c.cleared);
        EXPECT_EQ(Cleared().size(), c.clearCalled ? 1u : 0u);
        if (c.type != VL_AIDING_TYPE_BITS) {
            EXPECT_NE(adm_.saveRequestedMask & c.type, 0u);
        }
    }
}
#endif  // SKYTRACE_HAVE_VLBDRV
