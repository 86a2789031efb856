// The configuration files under a device root: the start-up reading order
// (later files override earlier ones; missing optional files accepted), a
// malformed file logged with its line, the configured data path made, the
// state files saved beside-and-renamed, reloaded and equal.
#include "engine/core/config_files.h"

#include "engine/comm/comm_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/core/core_test_fixture.h"
#include "engine/core/property_tree.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware.h"
#include "engine/runtime/files.h"

namespace {

// Finds testdata next to this source file by cutting __FILE__ at its last '/'. The file is read as
// binary, so the bytes installed under the device root are the fixture's own. A name that cannot
// be opened gives an empty text and no failure at this point.
std::string Fixture(const std::string& name)
{
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.find_last_of('/'));
    std::ifstream in(dir + "/testdata/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test runs on its own engine block data_ and its own device root, both made by the base
// fixture. Tests put files under that root, run the loader or a save, then look at the record's
// fields or at the files left behind.
class ConfigFiles : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        // The base comes first: it makes the device root and data_, and the lines below use both.
        VlCoreEngineTest::SetUp();
        // The base only stores the result of VlAgpsInit, so a failed bring-up is caught here,
        // before a test body uses the record.
        ASSERT_EQ(initResult_, 0);
        // A drift save that cannot use /productinfo/ goes to this directory, and several tests
        // expect to find the file there.
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/online/"));
    }
    // ASSERT_TRUE leaves only this helper when it fails, and the test body goes on. The streamed
    // path tells which file was not written.
    void Install(const std::string& devicePath, const std::string& fixture) const
    {
        ASSERT_TRUE(DeviceRoot().WriteFile(devicePath, Fixture(fixture))) << devicePath;
    }
    // A second engine block, brought up as at start.
    VlAgpsData* FreshEngine()
    {
        VlAgpsData* p = nullptr;
        // EXPECT is used because gtest's ASSERT macros need a function returning void. Callers
        // therefore check the returned pointer themselves before they use it.
        EXPECT_EQ(VlMemoryAllocateEx(&p, VlAgpsEngineBlockSize(), "FM", "agpsData", __FILE__, __LINE__), 0);
        EXPECT_EQ(VlAgpsInit(p), 0);
        return p;
    }
    // Counterpart of FreshEngine. The undo works on the block's contents, so it has to run before
    // the block is freed.
    void Release(VlAgpsData** pp)
    {
        VlAgpsInitUndo(*pp);
        VlMemoryFreeEx(pp, __FILE__, __LINE__);
    }
};

TEST_F(ConfigFiles, NoFilesAtAllStartsOnTheDefaults)
{
    // The second argument is an optional configuration text. Null leaves the files as the only
    // source, and here there are none, yet the start still succeeds.
    EXPECT_EQ(VlApiGpsConfig(data_, nullptr), 0);
    EXPECT_EQ(data_->savedStateMissing, 1);
    EXPECT_EQ(data_->driftFilePresent, 0);
    EXPECT_EQ(data_->driftInvalid, 1);
    EXPECT_EQ(data_->maxSpeed, 100u);
    // The first pass commits the defaults: no pass runs with a tracking period of 0.
    ASSERT_EQ(FmUpdateSettings(data_), 0);
    EXPECT_EQ(data_->active.trackPeriod, 10);
    EXPECT_EQ(VlApiGpsConfig(nullptr, nullptr), -1);
}

