// The SUPL bridge against the client stand-in of platform/supl: sessions
// that deliver by call and by FIFO, a late and a refused one, and the
// bridge's gates (supl.xml, pending bits, ephemeris-only requests).
#include "engine/comm/protocols/supl_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "engine/aiding/ephemeris.h"
#include "engine/runtime/context.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"
#include "platform/supl/supl_client.h"

// The stand-in's controls, weak: an engine-only build has no client.
extern "C" {
// A weak function that nobody defines has a null address, so it must be compared with null before
// the first call. SetUp does this once for the whole group.
void supl_standin_scenario_set(const SuplStandinScenario* scenario) __attribute__((weak));
uint32_t supl_standin_sessions(void) __attribute__((weak));
uint16_t supl_standin_last_flags(void) __attribute__((weak));
int supl_standin_wait_session(uint32_t timeoutMs) __attribute__((weak));
}

// Declared outside the extern "C" block, so it links under its C++ name. It is weak as well, and
// SessionFromTheSimulatedSky checks its address before calling it.
bool SuplStandinScenarioFromSky(const char* scenarioPath, uint32_t delivery, double errorNorthM,
                                SuplStandinScenario* pOut) __attribute__((weak));

namespace {

using namespace std::chrono_literals;

TEST(SuplXml, ValuesAndPorts)
{
    char value[VL_SUPL_XML_VALUE_SIZE];
    // The text stops right after the quote that opens SERVER-PORT's value. With no closing quote
    // to find, the reader has to stop at the given length and report an empty value.
    const std::string text = "<PROPERTY NAME=\"ENABLE\" VALUE=\"TRUE\"/><PROPERTY NAME=\"SERVER-PORT\" VALUE=\"";
    EXPECT_EQ(VlSuplXmlValue(text.data(), static_cast<uint32_t>(text.size()), "ENABLE", value), 0);
    EXPECT_STREQ(value, "TRUE");
    // The value runs to the end of the text, never past it.
    EXPECT_EQ(VlSuplXmlValue(text.data(), static_cast<uint32_t>(text.size()), "SERVER-PORT", value), 0);
    EXPECT_STREQ(value, "");
    // Here the key is present but the text ends inside the word VALUE. The result is 1, the same
    // as for a key that does not occur at all.
    const std::string cut = "x\"ENABLE\" VAL";
    EXPECT_EQ(VlSuplXmlValue(cut.data(), static_cast<uint32_t>(cut.size()), "ENABLE", value), 1);
    EXPECT_EQ(VlSuplXmlValue(text.data(), static_cast<uint32_t>(text.size()), "KVRA-MODE", value), 1);
    // A 100-character value is cut to the 32-byte buffer: 31 characters and the terminator.
    // Cutting still counts as found, so the result stays 0.
    const std::string longValue = "\"K\" VALUE=\"" + std::string(100, 'v') + "\"";
    EXPECT_EQ(VlSuplXmlValue(longValue.data(), static_cast<uint32_t>(longValue.size()), "K", value), 0);
    EXPECT_EQ(strlen(value), 31u);
    EXPECT_EQ(VlSuplPortFromText("7275"), 7275);
    EXPECT_EQ(VlSuplPortFromText(""), 0);
    EXPECT_EQ(VlSuplPortFromText("72a"), 1);
    // 99999 does not fit in 16 bits. It must give 1, as a non-digit does, and not wrap to 99999 -
    // 65536 = 34463.
    EXPECT_EQ(VlSuplPortFromText("99999"), 1);
}

// The sessions need the client stand-in, which the engine-only build lacks;
// where it is built, the tests link it and a missing stand-in is a failure.
#if defined(SKYTRACE_HAVE_SUPL_STANDIN)

struct Got {
    // Guards all the vectors below. The callbacks may fill them from the thread "libsupl" or from
    // the client while the test thread reads them.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<VlSuplTimeData> times;
    std::vector<VlSuplPositionData> positions;
    std::vector<VlAgpsEphemerisCollection> ephemerides;
    std::vector<std::string> statuses;
    std::vector<uint32_t> flags;
};
// The callbacks are plain functions that ignore their context argument, so they reach the running
// test's record through this pointer. It must be set before a callback can run and stay set until
// none can.
Got* gGot = nullptr;

// The payload is copied out under the lock, so the tests never look at the bridge's own buffers.
// The id decides which record type pData is read as, so a wrong pairing here would misread memory.
int32_t Handler(void*, uint32_t id, uint32_t messageClass, const void* payload)
{
    EXPECT_EQ(messageClass, VL_MSG_CLASS_DATA);
    const auto* m = static_cast<const VlCommDataMsg*>(payload);
    std::lock_guard<std::mutex> guard(gGot->lock);
    if (id == VL_MSG_TIME) {
        EXPECT_EQ(m->complete, 1);
        gGot->times.push_back(*static_cast<const VlSuplTimeData*>(m->pData));
    } else if (id == VL_MSG_POSITION) {
        EXPECT_EQ(m->complete, 0);
        gGot->positions.push_back(*static_cast<const VlSuplPositionData*>(m->pData));
    } else if (id == VL_MSG_EPHEMERIS) {
        gGot->ephemerides.push_back(*static_cast<const VlAgpsEphemerisCollection*>(m->pData));
    }
    gGot->arrived.notify_all();
    return VL_OK;
}
// Texts are kept in order of arrival, because the tests look both for a given text and for the
// last one. The notification wakes WaitFor.
int32_t Status(void*, const char* text)
{
    std::lock_guard<std::mutex> guard(gGot->lock);
    gGot->statuses.push_back(text);
    gGot->arrived.notify_all();
    return VL_OK;
}
// Does not notify, so a test that checks flags must first wait for something else, such as the End
// status.
int32_t Flag(void*, uint32_t flag)
{
    std::lock_guard<std::mutex> guard(gGot->lock);
    gGot->flags.push_back(flag);
    return VL_OK;
}
// Stands for an engine that has asked for ephemerides. The idleStandby slot in kServices is null
// and therefore counts as false.
bool Yes(void*)
{
    return true;
}
const VlSuplEngineServices kServices = {
    .idleStandby = nullptr,
    .ephemerisRequested = Yes,
    .sendStatus = Status,
    .sendSuplFlag = Flag,
    .buildText = nullptr,
};

// The full week a 10-bit week stands for today, from the machine's clock
// (GPS epoch 315964800 s after the Unix one; 18 leap seconds).
uint16_t WeekToday(uint16_t tenBits)
{
    const int64_t today = (static_cast<int64_t>(time(nullptr)) - 315964800 + 18) / 604800;
    int64_t best = tenBits;
    // Steps through the 1024-week cycles and keeps the candidate nearest to today, which may lie
    // in the future. With today in week 2400, 400 gives 1424 (976 away) and then 2448 (48 away),
    // so 2448 wins.
    for (int64_t w = tenBits; w < 70000; w += 1024) {
        if (std::llabs(w - today) < std::llabs(best - today)) best = w;
    }
    return static_cast<uint16_t>(best);
}

// Builds the session that ExpectDelivered checks, so the values in the two must change together.
// Only the delivery route varies here; tests that need a delay or a failure set it on the returned
// copy.
SuplStandinScenario Scenario(uint32_t delivery)
{
    SuplStandinScenario s{};
    s.week = 400;  // as a 10-bit client sends it
    s.seconds = 345600;
    s.subSecond = 250000000;
    s.latitude = 47.3769;
    s.longitude = 8.5417;
    s.altitude = 408;
    s.errorNorthM = 111.2;  // about 0.001 degree
    s.delivery = delivery;
    VlAgpsEphemerisCollection c{};
    c.count = 1;
    c.records[5].prn = 5;
    c.records[5].health = 63;  // unhealthy: must stay so
    // Below 1024, so the bridge has to expand this week just as it does the session's time.
    c.records[5].week = 400;
    c.records[5].toe = 21600;
    c.records[9].prn = 9;
    // Already a full week, which must pass through unchanged. Together with record 5 it shows that
    // expansion is decided for each record.
    c.records[9].week = 2300;
    c.records[9].toe = 21600;
    memcpy(s.ephemeris, &c, sizeof c);
    return s;
}

// Gives each test a new manager holding one enabled "SUPL" protocol, with this fixture's record
// behind all callbacks. The bridge's own state outlives the fixture, so SetUp has to reset it
// explicitly.
class SuplBridge : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        // A fatal failure in SetUp makes the test framework skip the test body, so no test calls a
        // null function. TearDown still runs.
        ASSERT_NE(supl_standin_scenario_set, nullptr) << "the SUPL client stand-in is not linked";
        gGot = &got_;
        // Pending bits are bridge-wide. Those left by an earlier test, such as the refused
        // session, could otherwise keep the next request from starting a session.
        VlSuplBridgeReset();
        VlSuplEngineServicesSet(&kServices);
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/supl/"));
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/online/"));
        Xml("TRUE");
        // The address of engine_ merely serves as the engine pointer; the callbacks here never
        // look behind it.
        ASSERT_EQ(VlContextRegister("AGPS", &engine_), VL_OK);
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "SUPL", "SUPL", &VlCommProtocolQbSUPLObject, nullptr), VL_OK);
        for (uint16_t id : {VL_MSG_TIME, VL_MSG_POSITION, VL_MSG_EPHEMERIS}) {
            ASSERT_EQ(VlCommSetMsgHandler(mgr_, "SUPL", id, Handler, nullptr), VL_OK);
        }
        // This switch belongs to the protocol object and is separate from ENABLE in supl.xml.
        // GatesOfASession turns off the one in the file while this one stays on.
        VlVariant on{.type = VL_VARIANT_BOOL, .value = {.boolean = 1}};
        ASSERT_EQ(VlCommSetParam(mgr_, "SUPL", "ENABLE", &on), VL_OK);
        supl_ = VlCommFindObject(mgr_, "SUPL");
    }
    void TearDown() override
    {
        // The manager goes first, because destroying it ends the reader thread, whose deliveries
        // use the services and gGot. It is null if SetUp stopped before creating it.
        if (mgr_ != nullptr) VlCommDestroy(&mgr_);
        VlSuplEngineServicesSet(nullptr);
        VlContextClear();
        gGot = nullptr;
        VlDeviceRootTest::TearDown();
    }
    // KVRA-MODE is TRUE whatever enable says, so a test can turn sessions off and still read the
    // other key.
    void Xml(const char* enable)
    {
        const std::string text = std::string("<VORLANE>\n<PROPERTY NAME=\"SERVER-ADDRESS\" VALUE=\"slp.test\"/>\n") +
                                 "<PROPERTY NAME=\"SERVER-PORT\" VALUE=\"7276\"/>\n<PROPERTY NAME=\"ENABLE\" VALUE=\"" +
                                 enable + "\"/>\n<PROPERTY NAME=\"KVRA-MODE\" VALUE=\"TRUE\"/>\n</VORLANE>\n";
        ASSERT_TRUE(DeviceRoot().WriteFile(VL_SUPL_XML_PATH, text));
    }
    // Calls the class's Send directly, so the result is the bridge's own status with no manager
    // routing in between. Each data type is first turned into its request id.
    int32_t Request(std::initializer_list<uint16_t> types)
    {
        VlCommMessageBundle b{};
        for (uint16_t t : types)
            b.messages[b.count++] = VlCommMessage{.id = VlMsgRequestId(t), .time = {}, .payload = nullptr};
        return VlCommProtocolQbSUPLObject.Send(supl_, &b);
    }
    bool WaitFor(const std::string& status)
    {
        // The predicate searches the whole history, so a status that came before this call counts
        // too. The wait releases the lock, without which the callbacks could not add anything.
        // After 10 s the result is false.
        std::unique_lock<std::mutex> guard(got_.lock);
        return got_.arrived.wait_for(guard, 10s, [&] {
            return std::find(got_.statuses.begin(), got_.statuses.end(), status) != got_.statuses.end();
        });
    }
    void ExpectDelivered()
    {
        EXPECT_EQ(VlSuplPendingMask(), 0);  // read before the record's lock: the bridge calls into it
        std::lock_guard<std::mutex> guard(got_.lock);
        // The size checks protect the [0] accesses below. A failed ASSERT leaves just this helper,
        // and the calling test goes on.
        ASSERT_EQ(got_.times.size(), 1u);
        EXPECT_EQ(got_.times[0].time.week, WeekToday(400));
        EXPECT_EQ(got_.times[0].time.seconds, 345600u);
        EXPECT_EQ(got_.times[0].time.nanoseconds, 250000000u);
        EXPECT_EQ(got_.times[0].uncertainty, 0.01);
        ASSERT_EQ(got_.ephemerides.size(), 1u);
        // Packed records: fields are copied out before comparing.
        const uint8_t health = got_.ephemerides[0].records[5].health;
        const uint16_t week5 = got_.ephemerides[0].records[5].week;
        const uint16_t week9 = got_.ephemerides[0].records[9].week;
        EXPECT_EQ(health, 63);
        EXPECT_EQ(week5, WeekToday(400));
        EXPECT_EQ(week9, 2300);
        ASSERT_EQ(got_.positions.size(), 1u);  // the model did not drop the location
        // 111.2 m north at about 111.2 km per degree is 0.001 degree. The tolerance of 1e-5 degree
        // is roughly 1 m.
        EXPECT_NEAR(got_.positions[0].latitude, 47.3769 + 0.001, 1e-5);
        EXPECT_EQ(got_.positions[0].longitude, 8.5417);
        EXPECT_EQ(got_.positions[0].time.week, WeekToday(400));
    }

    Got got_;
    int engine_ = 0;
    VlCommMgr* mgr_ = nullptr;
    // Owned by the manager, so it must not be used once mgr_ is destroyed.
    VlCommObject* supl_ = nullptr;
};

