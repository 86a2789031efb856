/*
 * Drives the FILE protocol through the comm manager and checks the files it leaves and the answers
 * it delivers; the name builder and the file type check are called directly. The fixture sets up
 * two protocol objects, one for ephemeris and position and one for the almanac types, and sends
 * bundles through them. Answers pass through one handler, which copies them into a global list
 * that SetUp and the loops must empty before they count. The data path has to be registered before
 * a relative path is set, and the messages attached before the manager starts.
 */
#include "engine/comm/protocols/file_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/position.h"
#include "engine/aiding/testing/fixtures.h"
#include "engine/runtime/context.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"
#include "engine/testing/log_capture.h"

namespace {

// One answer the protocol delivered to the engine's handler.
struct Answer {
    uint32_t id;
    uint8_t complete;
    uint8_t kind;
    // A copy and not a pointer, because the protocol frees its buffer once the handler has
    // returned.
    std::string bytes;  // copy of the data (empty: none)
};
// Global because the handler is a plain function that ignores its context argument.
std::vector<Answer> gAnswers;

// The handler uses no size from the message, so the number of bytes to copy follows from the type.
// A type not listed gives 0 and is recorded without bytes.
uint32_t SizeOf(uint32_t type)
{
    switch (type) {
        case VL_MSG_EPHEMERIS:
            return sizeof(VlAgpsEphemerisCollection);
        case VL_MSG_ALMANAC:
        case VL_MSG_HCA:
            return sizeof(VlAgpsAlmanacCollection);
        default:
            return 0;
    }
}

int32_t AnswerHandler(void*, uint32_t id, uint32_t, const void* payload)
{
    const auto* data = static_cast<const VlCommDataMsg*>(payload);
    Answer a{.id = id, .complete = data->complete, .kind = data->kind, .bytes = {}};
    // Left empty when the answer has no data, which is how the tests recognise a failed load.
    if (data->pData != nullptr) a.bytes.assign(static_cast<const char*>(data->pData), SizeOf(id));
    gAnswers.push_back(a);
    return VL_OK;
}

// The names under which SetUp attaches the handler. Both lead to the same function, so the
// recorded id has to tell the answers apart.
const VlLookupRow kHandlers[] = {
    {.name = "EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&AnswerHandler)},
    {.name = "ALMANAC-DATA", .value = reinterpret_cast<VlLookupValue>(&AnswerHandler)},
    {.name = nullptr, .value = 0},
};

// The slash at the end is needed because relative paths are appended directly. The length test
// further down counts on these 9 characters.
char gDataPath[] = "/data/vl/";

// The week field makes the real file name depend on the clock, so tests get it from EphemerisPath
// instead of writing it out.
constexpr const char* kEphemerisExpression = "/data/vl/online/Ephemeris*[GW].vl";

class FileProtocolTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        gAnswers.clear();
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/online/"));
        // Has to come before the almanac object is made below, whose RELATIVE-PATH is refused
        // while ROOT is unknown.
        ASSERT_EQ(VlContextRegister("ROOT", gDataPath), VL_OK);
        ASSERT_EQ(VlCommCreate(&mgr_, kHandlers), VL_OK);
        // The ephemeris by its full path, the almanac relative to the data path.
        Make("EPH", "FULL-PATH", kEphemerisExpression);
        Make("ALM", "RELATIVE-PATH", "online/Almanac.vl");
        // DATA and REQUEST ids are attached separately. The position shares this object and so the
        // ephemeris file name; the time and position requests are here for the test that expects
        // no answer.
        for (uint16_t id :
             {uint16_t{VL_MSG_EPHEMERIS}, VlMsgRequestId(VL_MSG_EPHEMERIS), VlMsgRequestId(VL_MSG_INITIAL_EPHEMERIS),
              uint16_t{VL_MSG_POSITION}, VlMsgRequestId(VL_MSG_TIME), VlMsgRequestId(VL_MSG_POSITION)}) {
            ASSERT_EQ(VlCommAttachProtocol(mgr_, id, "EPH"), VL_OK);
        }
        for (uint16_t id : {uint16_t{VL_MSG_ALMANAC}, VlMsgRequestId(VL_MSG_ALMANAC),
                            VlMsgRequestId(VL_MSG_INITIAL_ALMANAC), VlMsgRequestId(VL_MSG_HCA)}) {
            ASSERT_EQ(VlCommAttachProtocol(mgr_, id, "ALM"), VL_OK);
        }
        // Handlers are attached by the type of the answer, so this one also receives what the
        // INITIAL request loads. HCA answers under its own id and needs its own line below.
        ASSERT_EQ(VlCommAttachIncomingMessage(mgr_, VL_MSG_EPHEMERIS, "EPH", "EPHEMERIS-DATA", 0), VL_OK);
        ASSERT_EQ(VlCommAttachIncomingMessage(mgr_, VL_MSG_ALMANAC, "ALM", "ALMANAC-DATA", 0), VL_OK);
        ASSERT_EQ(VlCommAttachIncomingMessage(mgr_, VL_MSG_HCA, "ALM", "ALMANAC-DATA", 0), VL_OK);
        ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    }
    void TearDown() override
    {
        VlCommDestroy(&mgr_);
        // Drops ROOT, so the next test starts from an empty context.
        VlContextClear();
        VlDeviceRootTest::TearDown();
    }
    void Make(const char* name, const char* key, const char* path)
    {
        // A failed assertion leaves only this helper, not SetUp, but still marks the test as
        // failed.
        ASSERT_EQ(VlCommCreateObject(mgr_, name, "FILE", nullptr), VL_OK);
        ASSERT_EQ(Set(name, key, path), VL_OK);
    }
    int32_t Set(const char* name, const char* key, const char* value)
    {
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        text.value.text = value;
        return VlCommSetParam(mgr_, name, key, &text);
    }
    int32_t Send(std::initializer_list<std::pair<uint16_t, const void*>> messages)
    {
        // Ids carry the class: a bare type is a DATA message and VlMsgRequestId makes a request,
        // for which the payload is null.
        VlCommMessageBundle b{};
        for (const auto& [id, payload] : messages) {
            // The count grows in the next line, so both assignments reach the same message.
            b.messages[b.count].id = id;
            b.messages[b.count++].payload = payload;
        }
        return VlCommMgrSend(mgr_, &b, nullptr);
    }
    std::string EphemerisPath()
    {
        // Evaluates the same expression with the same clock as the protocol, so both arrive at the
        // same name within one week.
        char name[VLFILE_PATH_SIZE];
        EXPECT_EQ(VlFileGetNameByExpression(kEphemerisExpression, name, sizeof name), VL_OK);
        return name;
    }
    // Collections read from the aiding golden files (written from the format
    // layouts, not by the engine).
    static bool Golden(VlAgpsEphemerisCollection* pEph, VlAgpsAlmanacCollection* pAlm, const VlScopedDeviceRoot& root)
    {
        // The input is big-endian while the engine saves little-endian, so a comparison with the
        // saved file also covers the byte order.
        if (!root.WriteFile("/golden/eph.vl", VlAidingFixture("ephemeris_be.vl"))) return false;
        if (!root.WriteFile("/golden/alm.vl", VlAidingFixture("almanac_be.vl"))) return false;
        return VlAidingEphemerisLoad(pEph, "/golden/eph.vl", VL_AIDING_FORMAT_VL_BINARY) == VL_OK &&
               VlAidingAlmanacLoad(pAlm, "/golden/alm.vl", VL_AIDING_FORMAT_VL_BINARY) == VL_OK;
    }
    VlCommMgr* mgr_ = nullptr;
};

