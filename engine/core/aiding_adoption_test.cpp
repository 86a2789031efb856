// These tests drive the simulated chip, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/aiding_adoption.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/aiding/almanac.h"
#include "engine/aiding/almanac_builtin.h"
#include "engine/comm/comm_messages.h"
#include "engine/core/agps_init.h"
#include "engine/core/snap_test_rig.h"
#include "engine/runtime/files.h"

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

int32_t RefusingSet(void*, uint8_t, const void*, const AgpsTime*, uint32_t, uint8_t*)
{
    return -27;
}

// A refused answer reaches its sender but leaves the held data, and so the
// running mode, as they were: the maintenance round asks again every time.
TEST_F(AidingAdoption, ARefusedAnswerLeavesTheModeRunning)
{
    ASSERT_EQ(VlAdmSet(&adm_, 3, "IONOSPHERE", 64, AnyTime, RefusingSet, nullptr, nullptr, nullptr, nullptr), 0);
    const uint8_t record[64] = {1, 2, 3};
    ASSERT_EQ(AdmStartUpdate(&adm_, VL_AIDING_TYPE_IONOSPHERE, &data_->initialTime), 0);
    EXPECT_LT(Send(VlApgsHandleNewIonosphere, record), 0);
    EXPECT_EQ(data_->modeCancel.load(), 0);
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

// The file host answers every maintenance round's request from the files the
// engine saved: an answer that leaves the held collection as it was must end
// the request without ending the running mode, although the manager's store
// reports it as stored (the recording store above always does).
TEST_F(AidingAdoption, OnlyAnAnswerThatChangesTheHeldDataEndsTheMode)
{
    VlAgpsEphemerisCollection first{};
    first.count = 1;
    first.records[5].prn = 5;
    first.records[5].toe = 100;
    VlAgpsEphemerisCollection renewed = first;
    renewed.records[5].toe = 325;
    VlAgpsAlmanacCollection alm{};
    alm.count = 1;
    alm.records[3].prn = 3;
    struct Step {
        const char* name;
        VlCommMsgHandler handler;
        const void* pRecord;
        uint8_t modeCancel;
    };
    const Step steps[] = {
        {"first ephemeris", VlApgsHandleNewEphemeris, &first, 1},
        {"the same ephemeris again", VlApgsHandleNewEphemeris, &first, 0},
        {"and once more", VlApgsHandleNewEphemeris, &first, 0},
        {"a renewed record", VlApgsHandleNewEphemeris, &renewed, 1},
        {"the renewed one again", VlApgsHandleNewEphemeris, &renewed, 0},
        {"an answer without data", VlApgsHandleNewEphemeris, nullptr, 0},
        {"the first one back", VlApgsHandleNewEphemeris, &first, 1},
        // each type is compared with its own collection
        {"first almanac", VlApgsHandleNewAlmanac, &alm, 1},
        {"the same almanac again", VlApgsHandleNewAlmanac, &alm, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint32_t type =
            step.handler == VlApgsHandleNewAlmanac ? VL_AIDING_TYPE_ALMANAC : VL_AIDING_TYPE_EPHEMERIS;
        data_->modeCancel = 0;
        data_->newDataMask = 0;  // what came before was adopted
        ASSERT_EQ(AdmStartUpdate(&adm_, type, &data_->initialTime), 0);
        FmRecorded() = FmServiceRecording{};
        EXPECT_EQ(Send(step.handler, step.pRecord), 0);
        EXPECT_EQ(data_->modeCancel.load(), step.modeCancel);
        // Only new data is there to adopt (and to report as received).
        EXPECT_EQ((data_->newDataMask.load() & type) != 0, step.modeCancel != 0);
        EXPECT_EQ(AdmIsPendingUpdate(&adm_, type), 0);  // the request ends in any case
        EXPECT_EQ(FmRecorded().flowManagerWakes, 1);
    }
    void* pHeld = nullptr;
    ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &pHeld), 0);
    const uint16_t toe = static_cast<VlAgpsEphemerisCollection*>(pHeld)->records[5].toe;  // packed: copied
    EXPECT_EQ(toe, 100);
}

// A repeat that arrives before the flow manager adopted the first answer
// leaves that answer to be adopted.
TEST_F(AidingAdoption, ARepeatKeepsAnArrivalThatWasNotAdoptedYet)
{
    VlAgpsEphemerisCollection first{};
    first.count = 1;
    first.records[5].prn = 5;
    first.records[5].toe = 100;
    data_->newDataMask = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(AdmStartUpdate(&adm_, VL_AIDING_TYPE_EPHEMERIS, &data_->initialTime), 0);
        EXPECT_EQ(Send(VlApgsHandleNewEphemeris, &first), 0);
        EXPECT_NE(data_->newDataMask.load() & VL_AIDING_TYPE_EPHEMERIS, 0u) << i;
    }
}