TEST_F(SuplBridge, SessionDeliversByCall)
{
    const SuplStandinScenario scenario = Scenario(SUPL_STANDIN_BY_CALL);
    supl_standin_scenario_set(&scenario);
    EXPECT_EQ(Request({VL_MSG_TIME}), VL_OK);
    EXPECT_EQ(supl_standin_sessions(), 1u);
    // 304 is 0x130, that is 0x100 + 0x20 + 0x10: a request for time alone still asks for
    // ephemeris, time and position together.
    EXPECT_EQ(supl_standin_last_flags(), 304);
    ASSERT_EQ(supl_standin_wait_session(10000), 0);
    ExpectDelivered();
    std::lock_guard<std::mutex> guard(got_.lock);
    EXPECT_NE(std::find(got_.statuses.begin(), got_.statuses.end(), "SUPL START"), got_.statuses.end());
    EXPECT_EQ(got_.statuses.back(), "SUPL DeliverAssistData End");
    EXPECT_TRUE(DeviceRoot().Exists(VL_SUPL_EPHEMERIS_PATH));
}

TEST_F(SuplBridge, SessionDeliversByFifo)
{
    const SuplStandinScenario scenario = Scenario(SUPL_STANDIN_BY_FIFO);
    supl_standin_scenario_set(&scenario);
    EXPECT_EQ(Request({VL_MSG_POSITION}), VL_OK);
    // Waits for the bridge's own status, not for the client's session to end: records already
    // written to the FIFO may still be waiting for the reader thread.
    ASSERT_TRUE(WaitFor("SUPL DeliverAssistData End"));
    ExpectDelivered();
    std::lock_guard<std::mutex> guard(got_.lock);
    EXPECT_EQ(got_.flags, (std::vector<uint32_t>{1}));  // after the navigation model
}

