// Engine initialisation under a device root: defaults, directories, the
// built-in almanac file, the subsystems it creates (and destroys again when
// one fails), and the commit of the configured settings.
#include "engine/core/agps_init.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/cfix.h"
#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/strip_c.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/almanac_builtin.h"
#include "engine/comm/protocols/supl_bridge.h"
#include "engine/core/core_test_fixture.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/snap_compress.h"
#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/irls.h"
#include "engine/navigation/measurement_noise.h"
#include "engine/navigation/tracking_kalman.h"
#include "engine/runtime/context.h"

namespace {

using EngineInit = VlCoreEngineTest;

// Where the shipped configuration's almanac host reads: the data path and
// its RELATIVE-PATH. The built-in almanac must land in that very file, or
// the host finds nothing and the engine holds no almanac at all.
constexpr const char* kAlmanacFile = "/data/VorLane/online/Almanac.vl";

TEST_F(EngineInit, WritesTheBuiltInAlmanacWhenTheFileIsMissing)
{
    ASSERT_EQ(initResult_, 0);
    std::string bytes;
    ASSERT_TRUE(DeviceRoot().ReadFile(kAlmanacFile, &bytes));
    // 16-byte header, the count byte 32, 33 records of 37 bytes.
    EXPECT_EQ(bytes.size(), 16u + 1u + 33u * 37u);
    EXPECT_EQ(bytes.compare(0, 2, "VL"), 0);
    EXPECT_NE(bytes.find("ALMN"), std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(bytes[16]), 32);

    VlAgpsAlmanacCollection coll{};
    ASSERT_GE(VlAidingAlmanacLoadVlBinary(&coll, kAlmanacFile), 0);
    for (uint32_t prn = 1; prn < VL_AIDING_SLOT_COUNT; ++prn) {
        SCOPED_TRACE(prn);
        EXPECT_EQ(coll.records[prn].prn, VlAlmDefined[prn].prn);
        EXPECT_EQ(coll.records[prn].sqrtA, VlAlmDefined[prn].sqrtA);
        EXPECT_EQ(coll.records[prn].week, VlAlmDefined[prn].week);
    }
}

TEST_F(EngineInit, KeepsAUsableAlmanacFile)
{
    ASSERT_EQ(initResult_, 0);
    std::string first;
    ASSERT_TRUE(DeviceRoot().ReadFile(kAlmanacFile, &first));
    // A usable file with one record changed stays as it is at the next start.
    AlmanacData records[VL_AIDING_SLOT_COUNT];
    std::memcpy(records, VlAlmDefined, sizeof records);
    records[5].sqrtA += 1000;
    ASSERT_GE(VlSaveAlmanacFile(kAlmanacFile, records), 0);
    std::string changed;
    ASSERT_TRUE(DeviceRoot().ReadFile(kAlmanacFile, &changed));
    ASSERT_NE(changed, first);

    VlAgpsInitUndo(data_);
    std::memset(static_cast<void*>(data_), 0, VlAgpsEngineBlockSize());
    ASSERT_EQ(VlAgpsInit(data_), 0);
    std::string after;
    ASSERT_TRUE(DeviceRoot().ReadFile(kAlmanacFile, &after));
    EXPECT_EQ(after, changed);
}

TEST_F(EngineInit, ReplacesAnUnreadableAlmanacFile)
{
    ASSERT_EQ(initResult_, 0);
    ASSERT_TRUE(DeviceRoot().WriteFile(kAlmanacFile, "not an almanac"));
    VlAgpsInitUndo(data_);
    std::memset(static_cast<void*>(data_), 0, VlAgpsEngineBlockSize());
    ASSERT_EQ(VlAgpsInit(data_), 0);
    std::string bytes;
    ASSERT_TRUE(DeviceRoot().ReadFile(kAlmanacFile, &bytes));
    EXPECT_EQ(bytes.size(), 16u + 1u + 33u * 37u);
}

// The value of one PROPERTY of one PROTOCOL element in a configuration text,
// or "" when either is missing.
std::string ProtocolProperty(const std::string& xml, const std::string& protocol, const std::string& property)
{
    const size_t open = xml.find("<PROTOCOL NAME=\"" + protocol + "\"");
    if (open == std::string::npos) return "";
    const size_t close = xml.find("</PROTOCOL>", open);
    const std::string key = "NAME=\"" + property + "\" VALUE=\"";
    const size_t at = xml.find(key, open);
    if (at == std::string::npos || at > close) return "";
    const size_t begin = at + key.size();
    return xml.substr(begin, xml.find('"', begin) - begin);
}

// The almanac host of the shipped configuration reads the file the engine
// writes the built-in almanac to; apart, the host finds nothing to serve.
TEST(ShippedConfiguration, TheAlmanacHostReadsTheFileOfTheBuiltInAlmanac)
{
    // The source tree's copy, found from this file's own place in it.
    const std::string self = __FILE__;
    const size_t cut = self.rfind("engine/core/");
    ASSERT_NE(cut, std::string::npos) << self;
    const std::string path = self.substr(0, cut) + "engine/etc/SkytraceEngine.xml";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ProtocolProperty(xml, "ALMANAC-FILE", "RELATIVE-PATH"), VLAGPS_ALMANAC_RELATIVE_PATH);
}