// Each checked key gets its final value at a different step of the reading order, so a swapped
// pair of files shows up as one wrong value.
TEST_F(ConfigFiles, FilesAreReadInOrderAndLaterOnesOverride)
{
    Install("/system/etc/SkytraceEngine.xml", "SkytraceEngine.xml");
    Install("/system/etc/Debug.xml", "Debug.xml");
    Install("/data/custom/Debug.xml", "DebugDataPath.xml");  // not read: the configuration directory has one
    Install("/system/etc/hw.xml", "hw.xml");
    Install("/data/custom/lastpos.xml", "lastpos.xml");
    Install("/data/vl/online/drift.xml", "drift.xml");

    ASSERT_EQ(VlApiGpsConfig(data_, nullptr), 0);
    // The second Debug.xml carries 222 for this key, as DebugFileOnlyInTheDataPathIsRead shows.
    // Reading it after this file would have left 222 here instead of 111.
    EXPECT_EQ(data_->maxSpeed, 111u);                  // SkytraceEngine.xml only
    EXPECT_EQ(data_->dpm.learningPeriod, 8u);          // Debug.xml over SkytraceEngine.xml
    EXPECT_EQ(data_->verifyAidingPeriod, 500u);        // hw.xml over Debug.xml
    EXPECT_STREQ(data_->dataPath, "/data/custom/");    // the configured data path ...
    EXPECT_DOUBLE_EQ(data_->initialLatitude, 48.137);  // ... is where lastpos.xml is read
    EXPECT_EQ(data_->positionSource, VLAGPS_POSITION_SOURCE_LAST);
    EXPECT_EQ(data_->savedStateMissing, 0);
    EXPECT_EQ(data_->driftFilePresent, 1);
    EXPECT_FLOAT_EQ(data_->calibratedDrift, 0.25f);
    EXPECT_EQ(data_->hardware->tcxoFrequency, 26000000u);  // HARDWARE reaches the hardware object
    EXPECT_EQ(data_->hardware->maxHops, 3u);
    // COMM reaches the communication manager, which creates the interface.
    ASSERT_NE(data_->commMgr, nullptr);
    // The count must hold before objects[0] is read, hence ASSERT rather than EXPECT.
    ASSERT_EQ(data_->commMgr->objectCount, 1u);
    EXPECT_STREQ(data_->commMgr->objects[0]->name, "NULL");
    // Staged keys wait for the commit.
    EXPECT_EQ(data_->configured.trackPeriod, 20);
    // The default period is 10, so the 20 in configured came from a file. The loader marks the
    // change in settingsChanged, and the commit carries the value over to active, the copy checked
    // last.
    EXPECT_EQ(data_->settingsChanged.load(), 1);
    ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
    EXPECT_EQ(data_->active.trackPeriod, 20);
}

TEST_F(ConfigFiles, ConfiguredDataPathIsCreated)
{
    Install("/system/etc/SkytraceEngine.xml", "SkytraceEngine.xml");
    // Without this check the test could pass on a directory that was there before. The path itself
    // comes from the installed fixture, not from a default.
    ASSERT_FALSE(DeviceRoot().Exists("/data/custom/"));
    ASSERT_EQ(VlApiGpsConfig(data_, nullptr), 0);
    EXPECT_TRUE(DeviceRoot().Exists("/data/custom/"));
}

TEST_F(ConfigFiles, DebugFileOnlyInTheDataPathIsRead)
{
    // No file names another data path here, so /data/VorLane/ applies. /system/etc/ holds no
    // Debug.xml either, which is what lets the one in the data path be read.
    Install("/data/VorLane/Debug.xml", "DebugDataPath.xml");
    ASSERT_EQ(VlApiGpsConfig(data_, nullptr), 0);
    EXPECT_EQ(data_->maxSpeed, 222u);
}

TEST_F(ConfigFiles, DriftFromProductInfoWhenItHoldsOne)
{
    // The two candidates hold different drifts, 0.25 in this fixture and 0.5 in the online file,
    // so the value found afterwards names the file that won. The product information file is
    // preferred, whatever the online one says.
    Install("/productinfo/drift.xml", "drift.xml");
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/online/drift.xml",
                                       "<VORLANE><CONFIG><HARDWARE><TCXO><CALIBRATION>"
                                       "<PROPERTY NAME=\"INITIAL-DRIFT\" VALUE=\"0.5\"/>"
                                       "</CALIBRATION></TCXO></HARDWARE></CONFIG></VORLANE>"));
    ASSERT_EQ(VlApiGpsConfig(data_, nullptr), 0);
    EXPECT_FLOAT_EQ(data_->calibratedDrift, 0.25f);
}