TEST_F(FileProtocolTest, EveryFileTypeAnswersRequestsFromTheCollectionsItSaved)
{
    VlAgpsEphemerisCollection eph{};
    VlAgpsAlmanacCollection alm{};
    ASSERT_TRUE(Golden(&eph, &alm, DeviceRoot()));
    const std::string ephBytes(reinterpret_cast<const char*>(&eph), sizeof eph);
    const std::string almBytes(reinterpret_cast<const char*>(&alm), sizeof alm);
    // Runs through every FILE-TYPE the table knows. The expected files are the same each time,
    // which shows that the setting does not change the format the data is kept in.
    for (const VlLookupRow* row = gAidingFileType; row->name != nullptr; ++row) {
        SCOPED_TRACE(row->name);
        gAnswers.clear();
        ASSERT_EQ(Set("EPH", "FILE-TYPE", row->name), VL_OK);
        ASSERT_EQ(Set("ALM", "FILE-TYPE", row->name), VL_OK);
        const VlCommDataMsg ephData{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &eph};
        const VlCommDataMsg almData{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &alm};
        ASSERT_EQ(Send({{VL_MSG_EPHEMERIS, &ephData}, {VL_MSG_ALMANAC, &almData}}), VL_OK);

        // The ephemeris file is the golden little-endian file, byte for byte.
        std::string saved;
        ASSERT_TRUE(DeviceRoot().ReadFile(EphemerisPath(), &saved));
        EXPECT_EQ(saved, VlAidingFixture("ephemeris_le.vl"));
        // For the almanac only the eight header characters are compared; its contents are checked
        // through the loaded answers below.
        ASSERT_TRUE(DeviceRoot().ReadFile("/data/vl/online/Almanac.vl", &saved));
        EXPECT_EQ(saved.substr(0, 8), std::string("VLLEALMN"));

        // Four requests but two files: the INITIAL request reads the ephemeris file again, and HCA
        // reads the almanac file.
        ASSERT_EQ(Send({{VlMsgRequestId(VL_MSG_EPHEMERIS), nullptr},
                        {VlMsgRequestId(VL_MSG_INITIAL_EPHEMERIS), nullptr},
                        {VlMsgRequestId(VL_MSG_ALMANAC), nullptr},
                        {VlMsgRequestId(VL_MSG_HCA), nullptr}}),
                  VL_OK);
        ASSERT_EQ(gAnswers.size(), 4u);
        // The second id is the plain type although INITIAL was requested, while HCA keeps its own.
        const uint32_t ids[] = {VL_MSG_EPHEMERIS, VL_MSG_EPHEMERIS, VL_MSG_ALMANAC, VL_MSG_HCA};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(gAnswers[i].id, ids[i]);
            EXPECT_EQ(gAnswers[i].complete, 1);
            EXPECT_EQ(gAnswers[i].kind, VL_COMM_DATA_KIND_COLLECTION);
            // The first two answers must equal the ephemeris, the last two the almanac. The
            // comparison stands inside EXPECT_TRUE so that a mismatch prints the index and not the
            // raw bytes.
            EXPECT_TRUE(gAnswers[i].bytes == (i < 2 ? ephBytes : almBytes)) << "answer " << i;
        }
    }
}