TEST_F(SuplBridge, LateSessionStillDelivers)
{
    SuplStandinScenario scenario = Scenario(SUPL_STANDIN_BY_CALL);
    // Shorter than the 2000 ms life of the pending set, so the second request below falls inside
    // it.
    scenario.delayMs = 1500;
    supl_standin_scenario_set(&scenario);
    EXPECT_EQ(Request({VL_MSG_TIME}), VL_OK);
    {
        // The inner scope frees the lock before the next Request. Status takes the same
        // non-recursive mutex and would deadlock if it were called on this thread.
        std::lock_guard<std::mutex> guard(got_.lock);
        EXPECT_TRUE(got_.times.empty());
    }
    EXPECT_EQ(Request({VL_MSG_TIME}), VL_OK);  // within 2 s of the start: no second session
    EXPECT_EQ(supl_standin_sessions(), 1u);
    ASSERT_EQ(supl_standin_wait_session(10000), 0);
    ExpectDelivered();
}

TEST_F(SuplBridge, RefusedSessionKeepsThePendingSet)
{
    SuplStandinScenario scenario = Scenario(SUPL_STANDIN_BY_CALL);
    scenario.failStart = 1;
    supl_standin_scenario_set(&scenario);
    EXPECT_EQ(Request({VL_MSG_TIME}), VL_ERR_FAILED);
    EXPECT_EQ(VlSuplPendingMask(), VL_SUPL_PENDING_ALL);
    // Deliveries nobody asked for again are dropped.
    uint8_t record[14] = {};
    VlSuplBridgeReset();
    // The reset has cleared the time bit, so the record is dropped. That is not an error to the
    // client, which still gets VL_OK.
    EXPECT_EQ(VL_deliverAssistData_RefTime(record), VL_OK);
    std::lock_guard<std::mutex> guard(got_.lock);
    EXPECT_TRUE(got_.times.empty());
}