TEST_F(ConfigFiles, MalformedFileIsNotAppliedAndLoggedWithItsLine)
{
    // Taken before the load, so the check below compares with the record's own value and not with
    // a number copied from the defaults.
    const uint32_t speed = data_->maxSpeed;
    Install("/system/etc/SkytraceEngine.xml", "malformed.xml");
    testing::internal::CaptureStderr();
    // The result is stored and checked only after the capture is closed. An ASSERT that left the
    // test in between would leave standard error captured.
    const int32_t rc = VlApiGpsConfig(data_, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << "the start goes on as without the file";
    EXPECT_EQ(data_->maxSpeed, speed);               // before the fault: not applied either
    EXPECT_EQ(data_->lastPositionSavePeriod, 300u);  // after it
    EXPECT_NE(log.find("SkytraceEngine.xml: malformed at line 4"), std::string::npos) << log;
    EXPECT_NE(log.find("not applied"), std::string::npos) << log;
}

// The text sets two keys and the file overrides one of them. MAX-SPEED goes from 5 to 111, while
// SAVE-LAST-POSITION-PERIOD stays at 60 because the file leaves that key alone.
TEST_F(ConfigFiles, AGivenTextIsAppliedFirstAndTheFilesOverrideIt)
{
    Install("/system/etc/SkytraceEngine.xml", "SkytraceEngine.xml");
    const char* text =
        "<VORLANE><CONFIG><PROPERTY NAME=\"MAX-SPEED\" VALUE=\"5\"/>"
        "<PROPERTY NAME=\"SAVE-LAST-POSITION-PERIOD\" VALUE=\"60\"/></CONFIG></VORLANE>";
    ASSERT_EQ(VlApiGpsConfig(data_, text), 0);
    EXPECT_EQ(data_->maxSpeed, 111u);
    EXPECT_EQ(data_->lastPositionSavePeriod, 60u);
    // The two refusals have different codes: a null text gives -1, a valid text with a zero third
    // argument gives -27.
    EXPECT_EQ(VlApiGpsPropertySetXML(data_, nullptr, 3), -1);
    EXPECT_EQ(VlApiGpsPropertySetXML(data_, text, 0), -27);
}

TEST_F(ConfigFiles, RootObjectResolvesCommAndHardware)
{
    // The object pointer is both input and output. It goes in as the engine record and comes back
    // as the part that handles the named tag, so it must be reset before each call. SYSTEM has no
    // object of its own here and leaves the record in place.
    void* object = data_;
    EXPECT_EQ(VlAgpsXmlRootObject(&object, "COMM", nullptr), 0);
    EXPECT_EQ(object, static_cast<void*>(data_->commMgr));
    object = data_;
    VlAgpsXmlRootObject(&object, "HARDWARE", nullptr);
    EXPECT_EQ(object, static_cast<void*>(data_->hardware));
    object = data_;
    VlAgpsXmlRootObject(&object, "SYSTEM", nullptr);
    EXPECT_EQ(object, static_cast<void*>(data_));
}

TEST_F(ConfigFiles, StateFilesAreSavedReloadedAndEqual)
{
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LATITUDE", "-33.856784"), 0);
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LONGITUDE", "151.215297"), 0);
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/ALTITUDE", "42.5"), 0);
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/SOURCE", "LAST"), 0);
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/MAX-ERR", "12"), 0);
    data_->initialPositionTime = AgpsTime{2345, 123456, 789000000};
    // Recent, so that the time file's DELTA keeps it when it is read back.
    ASSERT_EQ(VlTimeSystemGet(&data_->initialTime), 0);
    VlTimeDecrementSec(&data_->initialTime, 3600);
    // Set after the decrement, so that the fraction is exactly 5 ns whatever the clock returned.
    // As 0.000000005 s it is lost if the file's text form drops leading zeros or rounds too early.
    data_->initialTime.nanoseconds = 5;
    ASSERT_EQ(SetText("CONFIG/INITIAL-TIME/SAVE", "FALSE"), 0);
    // This path begins with CONFIG, so the fixture's ContextFor passes the engine record and not
    // the hardware object, although HARDWARE comes later in the path.
    ASSERT_EQ(SetText("CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT", "-0.4"), 0);
    data_->driftTime = AgpsTime{2345, 1, 0};

    // Each bit asks for one file: the position, the time and the drift. Serving them clears the
    // bit of a file that was saved; AFailedSaveKeepsTheOldFileAndItsRequest shows the bit that
    // stays.
    data_->maintenanceFlags =
        FM_MAINTENANCE_SAVE_LAST_POSITION | FM_MAINTENANCE_SAVE_TIMESTAMP | FM_MAINTENANCE_SAVE_DRIFT;
    ASSERT_EQ(VlAgpsServeSaveRequests(data_), 0);
    EXPECT_EQ(data_->maintenanceFlags.load(), 0u);
    EXPECT_TRUE(DeviceRoot().Exists("/data/VorLane/lastpos.xml"));
    EXPECT_TRUE(DeviceRoot().Exists("/data/VorLane/timestamp.xml"));
    // The drift lands online because this test never creates /productinfo/, which would otherwise
    // be the first choice.
    EXPECT_TRUE(DeviceRoot().Exists("/data/vl/online/drift.xml"));
    // The temporary name must be gone after a good save, since the finished file is renamed from
    // it.
    EXPECT_FALSE(DeviceRoot().Exists("/data/VorLane/lastpos.xml.tmp"));

    // The list covers all three files: the INITIAL-POSITION keys come from lastpos, the
    // INITIAL-TIME keys from timestamp and the TCXO keys from drift.
    const char* const compared[] = {
        "CONFIG/INITIAL-POSITION/LATITUDE",
        "CONFIG/INITIAL-POSITION/LONGITUDE",
        "CONFIG/INITIAL-POSITION/ALTITUDE",
        "CONFIG/INITIAL-POSITION/SOURCE",
        "CONFIG/INITIAL-POSITION/MAX-ERR",
        "CONFIG/INITIAL-POSITION/TIMESTAMP",
        "CONFIG/INITIAL-TIME/GPS-TIME/WEEK-NUMBER",
        "CONFIG/INITIAL-TIME/GPS-TIME/SECOND",
        "CONFIG/INITIAL-TIME/GPS-TIME/SECOND-FRAC",
        "CONFIG/INITIAL-TIME/SAVE",
        "CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT",
        "CONFIG/HARDWARE/TCXO/CALIBRATION/TIME",
    };
    VlAgpsData* other = FreshEngine();
    ASSERT_NE(other, nullptr);
    // LoadConfigFile takes a bare name and finds the file in the data path. The drift file lies
    // outside that path, so it is read below by its full name.
    ASSERT_EQ(LoadConfigFile(other, "lastpos"), 0);
    ASSERT_EQ(LoadConfigFile(other, "timestamp"), 0);
    ASSERT_EQ(VlXmlRead("/data/vl/online/drift.xml", gAgpsXmlRootTagMainConfig, other), 0);
    for (const char* path : compared) {
        SCOPED_TRACE(path);
        VlVariant a{};
        VlVariant b{};
        // Both reads use the same property tree, gVorlane. The last argument alone decides whose
        // value comes back, the saving engine's or the loading one's.
        ASSERT_EQ(VlPropertyGet(gVorlane, path, &a, data_), 0);
        ASSERT_EQ(VlPropertyGet(gVorlane, path, &b, other), 0);
        // Format turns a double into six significant digits, so a latitude read as a double is
        // compared as -33.8568 and not as -33.856784.
        EXPECT_EQ(Format(a), Format(b));
    }
    Release(&other);
}

// A state file cut anywhere (a crash or a full disk in the middle of a save)
// leaves every value it holds as it was: a time without its week, a position
// without its longitude would be worse than none.
TEST_F(ConfigFiles, AStateFileCutShortIsNotAppliedAtAll)
{
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LATITUDE", "-33.856784"), 0);
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LONGITUDE", "151.215297"), 0);
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/SOURCE", "LAST"), 0);
    ASSERT_EQ(VlTimeSystemGet(&data_->initialTime), 0);
    VlTimeDecrementSec(&data_->initialTime, 3600);
    data_->maintenanceFlags = FM_MAINTENANCE_SAVE_LAST_POSITION | FM_MAINTENANCE_SAVE_TIMESTAMP;
    ASSERT_EQ(VlAgpsServeSaveRequests(data_), 0);
    const char* const watched[] = {
        "CONFIG/INITIAL-POSITION/LATITUDE",         "CONFIG/INITIAL-POSITION/LONGITUDE",
        "CONFIG/INITIAL-POSITION/SOURCE",           "CONFIG/INITIAL-TIME/GPS-TIME/WEEK-NUMBER",
        "CONFIG/INITIAL-TIME/GPS-TIME/SECOND",      "CONFIG/INITIAL-TIME/GPS-TIME/SECOND-FRAC",
    };
    // data_ only produces the files. The cut ones are loaded into this second engine, whose values
    // do not already match what the files say.
    VlAgpsData* other = FreshEngine();
    ASSERT_NE(other, nullptr);
    // Joins the watched values into one string, so that a single comparison after each cut covers
    // them all. The lambda returns a value, so it can use EXPECT but not ASSERT.
    const auto values = [&] {
        std::string all;
        for (const char* path : watched) {
            VlVariant v{};
            EXPECT_EQ(VlPropertyGet(gVorlane, path, &v, other), 0) << path;
            all += Format(v) + ";";
        }
        return all;
    };
    // Kept for the last check. Without it the loop would also pass with a loader that never
    // applies anything.
    const std::string fresh = values();
    for (const char* name : {"lastpos", "timestamp"}) {
        // Taken again for each file, because the whole lastpos file is applied at the end of the
        // first round and changes the values.
        const std::string before = values();
        const std::string path = std::string("/data/VorLane/") + name + ".xml";
        std::string whole;
        ASSERT_TRUE(DeviceRoot().ReadFile(path, &whole));
        // Cuts inside the leading or trailing blanks leave a whole text (or none).
        const size_t start = whole.find_first_not_of(" \t\r\n") + 1;
        const size_t end = whole.find_last_not_of(" \t\r\n") + 1;
        // Each cut keeps at least one character of the text and drops at least its last one. For
        // "<a/>" and a line end, start is 1 and end is 4, so the cuts leave "<", "<a" and "<a/".
        for (size_t cut = start; cut < end; ++cut) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            ASSERT_TRUE(DeviceRoot().WriteFile(path, whole.substr(0, cut)));
            testing::internal::CaptureStderr();
            // EXPECT lets the next line close the capture even on a mismatch. gtest allows one
            // capture of standard error at a time, so one left open would break the next cut.
            EXPECT_EQ(LoadConfigFile(other, name), VL_ERR_XML_NOT_APPLIED);
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(values(), before);
        }
        // The uncut text goes back and must load with 0, which ties the refusals above to the cuts
        // and not to the file's content.
        ASSERT_TRUE(DeviceRoot().WriteFile(path, whole));
        EXPECT_EQ(LoadConfigFile(other, name), 0);
    }
    EXPECT_NE(values(), fresh) << "the whole files are applied";
    Release(&other);
}

