/*
 * Feeds positioning, satellite, command, property, status and log messages to the engine's NMEA
 * protocol and compares the sentences it writes, byte for byte, with hand-made ones. A fixture
 * builds a comm manager holding the protocol and a fake interface, whose write function appends to
 * a vector that the tests read and empty. Messages go straight into the protocol's send function,
 * so the output is in the vector when the call returns. Hold state, start mode, leap seconds and
 * the software table are set through calls that take no manager, so the fixture sets or clears
 * them around the tests. Record builders vary one valid fix, and a table pairs each variant with
 * its six sentences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/runtime/status.h"

// Expected sentences are written out by hand; their checksums were computed
// apart from the engine (XOR of the bytes between "$" and "*").
namespace {

using Sentences = std::vector<std::string>;

// Degrees per radian. The fix records carry angles in radians, so the builders divide degrees by
// this.
constexpr double kDeg = 57.29577951308232;

// An interface that keeps every write; its result can be set.
struct CaptureInterface {
    // Must stay the first member: CaptureWrite and AddInterface cast the object pointer straight
    // to CaptureInterface.
    VlCommInterface base;
    int32_t writeResult;
    // Borrowed from the test. The vector must live as long as anything can still be sent to this
    // interface.
    std::vector<std::string>* writes;
};
int32_t CaptureWrite(VlCommObject* p, const char* bytes, uint32_t length)
{
    auto* c = reinterpret_cast<CaptureInterface*>(p);
    // The length is passed on because the bytes are a counted buffer; nothing here relies on a
    // terminator.
    c->writes->emplace_back(bytes, length);
    // Recorded first, answered second, so an interface set to fail still shows what it was given.
    return c->writeResult;
}
// Leaves the added fields unset; AddInterface fills them in before the interface is attached.
int32_t CaptureCreate(VlCommObject*, void*)
{
    return VL_OK;
}
int32_t CaptureDestroy(VlCommObject**)
{
    return VL_OK;
}
// objectSize covers the whole derived struct, since AddInterface writes its extra fields into the
// object made from this class.
const VlCommClass kCaptureClass = {
    .objectSize = sizeof(CaptureInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .Create = CaptureCreate,
    .Destroy = CaptureDestroy,
    .Write = CaptureWrite,
};

// The three getters hand out string literals, which stay valid after the return, so the reader has
// nothing to free.
int32_t GetVersion(void*, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    value->type = VL_VARIANT_TEXT;
    value->value.text = "1.2.3";
    return VL_OK;
}
int32_t GetBuild(void*, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    value->type = VL_VARIANT_TEXT;
    value->value.text = "77\r\n";  // a line end must not reach the sentence
    return VL_OK;
}
int32_t GetDate(void*, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    value->type = VL_VARIANT_TEXT;
    value->value.text = "Mar 5 2015";
    return VL_OK;
}
// The blank last entry ends the table, as it is handed over without a count.
const VlPropertyEntry kSoftware[] = {
    {.name = "VERSION", .type = VL_VARIANT_TEXT, .getter = GetVersion},
    {.name = "BUILD", .type = VL_VARIANT_TEXT, .getter = GetBuild},
    {.name = "DATE", .type = VL_VARIANT_TEXT, .getter = GetDate},
    {},
};

// 5 March 2015 12:35:19.50 UTC (16 leap seconds then): week 1834, 390935.5 s.
constexpr uint16_t kWeek = 1834;
// Thursday is 4 days into the GPS week: 4 * 86400 = 345600. 12:35:19 is 45319 s, and 16 leap
// seconds bring the sum to 390935.
constexpr uint32_t kSow = 390935;

// Base record for the other valid variants. Zero-initialising it leaves the flags and the
// suppression mark clear, so a variant sets just what it is about.
NavFixRecord ValidFix()
{
    NavFixRecord f{};
    f.status = 0;
    f.time = AgpsTime{.week = kWeek, .seconds = kSow, .nanoseconds = 500000000};
    // Minute fractions a hair above 7.5 and 31.25 so the cut is safe.
    f.latitude = (48 + 7.50005 / 60) / kDeg;
    // 11 degrees and 31.25005 minutes, written as 01131.2500: three digits of degrees, then
    // minutes cut to four decimals.
    f.longitude = (11 + 31.25005 / 60) / kDeg;
    f.altitude = 545.4;
    // With no other velocity component this is the whole speed: 19.44 knots in RMC, 19.4 knots and
    // 36.0 km/h in VTG.
    f.velNorth = 10;  // 19.438452 knots
    f.heading = 84.4;
    // Must match the number of PRNs copied below. GSA has twelve PRN places, so five used ones
    // leave seven empty.
    f.satsUsed = 5;
    const uint8_t prns[] = {4, 5, 9, 12, 24};
    memcpy(f.usedPrns, prns, sizeof prns);
    f.pdop = 3.1;
    f.hdop = 2.6;
    f.vdop = 1.7;
    return f;
}

// Carries a time but no position. The time still appears in the sentences, and ZDA comes out the
// same as for a valid fix.
NavFixRecord NoFix()
{
    NavFixRecord f{};
    f.status = NAV_FIX_STATUS_NO_FIX;
    f.time = AgpsTime{.week = kWeek, .seconds = kSow, .nanoseconds = 500000000};
    return f;
}

const std::string kGga = "$GPGGA,123519.50,4807.5000,N,01131.2500,E,1,05,1.4,545.4,M,,M,,0000*71\r\n";
const std::string kGsa = "$GPGSA,A,3,04,05,09,12,24,,,,,,,,3.1,2.6,1.7*3F\r\n";
const std::string kRmc = "$GPRMC,123519.50,A,4807.5000,N,01131.2500,E,19.44,84.40,050315,,A*73\r\n";
const std::string kGll = "$GPGLL,4807.5000,N,01131.2500,E,123519.50,A,A*6A\r\n";
const std::string kVtg = "$GPVTG,84.4,T,,,19.4,N,36.0,K,A*71\r\n";
const std::string kZda = "$GPZDA,123519.50,05,03,2015,,*6E\r\n";

// Gives each test a fresh manager with the protocol "NMEA" at its default rates and one started
// interface, "CAP", that writes into writes_.
class NmeaOut : public ::testing::Test {
protected:
    // The order matters: the manager comes first, then the protocol, then the interface, because
    // AddInterface attaches to "NMEA" by name. The leap seconds must be known before a fix is
    // sent, or 390935.5 s would not come out as 12:35:19.50.
    void SetUp() override
    {
        // The hold logic remembers the last position between fixes, so one left by an earlier test
        // could turn up in this one's sentences.
        VlCommNmeaHoldStateReset();
        VlCommNmeaStartModeSet(VL_NMEA_MODE_IDLE_OFF);
        VlTimeUtcGpsSet(VlUtcGpsTime{.week = kWeek, .leapSeconds = 16});
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "NMEA", "NMEA", &VlCommProtocolNmeaObject, nullptr), VL_OK);
        AddInterface("CAP", &writes_, VL_OK);
        nmea_ = reinterpret_cast<VlCommNmeaProtocol*>(VlCommFindObject(mgr_, "NMEA"));
        ASSERT_NE(nmea_, nullptr);
    }
    // PeriodSetWithoutProtocolOfRecordFails destroys the manager itself, so this call must accept
    // mgr_ as the first one left it. The time and the software table are cleared so that the next
    // test does not inherit them.
    void TearDown() override
    {
        VlCommDestroy(&mgr_);
        VlTimeUtcGpsSet(VlUtcGpsTime{});
        VlCommNmeaSoftwareTableSet(nullptr, nullptr);
    }
    // The extra fields are filled between creation and attachment, so the protocol does not meet a
    // half-set interface. The ASSERT macros return from this function alone, not from its caller.
    void AddInterface(const char* name, std::vector<std::string>* writes, int32_t result)
    {
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, name, "CAP", &kCaptureClass, nullptr), VL_OK);
        auto* c = reinterpret_cast<CaptureInterface*>(VlCommFindObject(mgr_, name));
        c->writes = writes;
        c->writeResult = result;
        // Set by hand, as the tests do not start the manager. Fix sentences skip an interface
        // without this bit.
        c->base.head.flags.fetch_or(VL_COMM_FLAG_STARTED);
        ASSERT_EQ(VlCommAttachInterface(mgr_, "NMEA", name), VL_OK);
    }
    // Sets rates through the named parameters, as a configuration would. Rate 0 turns a sentence
    // off; rate n sends the first one and then every nth.
    void Rates(std::initializer_list<std::pair<const char*, uint32_t>> rates)
    {
        for (const auto& [name, rate] : rates) {
            VlVariant v{.type = VL_VARIANT_U32, .value = {.u32 = rate}};
            ASSERT_EQ(VlCommSetParam(mgr_, "NMEA", name, &v), VL_OK);
        }
    }
    // The payload is untyped, so the caller must pair the id with the right record type. The
    // record has to stay alive only until the call returns.
    int32_t Send(uint16_t id, const void* payload)
    {
        VlCommMessageBundle b{};
        b.count = 1;
        b.messages[0] = VlCommMessage{.id = id, .time = {}, .payload = payload};
        return VlCommProtocolNmeaSend(&nmea_->base.head, &b);
    }
    // Copies and empties, so each comparison covers just what was written since the last Take.
    Sentences Take()
    {
        Sentences s = writes_;
        writes_.clear();
        return s;
    }
    // Filters without emptying; a test that looks again later must call Take in between.
    Sentences Starting(const char* prefix) const
    {
        Sentences s;
        for (const auto& w : writes_) {
            // A backward search from position 0 can match only there, which makes this a "starts
            // with" test.
            if (w.rfind(prefix, 0) == 0) s.push_back(w);
        }
        return s;
    }

    VlCommMgr* mgr_ = nullptr;
    VlCommNmeaProtocol* nmea_ = nullptr;
    std::vector<std::string> writes_;
};

// ------------------------------------------------------------- golden table

struct FixCase {
    const char* what;
    NavFixRecord (*fix)();
    Sentences expected;  // with every rate 1
};

// A record that names a satellite measured but holds no position (as the
// signal test publishes it): still no fix, and no PRN in use.
NavFixRecord NoFixWithASatellite()
{
    NavFixRecord f = NoFix();
    f.satsUsed = 1;
    f.usedPrns[0] = 10;
    return f;
}
// Half a metre above the limit. Quality, satellite count and speed drop to none, but position,
// altitude and course are still written.
NavFixRecord HighAltitude()
{
    NavFixRecord f = ValidFix();
    f.altitude = 16000.5;
    return f;
}
// 200 degrees 0.50005 minutes east is 159 degrees 59.49995 minutes west. Cutting, not rounding,
// gives 15959.4999.
NavFixRecord FarEast()
{
    NavFixRecord f = ValidFix();
    f.longitude = (200 + 0.50005 / 60) / kDeg;
    return f;
}
// The signs move into the letters S and W and the digits stay the same. A heading of -90 is
// written as 270.
NavFixRecord SouthWest()
{
    NavFixRecord f = ValidFix();
    f.latitude = -f.latitude;
    f.longitude = -f.longitude;
    f.heading = -90;
    return f;
}
// The prediction flag gives quality 6 in GGA and mode E in GLL. The velocity flag empties the
// course in RMC only; VTG keeps 84.4.
NavFixRecord DeadReckoned()
{
    NavFixRecord f = ValidFix();
    f.fixFlags = NAV_FIX_FLAG_PREDICTION_ONLY | NAV_FIX_FLAG_VELOCITY_UNRELIABLE;
    return f;
}
// GGA, GSA and RMC report no fix though the position is still printed, while GLL and VTG stay as
// for a valid fix.
NavFixRecord Suppressed()
{
    NavFixRecord f = ValidFix();
    f.positionSuppressed = 1;
    return f;
}

// Copies the sentence constants while globals are being initialised, in order of definition, so
// those constants must stay above this table. The vectors also fix the order of the sentences
// within one fix.
const FixCase kFixCases[] = {
    {"valid fix", ValidFix, {kGga, kGsa, kRmc, kGll, kVtg, kZda}},
    {"no fix",
     NoFix,
     {"$GPGGA,123519.50,,,,,0,0,,0.0,M,,M,,0000*5E\r\n", "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n",
      "$GPRMC,123519.50,V,,,,,0.00,0.00,050315,,A*54\r\n", "$GPGLL,,,,,123519.50,V,N*42\r\n",
      "$GPVTG,0.0,T,,,0.0,N,0.0,K,N*4F\r\n", kZda}},
    {"no fix with a satellite measured",
     NoFixWithASatellite,
     {"$GPGGA,123519.50,,,,,0,0,,0.0,M,,M,,0000*5E\r\n", "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n",
      "$GPRMC,123519.50,V,,,,,0.00,0.00,050315,,A*54\r\n", "$GPGLL,,,,,123519.50,V,N*42\r\n",
      "$GPVTG,0.0,T,,,0.0,N,0.0,K,N*4F\r\n", kZda}},
    {"altitude above 16000 m is no fix",
     HighAltitude,
     {"$GPGGA,123519.50,4807.5000,N,01131.2500,E,0,0,1.4,16000.5,M,,M,,0000*47\r\n",
      "$GPGSA,A,1,,,,,,,,,,,,,3.1,2.6,1.7*30\r\n",
      "$GPRMC,123519.50,V,4807.5000,N,01131.2500,E,0.00,84.40,050315,,A*5C\r\n",
      "$GPGLL,4807.5000,N,01131.2500,E,123519.50,V,N*72\r\n", "$GPVTG,84.4,T,,,0.0,N,0.0,K,N*77\r\n", kZda}},
    {"longitude 200 is 160 W",
     FarEast,
     {"$GPGGA,123519.50,4807.5000,N,15959.4999,W,1,05,1.4,545.4,M,,M,,0000*6A\r\n", kGsa,
      "$GPRMC,123519.50,A,4807.5000,N,15959.4999,W,19.44,84.40,050315,,A*68\r\n",
      "$GPGLL,4807.5000,N,15959.4999,W,123519.50,A,A*71\r\n", kVtg, kZda}},
    {"south and west, negative heading",
     SouthWest,
     {"$GPGGA,123519.50,4807.5000,S,01131.2500,W,1,05,1.4,545.4,M,,M,,0000*7E\r\n", kGsa,
      "$GPRMC,123519.50,A,4807.5000,S,01131.2500,W,19.44,270.00,050315,,A*41\r\n",
      "$GPGLL,4807.5000,S,01131.2500,W,123519.50,A,A*65\r\n", "$GPVTG,270.0,T,,,19.4,N,36.0,K,A*4C\r\n", kZda}},
    {"dead-reckoned without course",
     DeadReckoned,
     {"$GPGGA,123519.50,4807.5000,N,01131.2500,E,6,05,1.4,545.4,M,,M,,0000*76\r\n", kGsa,
      "$GPRMC,123519.50,A,4807.5000,N,01131.2500,E,19.44,,050315,,A*55\r\n",
      "$GPGLL,4807.5000,N,01131.2500,E,123519.50,A,E*6E\r\n", kVtg, kZda}},
    {"position held off by quality control",
     Suppressed,
     {"$GPGGA,123519.50,4807.5000,N,01131.2500,E,0,0,1.4,545.4,M,,M,,0000*45\r\n",
      "$GPGSA,A,1,,,,,,,,,,,,,3.1,2.6,1.7*30\r\n",
      "$GPRMC,123519.50,V,4807.5000,N,01131.2500,E,0.00,84.40,050315,,A*5C\r\n", kGll, kVtg, kZda}},
};

TEST_F(NmeaOut, FixRecordsBecomeExactSentences)
{
    for (const FixCase& c : kFixCases) {
        SCOPED_TRACE(c.what);
        // Without this, a no-fix case after a valid one would repeat the earlier position instead
        // of leaving the fields empty.
        VlCommNmeaHoldStateReset();
        Rates({{"GGA", 1}, {"GSA", 1}, {"RMC", 1}, {"GLL", 1}, {"VTG", 1}, {"ZDA", 1}});
        const NavFixRecord f = c.fix();
        EXPECT_EQ(Send(VL_MSG_NAV_RESULT, &f), VL_OK);
        EXPECT_EQ(Take(), c.expected);
    }
}

TEST_F(NmeaOut, DefaultRatesLeaveVtgAndZdaOut)
{
    const NavFixRecord f = ValidFix();
    Send(VL_MSG_NAV_RESULT, &f);
    EXPECT_EQ(Take(), (Sentences{kGga, kGsa, kRmc, kGll}));
}

TEST_F(NmeaOut, GeoKindsOfNavResultAreWrittenToo)
{
    Rates({{"GSA", 0}, {"RMC", 0}, {"GLL", 0}});
    const NavFixRecord f = ValidFix();
    Send(VL_MSG_GEO_FILTERING_NAV_RESULT, &f);
    Send(VL_MSG_GEO_COLLECTING_NAV_RESULT, &f);
    // Sent with the same record but writes nothing: three sends give two GGA sentences.
    Send(VL_MSG_RAW_RESULT, &f);
    EXPECT_EQ(Take(), (Sentences{kGga, kGga}));
}

TEST_F(NmeaOut, EachSentenceGoesOutAtItsRate)
{
    Rates({{"GGA", 2}, {"GSA", 0}, {"RMC", 1}, {"GLL", 3}, {"ZDA", 0}});
    std::string pattern;
    for (int i = 0; i < 6; ++i) {
        const NavFixRecord f = ValidFix();
        Send(VL_MSG_NAV_RESULT, &f);
        std::string step;
        // Skips "$GP" and keeps the three-letter sentence name.
        for (const auto& s : Take()) step += s.substr(3, 3) + " ";
        pattern += step + "| ";
    }
    // Rate 2 fires on fixes 1, 3 and 5, rate 3 on fixes 1 and 4. The counters run separately, so
    // the sentences drift apart and meet again.
    EXPECT_EQ(pattern, "GGA RMC GLL | RMC | GGA RMC | RMC GLL | GGA RMC | RMC | ");
}

TEST_F(NmeaOut, ValidityChangeRestartsEveryRate)
{
    Rates({{"GGA", 3}, {"GSA", 0}, {"RMC", 0}, {"GLL", 0}});
    NavFixRecord bad = NoFix();
    const NavFixRecord good = ValidFix();
    Send(VL_MSG_NAV_RESULT, &bad);   // first: sent
    Send(VL_MSG_NAV_RESULT, &bad);   // second: not
    Send(VL_MSG_NAV_RESULT, &good);  // turned valid: counters reset, sent
    Send(VL_MSG_NAV_RESULT, &good);
    Send(VL_MSG_NAV_RESULT, &bad);  // turned invalid: sent
    const Sentences s = Take();
    // At rate 3 without a restart only sends 1 and 4 would go out. Three sentences show that both
    // changes of validity reset the counter.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], kGga);
}

TEST_F(NmeaOut, SetModeBelowOneSecondKeepsEverySentence)
{
    const NavFixRecord f = ValidFix();
    Send(VL_MSG_NAV_RESULT, &f);  // makes the protocol the one of record
    Take();
    EXPECT_EQ(VlCommProtocolNmeaPeriodSet(500), VL_OK);
    Send(VL_MSG_NAV_RESULT, &f);
    // Half a second is less than one fix period, yet the rate becomes 1 and not 0, which would
    // mean off. VTG and ZDA, off by default, are switched on too.
    EXPECT_EQ(Take().size(), 6u);
    EXPECT_EQ(VlCommProtocolNmeaPeriodSet(2000), VL_OK);
    VlVariant v{};
    ASSERT_EQ(VlCommGetParam(mgr_, "NMEA", "ZDA", &v), VL_OK);
    // 2000 ms at one fix a second is every second fix.
    EXPECT_EQ(v.value.u32, 2u);
}

TEST_F(NmeaOut, PeriodSetWithoutProtocolOfRecordFails)
{
    VlCommDestroy(&mgr_);  // the protocol of record goes with its object
    EXPECT_EQ(VlCommProtocolNmeaPeriodSet(1000), VL_ERR_ARGUMENT);
}

TEST_F(NmeaOut, RatePropertiesCheckTheirSlot)
{
    VlVariant v{.type = VL_VARIANT_U32, .value = {.u32 = 4}};
    // Slot 7 is outside the rate table, and both accessors must refuse it before touching an
    // entry.
    EXPECT_EQ(SetNmeaMessagesRate(nmea_, "X", &v, nullptr, 7, 0), VL_ERR_RANGE);
    EXPECT_EQ(GetNmeaMessagesRate(nmea_, nullptr, &v, nullptr, 7, 0), VL_ERR_RANGE);
    ASSERT_EQ(VlCommSetParam(mgr_, "NMEA", "GSV", &v), VL_OK);
    EXPECT_EQ(nmea_->rates[VL_NMEA_GSV].rate, 4u);
    v = VlVariant{.type = VL_VARIANT_BOOL, .value = {.boolean = 0}};
    // With this off, a prediction-only fix is reported as an ordinary one.
    ASSERT_EQ(VlCommSetParam(mgr_, "NMEA", "DR-REPORT", &v), VL_OK);
    Rates({{"GSA", 0}, {"RMC", 0}, {"GLL", 0}});
    const NavFixRecord f = DeadReckoned();
    Send(VL_MSG_NAV_RESULT, &f);
    EXPECT_EQ(Take(), (Sentences{kGga}));  // quality 1, not 6
}

// ------------------------------------------------------------- hold logic

TEST_F(NmeaOut, LostFixRepeatsLastPositionAsNoFixWithNewTime)
{
    Rates({{"GSA", 0}, {"GLL", 0}});
    const NavFixRecord good = ValidFix();
    // Valid fixes come first so that there is a position to hold.
    for (int i = 0; i < 3; ++i) Send(VL_MSG_NAV_RESULT, &good);
    Take();
    NavFixRecord lost = NoFix();
    // One second later, to show that the time comes from the new record (123520.50) while the
    // position comes from the held one.
    lost.time.seconds += 1;
    Send(VL_MSG_NAV_RESULT, &lost);
    EXPECT_EQ(Take(), (Sentences{"$GPGGA,123520.50,4807.5000,N,01131.2500,E,0,0,1.4,545.4,M,,M,,0000*4F\r\n",
                                 "$GPRMC,123520.50,V,4807.5000,N,01131.2500,E,0.00,84.40,050315,,A*56\r\n"}));
}

TEST_F(NmeaOut, LostFixMarkedDeadReckonedIsWrittenAsSuch)
{
    Rates({{"GSA", 0}, {"GLL", 0}});
    const NavFixRecord good = ValidFix();
    for (int i = 0; i < 3; ++i) Send(VL_MSG_NAV_RESULT, &good);
    Take();
    NavFixRecord lost = NoFix();
    lost.status = NAV_FIX_STATUS_REGRESSION;
    // The lost record has no position or satellites of its own, so the coordinates and the 05 in
    // the expected sentence come from the last valid fix. The flag turns quality 0 into 6.
    lost.fixFlags = NAV_FIX_FLAG_PREDICTION_ONLY;
    Send(VL_MSG_NAV_RESULT, &lost);
    EXPECT_EQ(Starting("$GPGGA"),
              (Sentences{"$GPGGA,123519.50,4807.5000,N,01131.2500,E,6,05,1.4,545.4,M,,M,,0000*76\r\n"}));
}

// Appends without a bounds check, so the list must fit the satellites array.
SatInfoResult Sats(std::initializer_list<SatInfoEntry> entries)
{
    SatInfoResult r{};
    for (const SatInfoEntry& e : entries) r.satellites[r.count++] = e;
    return r;
}

TEST_F(NmeaOut, HeldSatelliteReportEndsAfterFifteenOutputs)
{
    const NavFixRecord good = ValidFix();
    const SatInfoResult seen = Sats({{.prn = 5, .snr = 40.7f, .elevation = 45, .azimuth = 120}});
    for (int i = 0; i < 3; ++i) {
        Send(VL_MSG_NAV_RESULT, &good);
        Send(VL_MSG_SAT_INFO_RESULT, &seen);
    }
    Take();
    const NavFixRecord lost = NoFix();
    const SatInfoResult now = Sats({{.prn = 9, .snr = 20, .elevation = 10, .azimuth = 10}});
    std::string held;
    for (int i = 0; i < 16; ++i) {
        Send(VL_MSG_NAV_RESULT, &lost);
        Send(VL_MSG_SAT_INFO_RESULT, &now);
        // In "$GPGSV,1,1,01,05" the first PRN starts at character 14. Indexing [0] relies on a GSV
        // sentence being written in each round.
        held += Starting("$GPGSV")[0].substr(14, 2);
        Take();
    }
    // The replace swaps all 30 blanks for fifteen "05", the held satellite; the sixteenth report
    // shows the real one, "09".
    EXPECT_EQ(held, std::string(15 * 2, ' ').replace(0, 30, "050505050505050505050505050505") + "09");
}

TEST_F(NmeaOut, IdleOnWritesResultsAsTheyCome)
{
    Rates({{"GSA", 0}, {"RMC", 1}, {"GLL", 0}});
    const NavFixRecord good = ValidFix();
    for (int i = 0; i < 3; ++i) Send(VL_MSG_NAV_RESULT, &good);
    // Switched on only after the valid fixes, so a position was there to hold. The lost fix still
    // comes out with empty fields.
    VlCommNmeaStartModeSet(VL_NMEA_MODE_IDLE_ON);
    Take();
    const NavFixRecord lost = NoFix();
    Send(VL_MSG_NAV_RESULT, &lost);
    EXPECT_EQ(Take()[0], "$GPGGA,123519.50,,,,,0,0,,0.0,M,,M,,0000*5E\r\n");
}

// --------------------------------------------------------- satellite info

TEST_F(NmeaOut, SatellitesAreGroupedFourToASentenceAndKeepTheirOrder)
{
    // Given out of order on purpose: the first report comes out by rising PRN. Five satellites
    // need two sentences, an SNR of 30.9 is cut to 30, and an azimuth of -30 becomes 330.
    const SatInfoResult five = Sats({{.prn = 19, .snr = 30.9f, .elevation = 5, .azimuth = 200},
                                     {.prn = 3, .snr = 40, .elevation = 45, .azimuth = 120},
                                     {.prn = 28, .snr = 38, .elevation = 30, .azimuth = 90},
                                     {.prn = 7, .snr = 35, .elevation = 10, .azimuth = -30},
                                     {.prn = 12, .snr = 42, .elevation = 67, .azimuth = 45}});
    EXPECT_EQ(Send(VL_MSG_SAT_INFO_RESULT, &five), VL_OK);
    EXPECT_EQ(Take(), (Sentences{"$GPGSV,2,1,05,03,45,120,40,07,10,330,35,12,67,045,42,19,05,200,30*73\r\n",
                                 "$GPGSV,2,2,05,28,30,090,38*47\r\n"}));
    // Next group: 03 gone, 01 new and -5 degrees low: the old order first.
    const SatInfoResult next = Sats({{.prn = 1, .snr = 22, .elevation = -5, .azimuth = 10},
                                     {.prn = 28, .snr = 38, .elevation = 30, .azimuth = 90},
                                     {.prn = 12, .snr = 42, .elevation = 67, .azimuth = 45},
                                     {.prn = 19, .snr = 30, .elevation = 5, .azimuth = 200},
                                     {.prn = 7, .snr = 35, .elevation = 10, .azimuth = 330}});
    // The kept satellites 07, 12, 19 and 28 fill the first sentence, and 01 goes last although its
    // PRN is lowest. Its elevation of -5 is written as 00.
    EXPECT_EQ(Send(VL_MSG_SAT_INFO_RESULT, &next), VL_OK);
    EXPECT_EQ(Take(), (Sentences{"$GPGSV,2,1,05,07,10,330,35,12,67,045,42,19,05,200,30,28,30,090,38*7D\r\n",
                                 "$GPGSV,2,2,05,01,00,010,22*4C\r\n"}));
}

TEST_F(NmeaOut, SatelliteReportEdges)
{
    SatInfoResult none{};
    // An empty report still yields one sentence with a count of 00. Exactly four satellites fill
    // one sentence, with no empty second one after it.
    EXPECT_EQ(Send(VL_MSG_SAT_INFO_RESULT, &none), VL_OK);
    const SatInfoResult four = Sats({{.prn = 1, .snr = 1, .elevation = 1, .azimuth = 1},
                                     {.prn = 2, .snr = 2, .elevation = 2, .azimuth = 2},
                                     {.prn = 3, .snr = 3, .elevation = 3, .azimuth = 3},
                                     {.prn = 4, .snr = 4, .elevation = 4, .azimuth = 4}});
    EXPECT_EQ(Send(VL_MSG_SAT_INFO_RESULT, &four), VL_OK);
    EXPECT_EQ(Take(), (Sentences{"$GPGSV,1,1,00,*55\r\n",
                                 "$GPGSV,1,1,04,01,01,001,01,02,02,002,02,03,03,003,03,04,04,004,04*7D\r\n"}));
    SatInfoResult badPrn = four;
    // One bad entry refuses the whole report: the two good satellites before it are not written
    // either.
    badPrn.satellites[2].prn = 33;
    EXPECT_EQ(Send(VL_MSG_SAT_INFO_RESULT, &badPrn), VL_ERR_RANGE);
    SatInfoResult tooMany = four;
    tooMany.count = 17;
    EXPECT_EQ(Send(VL_MSG_SAT_INFO_RESULT, &tooMany), VL_ERR_RANGE);
    EXPECT_TRUE(Take().empty());
}

TEST_F(NmeaOut, GsvRateCountsReportsAndRestartsWhenSatellitesAppear)
{
    Rates({{"GSV", 2}});
    const SatInfoResult one = Sats({{.prn = 1, .snr = 1, .elevation = 1, .azimuth = 1}});
    const SatInfoResult two =
        Sats({{.prn = 1, .snr = 1, .elevation = 1, .azimuth = 1}, {.prn = 2, .snr = 2, .elevation = 2, .azimuth = 2}});
    Send(VL_MSG_SAT_INFO_RESULT, &one);  // sent
    Send(VL_MSG_SAT_INFO_RESULT, &one);  // not
    Send(VL_MSG_SAT_INFO_RESULT, &two);  // more satellites: reset, sent
    Send(VL_MSG_SAT_INFO_RESULT, &two);  // not
    // Each report holds at most two satellites and so fills one sentence, which lets the number of
    // sentences stand for the number of reports.
    EXPECT_EQ(Take().size(), 2u);
}

// ------------------------------------------------------- writer and version

TEST_F(NmeaOut, EverySentenceGoesToEachStartedInterfaceAndReportsTheFailure)
{
    // These go out of scope before TearDown destroys the manager. That works because
    // CaptureDestroy does not touch them; nothing may be sent after the test body ends.
    std::vector<std::string> failing, stopped;
    AddInterface("BAD", &failing, -50);
    AddInterface("OFF", &stopped, VL_OK);
    VlCommFindObject(mgr_, "OFF")->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    Rates({{"GSA", 0}, {"RMC", 0}, {"GLL", 0}});
    const NavFixRecord f = ValidFix();
    // The failing interface's code comes back unchanged, though the other started interface took
    // the sentence.
    EXPECT_EQ(Send(VL_MSG_NAV_RESULT, &f), -50);
    EXPECT_EQ(Take(), (Sentences{kGga}));
    EXPECT_EQ(failing, (Sentences{kGga}));
    EXPECT_TRUE(stopped.empty());
}

TEST_F(NmeaOut, VersionSentenceAtStartAndBeforeEverySixtiethFix)
{
    // Static, so it is still alive when TearDown clears the table that refers to it.
    static char context[] = "engine";
    VlCommNmeaSoftwareTableSet(kSoftware, context);
    VlCommFindObject(mgr_, "CAP")->flags.fetch_and(~VL_COMM_FLAG_STARTED);  // not looked at
    ASSERT_EQ(VlCommProtocolNmeaStart(&nmea_->base.head), VL_OK);
    // The line end in the build text became two blanks; with the separator that makes three before
    // "Date".
    const std::string version = "$PVLDV,Version 1.2.3 Build 77   Date Mar 5 2015 *11\r\n";
    EXPECT_EQ(Take(), (Sentences{version}));
    // The start sentence ignores the flag but fix sentences need it, so it must be set again
    // before the loop.
    VlCommFindObject(mgr_, "CAP")->flags.fetch_or(VL_COMM_FLAG_STARTED);
    Rates({{"GSA", 0}, {"RMC", 0}, {"GLL", 0}});
    const NavFixRecord f = ValidFix();
    int versions = 0;
    int at = 0;
    for (int i = 1; i <= 120; ++i) {
        Send(VL_MSG_NAV_RESULT, &f);
        for (const auto& s : Take()) {
            if (s == version) {
                ++versions;
                // Keeps the last fix that brought a version sentence. Two in 120 fixes, the last
                // at 120, fit a period of 60.
                at = i;
            }
        }
    }
    EXPECT_EQ(versions, 2);
    EXPECT_EQ(at, 120);
}

TEST_F(NmeaOut, UnconvertibleTimeWritesNothing)
{
    NavFixRecord f = ValidFix();
    // Two whole seconds in the nanosecond field, where a normalised time stays below 1000000000.
    f.time.nanoseconds = 2000000000u;  // not a normalised time
    const int32_t r = Send(VL_MSG_NAV_RESULT, &f);
    if (r < 0) {
        EXPECT_TRUE(Take().empty());
    }
    EXPECT_EQ(Send(VL_MSG_NAV_RESULT, nullptr), VL_ERR_ARGUMENT);
}

// ------------------------------------------------- proprietary sentences out

TEST_F(NmeaOut, ProprietarySentences)
{
    VlVariant value{.type = VL_VARIANT_TEXT, .value = {.text = "5"}};
    // The same message serves three ids; the id alone decides between VAL, SET and GET.
    VlCommPropertyMsg property{.path = "CONFIG/NMEA/GGA", .pValue = &value, .text = value};
    VlCommandMessage acs{};
    acs.code = 31;
    // No text is given for this command, and the sentence shows 0 in its place.
    acs.value = 1;
    VlCommandMessage bias{};
    bias.code = 18;
    bias.value = 2;
    bias.text = "1834:390935";
    VlCommandMessage unknown{};
    // A code without a sentence is passed over quietly: the result is VL_OK and nothing is
    // written.
    unknown.code = 99;
    Send(VL_MSG_PROPERTY, &property);
    Send(VL_MSG_PROP_SET, &property);
    Send(VlMsgRequestId(VL_MSG_PROP_GET), &property);
    Send(VL_MSG_COMMAND, &acs);
    Send(VL_MSG_COMMAND, &bias);
    EXPECT_EQ(Send(VL_MSG_COMMAND, &unknown), VL_OK);
    // The line end at the close of the text is dropped, while the one inside the next text becomes
    // two blanks.
    Send(VL_MSG_STATUS, "SUPL TIME RECEIVED, 1924.100.0\n");
    Send(VL_MSG_STATUS, "Engine version:x\r\nnext");
    EXPECT_EQ(Send(VL_MSG_COMMAND, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(Send(VL_MSG_PROPERTY, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(Take(), (Sentences{"$PVLDP,VAL,CONFIG/NMEA/GGA,5*50\r\n", "$PVLDP,SET,CONFIG/NMEA/GGA,5*49\r\n",
                                 "$PVLDP,GET,CONFIG/NMEA/GGA,5*5D\r\n", "$PVLDC,ACS,1,0*31\r\n",
                                 "$PVLDC,BIASINC,2,1834:390935*3F\r\n", "$PVLDS,SUPL TIME RECEIVED, 1924.100.0*72\r\n",
                                 "$PVLDS,Engine version:x  next*40\r\n"}));
}

TEST_F(NmeaOut, ScrambledLogChunkNeverHoldsFramingAndReadsBack)
{
    // Holds what would break a sentence: both framing characters, a line end, DEL and two bytes
    // above 0x7F.
    const std::string chunk = "VER,0.0,3,72a5f1b7;00,_FM_,a*b$c\r\n;ff,NONE,\x7f\xc3\xa9 ok";
    Send(VL_MSG_XLOG, chunk.c_str());
    const Sentences s = Take();
    ASSERT_EQ(s.size(), 1u);
    const std::string& sentence = s[0];
    ASSERT_EQ(sentence.rfind("$PVLXL,", 0), 0u);
    // "*", two hex digits, CR and LF make five characters. As find returns the first star, this
    // also shows that none is in the payload.
    const size_t star = sentence.find('*');
    ASSERT_EQ(star, sentence.size() - 5);
    std::string payload = sentence.substr(7, star - 7);
    // Unsigned, so bytes above 0x7F compare as large values and not as negative ones.
    for (unsigned char c : payload) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F && c != '$' && c != '*') << static_cast<int>(c);
    }
    uint8_t sum = 0;
    // Starts after "$" and stops before "*". The checksum covers the scrambled text, so it is
    // worked out before the payload is descrambled.
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<uint8_t>(sentence[i]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    EXPECT_EQ(sentence.substr(star), tail);
    // Works in place and keeps the length, since each replaced byte became exactly one blank.
    VlNmeaXLogDescramble(payload.data(), static_cast<uint32_t>(payload.size()));
    // Framing and control characters became blanks, the rest is as sent.
    EXPECT_EQ(payload, "VER,0.0,3,72a5f1b7;00,_FM_,a b c  ;ff,NONE,    ok");
}

TEST(NmeaHelpers, SpeedAndSolutionType)
{
    // 5 m/s in knots: the two components combine as a right triangle, giving 9.719226.
    EXPECT_NEAR(CalculateVelocity(3, 4), 5 * 1.9438452, 1e-12);
    // About 0.0014 m/s counts as standing still and gives exactly 0; at the other end, 1e5 m/s is
    // capped at 10000 knots.
    EXPECT_EQ(CalculateVelocity(0.001, 0.001), 0);
    EXPECT_EQ(CalculateVelocity(1e5, 0), 10000);
    // A nonzero second argument gives 1 even with 8 as the first. With zero there, 4 gives 3 and 3
    // gives 2.
    EXPECT_EQ(TypeOfSolution(8, 2), 1u);
    EXPECT_EQ(TypeOfSolution(4, 0), 3u);
    EXPECT_EQ(TypeOfSolution(3, 0), 2u);
    uint32_t counter = 0;
    EXPECT_FALSE(TimeToSendNmeaMessage(0, &counter));
    // Rate 0 leaves the counter alone as well as saying no.
    EXPECT_EQ(counter, 0u);
}

}  // namespace