TEST_F(SuplBridge, GatesOfASession)
{
    const SuplStandinScenario scenario = Scenario(SUPL_STANDIN_BY_CALL);
    supl_standin_scenario_set(&scenario);
    EXPECT_EQ(Request({VL_MSG_EPHEMERIS}), VL_OK);  // ephemeris alone never starts one
    EXPECT_EQ(supl_standin_sessions(), 0u);
    // The new file takes effect on the next request, without restarting the protocol.
    Xml("FALSE");
    EXPECT_EQ(Request({VL_MSG_TIME}), VL_OK);
    EXPECT_EQ(supl_standin_sessions(), 0u);
    EXPECT_EQ(VlAgpsGetKVRAmode(), 1);
}

TEST_F(SuplBridge, HandlerNotReadyFailsStart)
{
    SuplStandinScenario scenario = Scenario(SUPL_STANDIN_BY_CALL);
    scenario.handlerNotReady = 1;
    supl_standin_scenario_set(&scenario);
    EXPECT_EQ(VlCommProtocolQbSUPLObject.Start(supl_), VL_ERR_TIMEOUT);
    // A start that times out still leaves the object marked as started, and its parameters remain
    // readable.
    EXPECT_NE(supl_->flags.load() & VL_COMM_FLAG_STARTED, 0u);
    VlVariant port{};
    ASSERT_EQ(VlCommGetParam(mgr_, "SUPL", "SERVER-PORT", &port), VL_OK);
}