// At the start a state file cut short counts as no file: no saved position,
// no drift calibration.
TEST_F(ConfigFiles, AtTheStartACutStateFileCountsAsMissing)
{
    Install("/system/etc/SkytraceEngine.xml", "SkytraceEngine.xml");
    Install("/productinfo/drift.xml", "drift.xml");
    std::string drift;
    ASSERT_TRUE(DeviceRoot().ReadFile("/productinfo/drift.xml", &drift));
    ASSERT_TRUE(DeviceRoot().WriteFile("/productinfo/drift.xml", drift.substr(0, drift.size() / 2)));
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/VorLane/lastpos.xml",
                                       "<VORLANE><CONFIG><INITIAL-POSITION><PROPERTY NAME=\"LATITUDE\" "
                                       "VALUE=\"12.5\"/>"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(VlApiGpsConfig(data_, nullptr), 0);
    testing::internal::GetCapturedStderr();
    // The file exists but was not applied, so the flag reads 0: it stands for a drift that was
    // loaded, not for a name found in the directory.
    EXPECT_EQ(data_->driftFilePresent, 0);
    EXPECT_EQ(data_->driftInvalid, 1);
    EXPECT_EQ(data_->savedStateMissing, 1);
}

TEST_F(ConfigFiles, StopSavesOnlyAnAccuratePosition)
{
    struct Case {
        uint32_t errorM;
        const char* source;
        bool lastpos;
        bool timestamp;
    };
    // The limit is 30 and includes 30 itself: at 31 nothing is saved. Within the limit the time is
    // saved for either source, but the position only when its source is LAST, so AIDING leaves
    // just the timestamp.
    const Case cases[] = {{31, "LAST", false, false}, {30, "AIDING", false, true}, {30, "LAST", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorM);
        // Both files are removed first, so that a file found below was written in this case and
        // not in an earlier one.
        VlFileDelete("/data/VorLane/lastpos.xml");
        VlFileDelete("/data/VorLane/timestamp.xml");
        ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/SOURCE", c.source), 0);
        data_->aidingInfo.refLocationErrorM = c.errorM;
        ASSERT_EQ(VlAgpsSaveStateAtStop(data_), 0);
        EXPECT_EQ(DeviceRoot().Exists("/data/VorLane/lastpos.xml"), c.lastpos);
        EXPECT_EQ(DeviceRoot().Exists("/data/VorLane/timestamp.xml"), c.timestamp);
    }
}