TEST_F(EngineInit, FixesDirectoriesNamesAndTheDataPath)
{
    ASSERT_EQ(initResult_, 0);
    EXPECT_STREQ(data_->configDirectory, "/system/etc/");
    EXPECT_STREQ(data_->dataPath, "/data/VorLane/");
    EXPECT_STREQ(data_->mainConfigName, "SkytraceEngine.xml");
    EXPECT_STREQ(data_->savedConfigName, "SkytraceEngine.sav");
    EXPECT_STREQ(data_->lastPositionName, "lastpos");
    EXPECT_STREQ(data_->timestampName, "timestamp");
    EXPECT_TRUE(DeviceRoot().Exists("/data/VorLane/"));
    char* root = nullptr;
    ASSERT_EQ(VlContextGet("ROOT", &root), 0);
    EXPECT_EQ(root, data_->dataPath);
    uint8_t* saEph = nullptr;
    ASSERT_EQ(VlContextGet("SA_EPH_AVAILABLE", &saEph), 0);
    EXPECT_EQ(saEph, &data_->saEphemerisAvailable);
}

TEST_F(EngineInit, PlacesTheEngineBlockAndCreatesTheSubsystems)
{
    ASSERT_EQ(initResult_, 0);
    const uintptr_t base = reinterpret_cast<uintptr_t>(data_);
    const uintptr_t tracking = reinterpret_cast<uintptr_t>(data_->tracking);
    const uintptr_t adm = reinterpret_cast<uintptr_t>(data_->adm);
    EXPECT_EQ(tracking % 8, 0u);
    EXPECT_EQ(tracking % alignof(VlTracking), 0u);  // the context may hold aligned vectors
    EXPECT_EQ(adm % 8, 0u);
    EXPECT_GE(tracking - base, sizeof(VlAgpsData));
    EXPECT_EQ(adm - tracking, (sizeof(VlTracking) + 7u) & ~size_t{7});
    EXPECT_LE(adm + VlAgpsAdmGetMemSize(), base + VlAgpsEngineBlockSize());
    // The fix call reaches the navigation's tracking entry through the
    // record's own share of the navigation.
    EXPECT_EQ(data_->navFix.solve, &FmTrackingNavSolution);
    EXPECT_EQ(data_->navFix.navEngine, &data_->navEngineFields);
    EXPECT_EQ(data_->navEngineFields.pTracking, data_->tracking);

    EXPECT_NE(data_->commMgr, nullptr);
    EXPECT_NE(data_->hardware, nullptr);
    void* comm = nullptr;
    ASSERT_EQ(VlContextGet("COMMMGR", &comm), 0);
    EXPECT_EQ(comm, data_->commMgr);
    // The pad holds every engine's carve; the coherent strip correlator's
    // is the largest.
    const uint32_t engines[] = {STCNC_MemSize(),
                                static_cast<uint32_t>(BitDetectMngMemSize()),
                                static_cast<uint32_t>(CompressRawMngMemSize()),
                                TrackingRankResults_MemSize(),
                                AutonomousNCFIX_MemSize(nullptr),
                                static_cast<uint32_t>(CFixMemSize())};
    for (uint32_t bytes : engines) EXPECT_GT(STC_MemSize(), bytes);
    EXPECT_EQ(data_->workPadSize, (STC_MemSize() + 7u) & ~7u);
    EXPECT_EQ(data_->workPadRemaining, data_->workPadSize);
    EXPECT_NE(data_->workPad, nullptr);
    EXPECT_EQ(data_->sampleBufferSize, 0x100000u);

    uint32_t allowed = 0;
    ASSERT_EQ(AdmGetDataTypesAllowed(data_->adm, &allowed), 0);
    EXPECT_EQ(allowed, 0xE0Fu);
    uint32_t seconds = 0;
    ASSERT_GE(AdmGetUpdatePeriod(data_->adm, VL_AIDING_TYPE_TLM, &seconds), 0);
    EXPECT_EQ(seconds, 900u);
    EXPECT_EQ((data_->stateFlags.load() & FM_STATE_INITIALISED), 0u);
    EXPECT_NE((data_->stateFlags.load() & FM_STATE_HEIGHT_DATABASE), 0u);
    EXPECT_EQ(data_->snapKind, 11u);
    EXPECT_EQ(data_->lastCommand, 39u);
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_NONE);
}