// With the collection's own store, which times every unhealthy record from
// the engine's clock (16-s steps): the stored file answered again half a
// minute later moves that time but brings nothing a mode could use.
TEST_F(AidingAdoption, AStoredFileAnsweredAgainLaterDoesNotEndTheMode)
{
    ASSERT_EQ(VlAdmSet(&adm_, 2, "EPHEMERIS", sizeof(VlAgpsEphemerisCollection), VlAidingEphemerisGetTime,
                       VlAidingEphemerisSet, VlAidingEphemerisClear, VlAidingEphemerisIsRequired,
                       VlAidingEphemerisIsExpired, nullptr),
              0);
    VlAgpsEphemerisCollection file{};
    for (uint8_t prn : {5, 9}) {
        EphemerisData& r = file.records[prn];
        r.prn = prn;
        r.iode = 7;
        r.week = 2400;
        r.toe = r.toc = 32625;
    }
    file.records[9].health = 1;
    VlAgpsEphemerisCollection renewed = file;
    renewed.records[5].toe = 32850;  // 2 h later
    VlAgpsEphemerisCollection sick = file;
    sick.records[5].health = 1;
    struct Step {
        const char* name;
        const VlAgpsEphemerisCollection* pAnswer;
        uint32_t engineSeconds;
        uint8_t modeCancel;
    };
    const Step steps[] = {
        {"the file at the start", &file, 522000, 1},
        {"again two seconds later", &file, 522002, 0},    // same 16-s step
        {"again half a minute later", &file, 522030, 0},  // PRN 9 re-timed
        {"a renewed healthy record", &renewed, 522031, 1},
        {"a satellite turned unhealthy", &sick, 522032, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        data_->engineTime.week = 2400;
        data_->engineTime.seconds = step.engineSeconds;
        data_->modeCancel = 0;
        EXPECT_EQ(Send(VlApgsHandleNewEphemeris, step.pAnswer), 0);
        EXPECT_EQ(data_->modeCancel.load(), step.modeCancel);
        void* pHeld = nullptr;
        ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &pHeld), 0);
        // the store itself went through: the unhealthy record took the time
        const uint16_t toe = static_cast<VlAgpsEphemerisCollection*>(pHeld)->records[9].toe;  // packed: copied
        EXPECT_EQ(toe, step.engineSeconds / 16);
    }
}

// The round trip of the file host: the engine's almanac is written (by the
// built-in install, which carries no collection marks, or by the aiding save
// path), loaded back as the host loads it, and answered as a whole
// collection. What a file cannot carry (the marks) and what every load puts
// in (the built-in record of an empty slot) is nothing new; a changed record
// is.
TEST_F(AidingAdoption, TheAlmanacServedBackFromItsOwnFileEndsTheModeOnlyWhenARecordChanged)
{
    ASSERT_EQ(VlAdmSet(&adm_, 1, "ALMANAC", sizeof(VlAgpsAlmanacCollection), VlAidingAlmanacGetTime, VlAidingAlmanacSet,
                       VlAidingAlmanacClear, VlAidingAlmanacIsRequired, VlAidingAlmanacIsExpired, nullptr),
              0);
    void* pHeld = nullptr;
    ASSERT_EQ(AdmGetDataPtr(&adm_, VL_AIDING_TYPE_ALMANAC, &pHeld), 0);
    auto* held = static_cast<VlAgpsAlmanacCollection*>(pHeld);
    constexpr const char* kFile = "/data/vl/online/Almanac.vl";
    ASSERT_GE(VlFileMkDir(kFile), 0);
    // An almanac unlike the built-in one in every record, so that a slot the
    // load fills from the built-in almanac is seen for what it is.
    AlmanacData own[VL_AIDING_SLOT_COUNT];
    std::memcpy(own, VlAlmDefined, sizeof own);
    for (uint32_t slot = 1; slot < VL_AIDING_SLOT_COUNT; ++slot) own[slot].m0 += static_cast<int32_t>(1000 * slot);
    const auto writeRecords = [&](const AlmanacData* pRecords) { ASSERT_EQ(VlSaveAlmanacFile(kFile, pRecords), 0); };
    const auto writeHeld = [&] { ASSERT_GE(VlAidingAlmanacSave(held, kFile, VL_AIDING_FORMAT_VL_BINARY), 0); };
    struct Step {
        const char* name;
        std::function<void()> before;  // what the engine did, then how the file was written
        uint8_t modeCancel;
    };
    const Step steps[] = {
        {"an almanac of its own arrives", [&] { writeRecords(own); }, 1},
        {"the same file once marks were set",
         [&] {
             held->markMask = 0xFFFFFFFFu;  // as the check leaves it when it asks for another almanac
             writeRecords(own);
         },
         0},
        {"the held almanac saved with its marks", [&] { writeHeld(); }, 0},
        {"two slots emptied, saved by the aiding path",
         [&] {
             ASSERT_EQ(AdmClearData(&adm_, VL_AIDING_TYPE_ALMANAC, (1u << 4) | (1u << 8)), 0);  // PRN 5, 9
             writeHeld();
         },
         0},
        {"everything erased and marked, saved by the aiding path",
         [&] {
             ASSERT_EQ(AdmClearData(&adm_, VL_AIDING_TYPE_ALMANAC, 0xFFFFFFFFu), 0);
             held->markMask = 0xFFFFFFFFu;
             writeHeld();
         },
         0},
        {"one record changed",
         [&] {
             AlmanacData changed[VL_AIDING_SLOT_COUNT];
             std::memcpy(changed, VlAlmDefined, sizeof changed);
             changed[7].m0 += 1;
             writeRecords(changed);
         },
         1},
        {"that file again", [&] { writeHeld(); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        VlAgpsAlmanacCollection loaded{};
        ASSERT_GE(VlAidingAlmanacLoad(&loaded, kFile, VL_AIDING_FORMAT_VL_BINARY), 0);
        data_->modeCancel = 0;
        EXPECT_EQ(Send(VlApgsHandleNewAlmanac, &loaded, VL_COMM_DATA_KIND_COLLECTION), 0);
        EXPECT_EQ(data_->modeCancel.load(), step.modeCancel);
    }
    // The changed record was stored: the comparison did not refuse it.
    EXPECT_EQ(held->records[7].m0, VlAlmDefined[7].m0 + 1);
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