TEST_F(ConfigFiles, AFailedSaveKeepsTheOldFileAndItsRequest)
{
    // A good save comes first, so there is an old file to lose. The latitude is then changed,
    // which would make a new file differ from it.
    ASSERT_EQ(SaveConfgFile(data_, "lastpos", VLAGPS_BRANCH_LAST_POSITION), 0);
    std::string before;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/VorLane/lastpos.xml", &before));
    // The save's temporary file cannot be created: a directory holds its name.
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/VorLane/lastpos.xml.tmp/"));
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LATITUDE", "10.0"), 0);
    data_->maintenanceFlags = FM_MAINTENANCE_SAVE_LAST_POSITION;
    EXPECT_LT(VlAgpsServeSaveRequests(data_), 0);
    // The bit is still set, so the request stays pending for a later call to
    // VlAgpsServeSaveRequests.
    EXPECT_EQ(data_->maintenanceFlags.load(), FM_MAINTENANCE_SAVE_LAST_POSITION);
    std::string after;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/VorLane/lastpos.xml", &after));
    EXPECT_EQ(after, before);
}

TEST_F(ConfigFiles, ABranchLongerThanTheBufferIsStillWritten)
{
    ASSERT_EQ(SaveConfgFile(data_, "tracking", "CONFIG/TRACKING"), 0);
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/VorLane/tracking.xml", &text));
    EXPECT_GT(text.size(), 1024u);
    // A text cut off at the buffer's size would lack the closing root tag. This key and that tag
    // show that the branch was written through to its end.
    EXPECT_NE(text.find("UP-3SATS"), std::string::npos);
    EXPECT_NE(text.find("</VORLANE>"), std::string::npos);
}