TEST_F(EngineInit, SetsTheLoggerDefaults)
{
    ASSERT_EQ(initResult_, 0);
    uint32_t filter = 0;
    uint32_t flags = 0;
    uint8_t level = 0;
    VlLogModuleFilterGet(&filter);
    VlLogFlagsGet(&flags);
    VlLogLevelGet(&level);
    // FM, COMM, UTIL, ADM, PLATFORM, DEBUG and SUPL; DATE, TIME, LEVEL, FUNCTION.
    EXPECT_EQ(filter & 0xDFu, 0xDFu);
    EXPECT_EQ(flags & 0x1Bu, 0x1Bu);
    EXPECT_EQ(level, 5);
}

TEST_F(EngineInit, ThresholdDefaults)
{
    VlSpThresholds t{};
    EXPECT_EQ(VlDefaultsThresholds(static_cast<VlSpThresholds*>(nullptr)), -1);
    ASSERT_EQ(VlDefaultsThresholds(&t), 0);
    EXPECT_FLOAT_EQ(t.ncfixHighSnr, 22.0f);
    EXPECT_FLOAT_EQ(t.cfixSmearBelowPeak, 0.1585f);
    EXPECT_EQ(t.word1, 1);
    EXPECT_EQ(t.word256, 256);
    EXPECT_EQ(t.trackOverFlow, 100);
    EXPECT_FLOAT_EQ(t.minus160Snr[0], 0.0f);
    EXPECT_FLOAT_EQ(t.minus160Snr[9], 3.97f);
    EXPECT_FLOAT_EQ(t.minus160Snr[15], 3.88f);
    EXPECT_EQ(t.displaySpeedFilter, 1);
}

// A hardware object that cannot be created: what was made before is freed.
int32_t FailingHardwareCreate(VlHardware**)
{
    return -5;
}

TEST_F(EngineInit, AFailedCreateLeavesNothingBehind)
{
    ASSERT_EQ(initResult_, 0);
    VlAgpsInitUndo(data_);
    std::memset(static_cast<void*>(data_), 0, VlAgpsEngineBlockSize());
    VlCoreSeams seams = *VlCoreTestSeams();
    seams.hardwareCreate = FailingHardwareCreate;
    gVlCoreSeams = &seams;
    const int32_t rc = VlAgpsInit(data_);
    gVlCoreSeams = VlCoreTestSeams();
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(data_->commMgr, nullptr);
    EXPECT_EQ(data_->hardware, nullptr);
    EXPECT_EQ(data_->workPad, nullptr);
    EXPECT_EQ(data_->workPadSize, 0u);
    EXPECT_EQ(VlAgpsInit(nullptr), -1);
}