#ifdef SIM_REPO_DIR
TEST_F(SuplBridge, SessionFromTheSimulatedSky)
{
    ASSERT_NE(SuplStandinScenarioFromSky, nullptr);
    SuplStandinScenario sky{};
    const std::string path = std::string(SIM_REPO_DIR) + "/sim/scenarios/default.txt";
    ASSERT_TRUE(SuplStandinScenarioFromSky(path.c_str(), SUPL_STANDIN_BY_FIFO, 250, &sky));
    supl_standin_scenario_set(&sky);
    EXPECT_EQ(Request({VL_MSG_TIME}), VL_OK);
    ASSERT_TRUE(WaitFor("SUPL DeliverAssistData End"));
    EXPECT_EQ(VlSuplPendingMask(), 0);
    std::lock_guard<std::mutex> guard(got_.lock);
    ASSERT_EQ(got_.times.size(), 1u);
    ASSERT_EQ(got_.ephemerides.size(), 1u);
    ASSERT_EQ(got_.positions.size(), 1u);
    const VlAgpsEphemerisCollection& c = got_.ephemerides[0];
    EXPECT_GE(c.count, 20);  // the nominal constellation
    int records = 0;
    for (const EphemerisData& r : c.records) {
        // A slot with prn 0 is empty. The slots in use are counted here so that the collection's
        // own count can be checked against them.
        if (r.prn == 0) continue;
        ++records;
        const uint16_t week = r.week;
        const uint32_t sqrtA = r.sqrtA;
        // Full weeks within a week of the session's time; GPS orbits have
        // sqrt(A) near 5153.7 m^1/2 (semi-major axis about 26 560 km).
        EXPECT_LE(std::abs(static_cast<int>(week) - got_.times[0].time.week), 1);
        // sqrtA is a raw integer in steps of 2^-19. 5153.7 corresponds to about 2.702e9, which
        // exceeds a signed 32-bit integer, hence the uint32_t copy.
        EXPECT_NEAR(sqrtA * std::ldexp(1.0, -19), 5153.7, 5.0);
    }
    EXPECT_EQ(records, c.count);
    // Munich, 250 m north of it (about 0.00225 degree).
    EXPECT_NEAR(got_.positions[0].latitude, 48.1372 + 0.00225, 1e-4);
    EXPECT_NEAR(got_.positions[0].longitude, 11.5756, 1e-6);
}
#endif

TEST_F(SuplBridge, DestroyEndsTheReaderBeforeTheObjectGoes)
{
    const SuplStandinScenario scenario = Scenario(SUPL_STANDIN_BY_FIFO);
    supl_standin_scenario_set(&scenario);
    ASSERT_EQ(VlCommProtocolQbSUPLObject.Start(supl_), VL_OK);
    // Works because the protocol's base is the first member of VlCommQbSuplProtocol.
    auto* bridge = reinterpret_cast<VlCommQbSuplProtocol*>(supl_);
    ASSERT_NE(bridge->thread, nullptr);  // "libsupl" blocked on the FIFO
    // Has to return although no session ever wrote to the FIFO; a reader that could not be woken
    // would hang the test here. Afterwards bridge and supl_ point to freed objects.
    ASSERT_EQ(VlCommDestroy(&mgr_), VL_OK);
    // Later deliveries find no protocol and are dropped.
    const uint8_t record[14] = {};
    EXPECT_EQ(VL_deliverAssistData_RefTime(record), VL_OK);
    std::lock_guard<std::mutex> guard(got_.lock);
    EXPECT_TRUE(got_.times.empty());
}

#endif  // SKYTRACE_HAVE_SUPL_STANDIN

}  // namespace