TEST_F(ConfigFiles, DriftGoesToProductInfoWhenItCanBeWritten)
{
    // The directory's existence is what makes it the target. The result is one file only: the
    // online copy is not written as well.
    ASSERT_TRUE(DeviceRoot().MakeDirs("/productinfo/"));
    ASSERT_EQ(SaveConfgFile(data_, "drift", VLAGPS_BRANCH_DRIFT), 0);
    EXPECT_TRUE(DeviceRoot().Exists("/productinfo/drift.xml"));
    EXPECT_FALSE(DeviceRoot().Exists("/data/vl/online/drift.xml"));
}

TEST_F(ConfigFiles, DriftFallsBackOnlineWhenProductInfoRefusesTheWrite)
{
    // This creates /productinfo/ and also a directory under the temporary file's name, so the
    // first choice exists but its save fails. The caller still gets 0, because the online file was
    // written.
    ASSERT_TRUE(DeviceRoot().MakeDirs("/productinfo/drift.xml.tmp/"));
    ASSERT_EQ(SaveConfgFile(data_, "drift", VLAGPS_BRANCH_DRIFT), 0);
    EXPECT_FALSE(DeviceRoot().Exists("/productinfo/drift.xml"));
    EXPECT_TRUE(DeviceRoot().Exists("/data/vl/online/drift.xml"));
}