TEST_F(FileProtocolTest, OnlyWholeDataSetsAreSavedButPositionsAlways)
{
    VlAgpsEphemerisCollection eph{};
    VlAgpsAlmanacCollection alm{};
    ASSERT_TRUE(Golden(&eph, &alm, DeviceRoot()));
    const VlCommDataMsg partial{.complete = 0, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &eph};
    // Passing over a partial set is no failure for the sender, so the call succeeds although no
    // file appears.
    ASSERT_EQ(Send({{VL_MSG_EPHEMERIS, &partial}}), VL_OK);
    EXPECT_FALSE(DeviceRoot().Exists(EphemerisPath()));

    // The position shares the ephemeris expression here: saved with complete 0.
    const VlGpsPosition position{.x = 4027894.0, .y = 307045.0, .z = 4919474.0};
    const VlCommDataMsg where{.complete = 0, .kind = VL_COMM_DATA_KIND_RECORD, .pData = &position};
    ASSERT_EQ(Send({{VL_MSG_POSITION, &where}}), VL_OK);
    VlGpsPosition back{};
    // Read from the ephemeris path, since both types are attached to the same object.
    ASSERT_EQ(VlAidingPositionLoad(&back, EphemerisPath().c_str(), VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    EXPECT_EQ(back.x, position.x);
    EXPECT_EQ(back.z, position.z);
}

TEST_F(FileProtocolTest, MissingOrTruncatedFileAnswersTheRequestWithAnError)
{
    struct Case {
        const char* what;
        std::string fixture;  // empty: no file at all
    };
    // The order matters: the missing file has to come first, because the later cases write to the
    // same path and leave their file there.
    const Case cases[] = {
        {"missing", ""},
        {"truncated", "ephemeris_truncated.vl"},
        {"bad count", "ephemeris_bad_count.vl"},
    };
    VlTestLogCapture capture;
    ASSERT_TRUE(capture.Installed());
    // Level and filter are opened fully so that the message is certain to be captured; the old
    // values are put back at the end, as they are global.
    uint8_t level = 0;
    VlLogLevelGet(&level);
    VlLogLevelSet(VLLOG_DEBUG5);
    uint32_t filter = 0;
    VlLogModuleFilterGet(&filter);
    VlLogModuleFilterSet(0xFFFFFFFFu);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gAnswers.clear();
        capture.Clear();
        if (!c.fixture.empty()) {
            ASSERT_TRUE(DeviceRoot().WriteFile(EphemerisPath(), VlAidingFixture(c.fixture)));
        }
        // The failure shows twice: as the result of the send and as an answer with complete 0. A
        // requester that looks at just one of them still learns of it.
        EXPECT_LT(Send({{VlMsgRequestId(VL_MSG_EPHEMERIS), nullptr}}), 0);
        ASSERT_EQ(gAnswers.size(), 1u);
        EXPECT_EQ(gAnswers[0].id, VL_MSG_EPHEMERIS);
        EXPECT_EQ(gAnswers[0].complete, 0);
        EXPECT_TRUE(gAnswers[0].bytes.empty());
        // The failure reaches the log with the file's name.
        bool logged = false;
        for (const std::string& line : capture.Lines()) {
            // Both words must stand in the same line, so an unrelated message about the file does
            // not count.
            logged =
                logged || (line.find("load") != std::string::npos && line.find(EphemerisPath()) != std::string::npos);
        }
        EXPECT_TRUE(logged);
    }
    VlLogLevelSet(level);
    VlLogModuleFilterSet(filter);
}

TEST_F(FileProtocolTest, FailedSaveReachesTheSender)
{
    VlAgpsEphemerisCollection eph{};
    VlAgpsAlmanacCollection alm{};
    ASSERT_TRUE(Golden(&eph, &alm, DeviceRoot()));
    // The folder's name is taken by a file.
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/taken", "x"));
    // A path below a plain file: making the folder fails, and that error has to come back through
    // Save and Send.
    ASSERT_EQ(Set("EPH", "FULL-PATH", "/data/vl/taken/Ephemeris.vl"), VL_OK);
    const VlCommDataMsg data{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &eph};
    EXPECT_LT(Send({{VL_MSG_EPHEMERIS, &data}}), 0);
    // Marked complete but without data, so it is refused as a bad argument before a folder or file
    // is touched.
    const VlCommDataMsg none{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = nullptr};
    EXPECT_EQ(Send({{VL_MSG_ALMANAC, &none}}), VL_ERR_ARGUMENT);
}

// A fresh device has the data path only: the folders of a configured name
// are made by the first save, and a partial set makes none.
TEST_F(FileProtocolTest, SaveMakesTheFoldersOfItsFile)
{
    VlAgpsEphemerisCollection eph{};
    VlAgpsAlmanacCollection alm{};
    ASSERT_TRUE(Golden(&eph, &alm, DeviceRoot()));
    ASSERT_EQ(Set("EPH", "FULL-PATH", "/data/fresh/partial/Ephemeris.vl"), VL_OK);
    const VlCommDataMsg partial{.complete = 0, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &eph};
    ASSERT_EQ(Send({{VL_MSG_EPHEMERIS, &partial}}), VL_OK);
    // Checks the topmost new folder, so not even the first level may have been made for the
    // partial set.
    EXPECT_FALSE(DeviceRoot().Exists("/data/fresh/"));
    ASSERT_EQ(Set("EPH", "FULL-PATH", "/data/fresh/online/Ephemeris.vl"), VL_OK);
    const VlCommDataMsg data{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &eph};
    ASSERT_EQ(Send({{VL_MSG_EPHEMERIS, &data}}), VL_OK);
    // Zeroed like the original, so that fields a load does not write compare equal in the memcmp.
    VlAgpsEphemerisCollection back{};
    ASSERT_EQ(VlAidingEphemerisLoad(&back, "/data/fresh/online/Ephemeris.vl", VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    EXPECT_EQ(std::memcmp(&back, &eph, sizeof eph), 0);
}

TEST_F(FileProtocolTest, RequestsWithoutAFileFormatGetNoAnswer)
{
    // Neither type has a row in the load table, so both are skipped with VL_OK. A position can be
    // saved to a file, but a request does not load it.
    EXPECT_EQ(Send({{VlMsgRequestId(VL_MSG_TIME), nullptr}, {VlMsgRequestId(VL_MSG_POSITION), nullptr}}), VL_OK);
    EXPECT_TRUE(gAnswers.empty());
}

TEST_F(FileProtocolTest, WithoutAPathNothingIsTouched)
{
    ASSERT_EQ(VlCommCreateObject(mgr_, "EMPTY", "FILE", nullptr), VL_OK);
    // This type could be loaded, so the empty path is the one reason for the failure. It stops the
    // send before Load, and therefore no answer with complete 0 arrives either.
    ASSERT_EQ(VlCommAttachProtocol(mgr_, VlMsgRequestId(VL_MSG_TLM), "EMPTY"), VL_OK);
    EXPECT_EQ(Send({{VlMsgRequestId(VL_MSG_TLM), nullptr}}), VL_ERR_FAILED);
    EXPECT_TRUE(gAnswers.empty());
}

TEST_F(FileProtocolTest, SettingsRefusedKeepThePreviousValue)
{
    EXPECT_EQ(Set("EPH", "FILE-TYPE", "ZIP"), VL_ERR_NOT_FOUND);
    // Looks into the object directly, because FILE-TYPE is write-only and cannot be read back as a
    // property.
    EXPECT_EQ(reinterpret_cast<VlCommFileProtocol*>(VlCommFindObject(mgr_, "EPH"))->fileType, VL_AIDING_FILE_VL);
    // 260 characters, one more than an expression may have.
    const std::string tooLong(VL_COMM_FILE_EXPRESSION_MAX + 1, 'a');
    EXPECT_EQ(Set("EPH", "FULL-PATH", tooLong.c_str()), VL_ERR_RANGE);
    // 9 characters of data path and 249 of relative path: 258 in all is the most.
    EXPECT_EQ(Set("ALM", "RELATIVE-PATH", std::string(250, 'r').c_str()), VL_ERR_RANGE);
    EXPECT_EQ(Set("ALM", "RELATIVE-PATH", std::string(249, 'r').c_str()), VL_OK);
    VlVariant read{};
    ASSERT_EQ(VlCommGetParam(mgr_, "EPH", "FULL-PATH", &read), VL_OK);
    // The refused long path has left the expression from SetUp in place.
    EXPECT_STREQ(read.value.text, kEphemerisExpression);
    ASSERT_EQ(VlCommGetParam(mgr_, "ALM", "FULL-PATH", &read), VL_OK);
    // Reading FULL-PATH gives the joined text, so the data path is seen to be stored as part of
    // the expression.
    EXPECT_EQ(std::string(read.value.text), "/data/vl/" + std::string(249, 'r'));
    VlContextClear();
    // Even a short path is refused once ROOT is gone, because there is nothing to put in front of
    // it.
    EXPECT_EQ(Set("ALM", "RELATIVE-PATH", "x"), VL_ERR_NOT_FOUND);
}

TEST(FileNameExpression, FormatsTheTimeAndCopiesTheRest)
{
    VlTimeResetState();
    // Thursday 5 March 2015 12:34:56 UTC (no leap seconds applied): GPS week
    // 1834 began on Sunday 1 March; the 64th day of the year.
    const VlSystemTime utc{
        .year = 2015, .month = 2, .day = 4, .hour = 12, .minute = 34, .second = 56, .microseconds = 0};
    AgpsTime t{};
    // Guards the cases below: if the conversion gave another week, they would fail for a reason
    // outside the name builder.
    ASSERT_EQ(VlTimeSystemToGps(&utc, &t), VL_OK);
    ASSERT_EQ(t.week, 1834);
    struct Case {
        const char* expression;
        const char* name;
    };
    // Month 2 and day 4 count from 0 and print as 03 and 05. In the week case Thursday is 4
    // counted from Sunday as 0, and the day of the year is 31 + 28 + 5 = 64. The other cases cover
    // plain text, unknown fields, doubled and trailing asterisks and an open bracket.
    const Case cases[] = {
        {"/d/Eph*[YYYY]*[MM]*[DD].vl", "/d/Eph20150305.vl"},
        {"*[YY]-*[M]-*[D]", "15-3-5"},
        {"*[H24]*[MIN]", "1234"},
        {"w*[GW]d*[DW]y*[DY]", "w1834d4y64"},
        {"a*Xb", "a*Xb"},
        {"a*[NOPE]b", "ab"},
        {"a**b", "a*b"},
        {"end*", "end"},
        {"[x]y", "[x]y"},
        {"open*[YYYY", "open2015"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char name[VLFILE_PATH_SIZE];
        ASSERT_EQ(VlFileGetNameByExpressionAt(c.expression, &t, name, sizeof name), VL_OK) << c.expression;
        EXPECT_STREQ(name, c.name) << c.expression;
    }
    // A name that would pass 259 characters is refused, not cut.
    const std::string longExpression = std::string(256, 'a') + "*[YYYY]";
    char name[VLFILE_PATH_SIZE];
    // 256 characters and 4 digits make 260, one too many.
    EXPECT_EQ(VlFileGetNameByExpressionAt(longExpression.c_str(), &t, name, sizeof name), VL_ERR_RANGE);
    // One character less makes 255 + 4 = 259, the longest name that is accepted.
    const std::string longest = std::string(255, 'a') + "*[YYYY]";
    ASSERT_EQ(VlFileGetNameByExpressionAt(longest.c_str(), &t, name, sizeof name), VL_OK);
    EXPECT_EQ(strlen(name), 259u);
}

TEST(FileFormats, WhichFileTypeHoldsWhichMessageType)
{
    struct Case {
        uint32_t fileType;
        uint16_t id;
        int32_t result;
    };
    // Plain and request ids are mixed, because the class must not change the result. The last case
    // takes a number just above the highest message type, which is refused even with the VL file
    // type.
    const Case cases[] = {
        {VL_AIDING_FILE_VL, VL_MSG_EPHEMERIS, VL_OK},
        {VL_AIDING_FILE_BINARY, VL_MSG_EPHEMERIS, VL_ERR_NOT_SUPPORTED},
        {VL_AIDING_FILE_SEM, VlMsgRequestId(VL_MSG_INITIAL_ALMANAC), VL_ERR_NOT_SUPPORTED},
        {VL_AIDING_FILE_BINARY, VL_MSG_BITS, VL_OK},
        {VL_AIDING_FILE_TEXT, VL_MSG_INITIAL_BITS, VL_ERR_NOT_SUPPORTED},
        {VL_AIDING_FILE_TEXT, VL_MSG_POSITION, VL_OK},
        {VL_AIDING_FILE_VL, 37, VL_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAidingFormatSupported(c.fileType, c.id), c.result) << c.fileType << " " << c.id;
    }
}

}  // namespace