// Which copy is in force when the engine starts.
TEST_F(EngineInit, NoPassRunsOnTheZerosOfTheActiveCopy)
{
    ASSERT_EQ(initResult_, 0);
    // Right after initialisation only the configured copy holds the defaults.
    EXPECT_EQ(data_->active.trackPeriod, 0);
    EXPECT_EQ(data_->configured.trackPeriod, 10);
    EXPECT_EQ(data_->settingsChanged.load(), 0);
    // Without a staged change the plain commit would leave the zeros.
    EXPECT_EQ(FmUpdateSettings(data_), 0);
    EXPECT_EQ(data_->active.trackPeriod, 0);
    ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
    EXPECT_EQ(data_->active.trackPeriod, 10);
    EXPECT_EQ(data_->active.snapDuration, 512);
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.001f);
    EXPECT_FLOAT_EQ(data_->snapRequest.clockDrift, 0.001f);
    EXPECT_EQ(data_->active.navPlatformType, 2u);
    EXPECT_NEAR(data_->active.elevationLimit, 5.0 * 3.14159265358979323846 / 180.0, 1e-12);
}

TEST_F(EngineInit, DriftIsAdoptedOnlyBeyondAThousandthPpm)
{
    ASSERT_EQ(initResult_, 0);
    ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
    data_->configured.tcxoDriftPpm = 0.001f + 0.0005f;
    ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.001f);
    data_->configured.tcxoDriftPpm = 0.001f + 0.002f;
    ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.003f);
    EXPECT_FLOAT_EQ(data_->snapRequest.clockDrift, 0.003f);
}

TEST_F(EngineInit, ACommittedPlatformReachesTheNavigation)
{
    ASSERT_EQ(initResult_, 0);
    ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
    ASSERT_EQ(gVlCoreSeams->createTracking(data_), 0);
    const VlTracking* pNav = data_->tracking;
    // Vehicle: the entry speed 2520 (m/h) as m/s.
    EXPECT_NEAR(pNav->staticSpeedThreshold, 2520 / 1000.0 / 3.6, 1e-6);
    ASSERT_EQ(SetText("CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE", "PEDESTRIAN"), 0);
    EXPECT_EQ(pNav->platformType, 2u);
    ASSERT_EQ(FmUpdateSettings(data_), 0);
    EXPECT_EQ(pNav->platformType, 0u);
    EXPECT_FLOAT_EQ(pNav->staticSpeedThreshold, 0.3f);
    EXPECT_EQ(SetText("CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE", "BICYCLE"), 0);  // refused by the row's list
    EXPECT_EQ(GetText("CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE"), "PEDESTRIAN");
}

// The operator mode of the SUPL configuration reaches every reader: the
// platform default, the navigation context (also after it is built again),
// the low-speed range inflation and the regression of the first fix.
TEST_F(EngineInit, TheOperatorModeOfTheSuplConfigurationReachesItsReaders)
{
    struct Case {
        const char* value;  // KVRA-MODE; null: no supl.xml
        uint8_t mode;
    } cases[] = {{nullptr, 0}, {"TRUE", 1}, {"FALSE", 0}, {"true", 0}};  // the file's absence first
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "no file" : c.value);
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/supl/"));
        if (c.value != nullptr) {
            ASSERT_TRUE(DeviceRoot().WriteFile(
                VL_SUPL_XML_PATH,
                std::string("<VORLANE>\n<PROPERTY NAME=\"KVRA-MODE\" VALUE=\"") + c.value + "\"/>\n</VORLANE>\n"));
        }
        VlAgpsInitUndo(data_);
        std::memset(static_cast<void*>(data_), 0, VlAgpsEngineBlockSize());
        ASSERT_EQ(VlAgpsInit(data_), 0);
        EXPECT_EQ(data_->kvraMode, c.mode);
        EXPECT_EQ(data_->tracking->kvraMode, c.mode);
        // PEDESTRIAN (0) in the operator mode, else VEHICLE (2).
        EXPECT_EQ(data_->configured.navPlatformType, c.mode != 0 ? 0u : 2u);
        ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
        ASSERT_EQ(gVlCoreSeams->createTracking(data_), 0);
        VlTracking* t = data_->tracking;
        ASSERT_EQ(t->kvraMode, c.mode);
        // Standing still: ranges inflated four times in the operator mode,
        // 20 / 0.7 times otherwise (the altitude weight by the whole factor).
        ASSERT_EQ(VlTrackingLayoutCovariances(&t->kalmanCovariances, 2), 0);
        for (int i = 1; i <= 2; ++i) t->kalmanCovariances.Rrv[i][i] = 10.0;
        t->altSigma = 3;
        ASSERT_EQ(SetRRinLowVel(t), 0);
        EXPECT_DOUBLE_EQ(t->kalmanCovariances.Rrv[1][1], c.mode != 0 ? 40.0 : 10.0 * 20.0 / 0.7);
        EXPECT_EQ(t->altSigma, c.mode != 0 ? 12 : 84);
        // The operator mode keeps the current position without a regression;
        // otherwise the regression runs and, with no history, fails.
        const int32_t counted = t->regressionPositionCounter;
        const int32_t rc = CalcPosRegressionFFix(t, 1, 1, 0.0);
        if (c.mode != 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(t->regressionPositionCounter, counted + 1);
        } else {
            EXPECT_LT(rc, 0);
        }
    }
}