TEST_F(ConfigFiles, RootDirectoryConfigurationIsReadAfterTheDebugFile)
{
    Install("/system/etc/SkytraceEngine.xml", "SkytraceEngine.xml");
    ASSERT_TRUE(
        DeviceRoot().WriteFile("/data/root/SkytraceEngine.xml",
                               "<VORLANE><CONFIG><PROPERTY NAME=\"MAX-SPEED\" VALUE=\"333\"/></CONFIG></VORLANE>"));
    // The directory must be set before the configuration runs, since the extra file is looked for
    // during that call. The file there gives 333, which replaces the 111 of the system file.
    std::strcpy(data_->rootDirectory, "/data/root/");
    ASSERT_EQ(VlApiGpsConfig(data_, nullptr), 0);
    EXPECT_EQ(data_->maxSpeed, 333u);
}

TEST_F(ConfigFiles, SourceWrittenAfterTheCoordinatesStillLoadsThePosition)
{
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/VorLane/lastpos.xml",
                                       "<VORLANE><CONFIG><INITIAL-POSITION>"
                                       "<PROPERTY NAME=\"LATITUDE\" VALUE=\"1.5\"/>"
                                       "<PROPERTY NAME=\"SOURCE\" VALUE=\"CONFIG\"/>"
                                       "<PROPERTY NAME=\"LONGITUDE\" VALUE=\"2.5\"/>"
                                       "</INITIAL-POSITION></CONFIG></VORLANE>"));
    // Cleared first, so that the mask checked below shows what this one load raised and nothing
    // from the bring-up.
    data_->newDataMask = 0;
    ASSERT_EQ(LoadConfigFile(data_, "lastpos"), 0);
    EXPECT_DOUBLE_EQ(data_->initialLatitude, 1.5);
    EXPECT_DOUBLE_EQ(data_->initialLongitude, 2.5);
    // SOURCE stands between the two coordinates in the file, so neither may depend on having been
    // read after it. The exact comparison also demands that no other bit is raised.
    EXPECT_EQ(data_->newDataMask.load(), 256u);
}

TEST_F(ConfigFiles, WholeConfigurationSaveKeepsThePreviousOne)
{
    // The short text is easy to recognise: finding it unchanged in the .sav file proves that the
    // old configuration was kept before the new one took its name.
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/VorLane/SkytraceEngine.xml", "<VORLANE/>\n"));
    ASSERT_EQ(VlAgpsPropertiesSave(data_), 0);
    std::string saved;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/VorLane/SkytraceEngine.sav", &saved));
    EXPECT_EQ(saved, "<VORLANE/>\n");
    std::string written;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/VorLane/SkytraceEngine.xml", &written));
    EXPECT_NE(written.find("<PROPERTY NAME=\"MAX-SPEED\" VALUE=\"100\"/>"), std::string::npos);
    // What was written reads back.
    VlAgpsData* other = FreshEngine();
    ASSERT_EQ(VlAgpsLoadConfigurationFile(other, "/data/VorLane/SkytraceEngine.xml"), 0);
    EXPECT_EQ(other->maxSpeed, 100u);
    Release(&other);
}

}  // namespace