TEST(AlmanacFile, ArgumentsAndValidity)
{
    EXPECT_EQ(VlSaveAlmanacFile(nullptr, VlAlmDefined), -3);
    EXPECT_EQ(VlSaveAlmanacFile("/x", nullptr), -3);
    VlAgpsAlmanacCollection coll{};
    EXPECT_EQ(VlCheckAlmancValid(&coll), 0);
    coll.records[32].prn = 32;
    EXPECT_EQ(VlCheckAlmancValid(&coll), 1);
    EXPECT_EQ(VlCheckAlmancValid(nullptr), 1);
}

TEST(EngineRecord, FlagWordsAreLockFreeAtomicsAndTheRequestLeads)
{
    static_assert(offsetof(VlAgpsData, snapRequest) == 0);
    EXPECT_TRUE(decltype(VlAgpsData::stateFlags)::is_always_lock_free);
    EXPECT_TRUE(decltype(VlAgpsData::requestFlags)::is_always_lock_free);
    EXPECT_TRUE(decltype(VlAgpsData::maintenanceFlags)::is_always_lock_free);
    EXPECT_EQ(VlAgpsFmGetMemorySize(), sizeof(VlAgpsData));
    EXPECT_EQ(VlAgpsRoundUp8(8), 8u);
    EXPECT_EQ(VlAgpsRoundUp8(9), 16u);
    EXPECT_EQ(SetGlobalDataPointers(nullptr), -1);
}

TEST(EngineRecord, AddressWordsHoldOnlyAddressesBelowFourGiB)
{
    uint32_t word = 7;
    EXPECT_EQ(VlAgpsStoreAddress32(&word, reinterpret_cast<const void*>(uintptr_t{0x7FFF0000u})), 0);
    EXPECT_EQ(word, 0x7FFF0000u);
    EXPECT_EQ(VlAgpsStoreAddress32(nullptr, nullptr), -1);
    if (sizeof(void*) > 4) {
        const uint64_t high = uint64_t{1} << 32;
        EXPECT_EQ(VlAgpsStoreAddress32(&word, reinterpret_cast<const void*>(static_cast<uintptr_t>(high + 64))), -8);
        EXPECT_EQ(word, 0u);
    }
}

// malloc on 32-bit ARM gives 8-byte alignment only, while the navigation
// context asks for more: it must land aligned from any 8-aligned base, and
// the subsystems after it must stay inside the block.
TEST(EngineBlock, TheNavigationContextIsAlignedFromAnyEightByteBase)
{
    static_assert(alignof(VlTracking) > 8, "the case needs a context aligned beyond 8");
    const size_t size = VlAgpsEngineBlockSize();
    std::vector<uint64_t> words(size / 8 + 8);
    for (size_t shift = 0; shift < 4; ++shift) {
        uint8_t* base = reinterpret_cast<uint8_t*>(words.data() + shift);
        VlAgpsData* p = reinterpret_cast<VlAgpsData*>(base);
        ASSERT_EQ(SetGlobalDataPointers(p), 0);
        const uintptr_t tracking = reinterpret_cast<uintptr_t>(p->tracking);
        const uintptr_t adm = reinterpret_cast<uintptr_t>(p->adm);
        EXPECT_EQ(tracking % alignof(VlTracking), 0u) << shift;
        EXPECT_GE(tracking - reinterpret_cast<uintptr_t>(base), sizeof(VlAgpsData)) << shift;
        EXPECT_LE(adm + VlAgpsAdmGetMemSize(), reinterpret_cast<uintptr_t>(base) + size) << shift;
    }
}

}  // namespace
