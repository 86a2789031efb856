/*
 * Feeds byte streams to the NMEA protocol object and checks two things: the return code of the
 * feeding calls and the messages that reach the handlers. Record is the handler for the registered
 * message ids; it turns a message into one line of text in gDelivered, so a table row can state
 * its expectation as strings. The fixture builds a manager with one protocol object for a test and
 * empties gDelivered first. Feed passes bytes without a source, and commands are then accepted;
 * the tests about control channels and interleaved senders call the variant that takes a
 * VlCommSource, because there the source decides the outcome.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/comm/testdata/recording_classes.h"
#include "engine/runtime/status.h"

namespace {

using Strings = std::vector<std::string>;

// Global because the handler is a plain function. It grows over the calls of a test, so a test
// with several steps must clear it or count on from the earlier lines.
std::vector<std::string> gDelivered;

// Prints the record's raw integers without scaling. The field 4807.038 comes out as 48d7m2280, the
// fraction being 0.038 * 60000.
std::string Angle(const VlNmeaAngle& a)
{
    return std::to_string(a.degrees) + "d" + std::to_string(a.minutes) + "m" + std::to_string(a.fraction);
}

// The line begins with "id/class", then the payload as its type demands. The return value matters
// too: an error returned here comes back as the result of the feeding call.
int32_t Record(void*, uint32_t id, uint32_t messageClass, const void* payload)
{
    std::string s = std::to_string(id) + "/" + std::to_string(messageClass) + " ";
    // A GET arrives under its request id, 32787 in the expected lines. The mask makes it equal to
    // VL_MSG_PROP_GET, so it shares the property case below.
    switch (id & VL_MSG_TYPE_MASK) {
        case VL_MSG_NMEA: {
            // The records begin with the sentence name as text. The same pointer is therefore
            // compared as a string first and cast to the matching record type only afterwards.
            const auto* n = static_cast<const char*>(payload);
            s += n;
            if (std::string(n) == "GPGGA") {
                const auto* g = static_cast<const VlNmeaGgaRecord*>(payload);
                // Decimals are avoided in the line: hdop is printed in whole tenths, 0.9 as h9,
                // and altitudeDm holds decimetres, 545.4 m as a5454.
                s += " " + std::to_string(g->utcTime) + " " + Angle(g->latitude) + g->northSouth + " " +
                     Angle(g->longitude) + g->eastWest + " q" + std::to_string(g->quality) + " n" +
                     std::to_string(g->satellites) + " h" + std::to_string(static_cast<int>(g->hdop * 10)) + " a" +
                     std::to_string(g->altitudeDm) + " | " + g->sentence;
            } else if (std::string(n) == "GPGSV") {
                const auto* g = static_cast<const VlNmeaGsvRecord*>(payload);
                s += " " + std::to_string(g->inView) + " f" + std::to_string(g->first) + " l" + std::to_string(g->last);
                for (const SatInfoEntry& e : g->satellites) {
                    // An entry with PRN 0 is an empty slot. The GSV sentence with the single
                    // satellite 28 thus prints just 28:38 after f0 l1.
                    if (e.prn != 0) s += " " + std::to_string(e.prn) + ":" + std::to_string(static_cast<int>(e.snr));
                }
            } else if (std::string(n) == "GPGSA") {
                const auto* g = static_cast<const VlNmeaGsaRecord*>(payload);
                s += " a" + std::to_string(g->automatic) + " t" + std::to_string(g->fixType) + " n" +
                     std::to_string(g->prnCount);
            } else if (std::string(n) == "GPZDA") {
                const auto* z = static_cast<const VlNmeaZdaRecord*>(payload);
                // utcTime holds whole seconds: 123519.50 in the sentence is expected as 123519.
                s += " " + std::to_string(z->utcTime) + " " + std::to_string(z->day) + "." + std::to_string(z->month) +
                     "." + std::to_string(z->year);
            }
            break;
        }
        case VL_MSG_STATUS: {
            const auto* t = static_cast<const VlCommTextMsg*>(payload);
            s += std::string(t->text) + " | " + t->sentence;
            break;
        }
        case VL_MSG_COMMAND: {
            const auto* c = static_cast<const VlCommandMessage*>(payload);
            // Arguments absent from the sentence show as 0: CLE,3,-4 gives "19 3 -4 0".
            s += std::to_string(c->code) + " " + std::to_string(c->value) + " " + std::to_string(c->argument) + " " +
                 std::to_string(c->argument2);
            // Only a command that carries text has a non-null pointer here, and appending a null
            // one to a string would be undefined. BIASINC with 2W5SEC adds the text and the time
            // parsed from it, 2:5.
            if (c->text != nullptr) {
                s += std::string(" ") + c->text + " " + std::to_string(c->time.week) + ":" +
                     std::to_string(c->time.seconds);
            }
            break;
        }
        case VL_MSG_PROPERTY:
        case VL_MSG_PROP_SET:
        case VL_MSG_PROP_GET: {
            const auto* m = static_cast<const VlCommPropertyMsg*>(payload);
            // The value is read as text without a look at its type. A GET has to carry an empty
            // string, not null, which is why its line ends in "CONFIG/X=".
            s += std::string(m->path) + "=" + m->pValue->value.text;
            if (std::string(m->path) == "NO/SUCH") {
                // Recorded before the early return, so that a refused request still shows that it
                // was delivered, and how often.
                gDelivered.push_back(s);
                return VL_ERR_NOT_FOUND;  // as the engine answers a path it does not have
            }
            break;
        }
        case VL_MSG_XLOG:
            s += static_cast<const VlNmeaXLogRecord*>(payload)->sentence;
            break;
        default:
            break;
    }
    gDelivered.push_back(s);
    return VL_OK;
}

// One row of the table. A call may hold several sentences but yields one result, so a row can
// expect an error and still list a delivery from a later sentence of the same call.
struct StreamCase {
    const char* what;
    Strings calls;  // bytes of each HandleIncoming call
    // One entry for each element of calls, in the same order.
    std::vector<int32_t> results;
    Strings delivered;
};

// Both samples carry a correct checksum and the CR LF line end; rows and tests cut pieces from
// them by counting from the end.
const std::string kGga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
const std::string kStatus = "$PVLDS,hello world*51\r\n";

// A sentence as the assembler keeps it: without its line end.
std::string Bare(const std::string& s)
{
    // Expects CR LF at the end. With fewer than two characters the subtraction wraps and substr
    // returns the text unchanged.
    return s.substr(0, s.size() - 2);
}

std::string Long(size_t n)
{
    // Has neither '*' nor a line end, so the assembler cannot finish it. Long(1100) is 7 + 1100 =
    // 1107 bytes, past the 1024 of its row.
    return "$PVLDS," + std::string(n, 'x');
}

// A sentence body with its checksum and line end.
std::string Checked(const std::string& body)
{
    uint8_t sum = 0;
    // Starts at 1 because the checksum leaves out the '$'.
    for (size_t i = 1; i < body.size(); ++i) sum ^= static_cast<uint8_t>(body[i]);
    char tail[8];
    // Five characters and the terminator, so eight bytes are enough.
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return body + tail;
}

// The sentence name counts as the first field, so n = 51 appends ",a" 50 times. The checksum is
// correct, which leaves the field count as the reason for a refusal.
std::string ManyFields(size_t n)
{
    std::string body = "$PVLDS";
    for (size_t i = 1; i < n; ++i) body += ",a";
    uint8_t sum = 0;
    for (size_t i = 1; i < body.size(); ++i) sum ^= static_cast<uint8_t>(body[i]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return body + tail;
}

// The rows run in order on one protocol object, so the assembler's state passes from row to row.
// The split row cuts even between the two checksum digits: its last calls are "5" and "1\r\n".
// Strings with a NUL need the explicit length 15, as the constructor from a plain literal would
// stop at the NUL. The PVLDC and PVLDP rows end in *00 because a wrong checksum does not refuse
// these two.
const StreamCase kCases[] = {
    {"a whole GPGGA",
     {kGga},
     {VL_OK},
     {"13/0 GPGGA 123519 48d7m2280N 11d31m0E q1 n8 h9 a5454 | " + kGga.substr(0, kGga.size() - 2)}},
    {"an altitude of too many digits is held at the end of the range",
     {Checked("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,511111111111111111.4,M,46.9,M,,")},
     {VL_OK},
     {"13/0 GPGGA 123519 48d7m2280N 11d31m0E q1 n8 h9 a2147483647 | " +
      Bare(Checked("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,511111111111111111.4,M,46.9,M,,"))}},
    {"a sentence split over calls, line ends between sentences",
     {"\r\n$PVLDS,hel", "lo wor", "ld*", kStatus.substr(kStatus.size() - 4, 1), kStatus.substr(kStatus.size() - 3)},
     {VL_OK, VL_OK, VL_OK, VL_OK, VL_OK},
     {"10/0 hello world | " + kStatus.substr(0, kStatus.size() - 2)}},
    {"NUL breaks its sentence; the next sentence is read",
     {std::string("$PVLDS,a\0b*00\r\n", 15), kStatus},
     {VL_ERR_FAILED, VL_OK},
     {"10/0 hello world | " + kStatus.substr(0, kStatus.size() - 2)}},
    {"NUL breaks its sentence; the next one of the same read is taken",
     {std::string("$PVLDS,a\0b*00\r\n", 15) + kStatus},
     {VL_ERR_FAILED},
     {"10/0 hello world | " + kStatus.substr(0, kStatus.size() - 2)}},
    {"a wrong checksum drops only its own sentence of the read",
     {"$GPGGA,1,2*00\r\n" + kStatus},
     {VL_ERR_FAILED},
     {"10/0 hello world | " + kStatus.substr(0, kStatus.size() - 2)}},
    {"an unknown sentence, then a GET of the same read",
     {"$GPXXX,1*52\r\n$PVLDP,GET,CONFIG/X,*00\r\n"},
     {VL_ERR_NOT_FOUND},
     {"32787/1 CONFIG/X="}},
    {"an unknown GET path, then a GET of the same read answered once",
     {"$PVLDP,GET,NO/SUCH,*00\r\n$PVLDP,GET,CONFIG/X,*00\r\n"},
     {VL_ERR_NOT_FOUND},
     {"32787/1 NO/SUCH=", "32787/1 CONFIG/X="}},
    {"an unknown command, then a command of the same read",
     {"$PVLDC,NOPE,1*00\r\n$PVLDC,CS,0*00\r\n"},
     {VL_ERR_NOT_FOUND},
     {"20/0 2 0 0 0"}},
    {"arguments that are no numbers refuse the command",
     {"$PVLDC,CLE,0,abc*00\r\n", "$PVLDC,SETMODE,1,0,x*00\r\n", "$PVLDC,CS,zz*00\r\n", "$PVLDC,BIASINC,0,5Q*00\r\n"},
     {VL_ERR_BAD_NUMBER, VL_ERR_BAD_NUMBER, VL_ERR_BAD_NUMBER, VL_ERR_BAD_NUMBER},
     {}},
    {"bad checksum: GPGGA dropped, PVLDC and PVLDP taken",
     {"$GPGGA,1,2*00\r\n", "$PVLDC,CS,0*00\r\n", "$PVLDP,GET,CONFIG/X,*00\r\n"},
     {VL_ERR_FAILED, VL_OK, VL_OK},
     {"20/0 2 0 0 0", "32787/1 CONFIG/X="}},
    {"1024 bytes without '*' give -8, then the stream resynchronises",
     {Long(1100), kStatus},
     {VL_ERR_RANGE, VL_OK},
     {"10/0 hello world | " + kStatus.substr(0, kStatus.size() - 2)}},
    {"more than 50 fields are refused",
     {ManyFields(51), ManyFields(50)},
     {VL_ERR_RANGE, VL_OK},
     {"10/0 a | " + Bare(ManyFields(50))}},
    {"'$' inside a sentence starts a new one",
     {"$GPGGA,123519,48" + kStatus},
     {VL_OK},
     {"10/0 hello world | " + kStatus.substr(0, kStatus.size() - 2)}},
    {"checksum digits missing", {"$PVLDS,x*\r\n"}, {VL_ERR_BELOW_WEEK_ZERO}, {}},
    {"unknown sentence", {"$GPXXX,1*52\r\n"}, {VL_ERR_NOT_FOUND}, {}},
    {"unknown command keyword", {"$PVLDC,NOPE,1*00\r\n"}, {VL_ERR_NOT_FOUND}, {}},
    {"command arguments",
     {"$PVLDC,SETMODE,1,2,500*00\r\n", "$PVLDC,CLE,3,-4*00\r\n", "$PVLDC,BIASINC,1,2W5SEC*00\r\n"},
     {VL_OK, VL_OK, VL_OK},
     {"20/0 38 1 2 500", "20/0 19 3 -4 0", "20/0 18 1 0 0 2W5SEC 2:5"}},
    {"status with at-sign, version, property value, log chunk",
     {"$PVLDS,@ring*23\r\n", "$PVLDV,Version 1*3F\r\n", "$PVLDP,VAL,A/B,7*32\r\n", "$PVLXL,Qp3w*17\r\n"},
     {VL_OK, VL_OK, VL_OK, VL_OK},
     {"10/0 ring | " + Bare("$PVLDS,@ring*23\r\n"), "10/0 Version 1 | " + Bare("$PVLDV,Version 1*3F\r\n"), "8/0 A/B=7",
      "31/0 " + Bare("$PVLXL,Qp3w*17\r\n")}},
    {"standard sentences",
     {"$GPGSV,2,2,05,28,30,090,38,,,,*47\r\n", "$GPGSA,A,3,04,05,,09,,,,,,,,,3.1,2.6,1.7*3A\r\n",
      "$GPZDA,123519.50,05,03,2015,,*6E\r\n"},
     {VL_OK, VL_OK, VL_OK},
     {"13/0 GPGSV 5 f0 l1 28:38", "13/0 GPGSA a1 t3 n2", "13/0 GPZDA 123519 5.3.2015"}},
};

class NmeaIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The vector outlives the fixture, so lines of an earlier test would still be in it.
        gDelivered.clear();
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "NMEA", "NMEA", &VlCommProtocolNmeaObject, nullptr), VL_OK);
        nmea_ = VlCommFindObject(mgr_, "NMEA");
        // VL_MSG_PROP_GET is registered under its request id, the id with which a GET is
        // delivered.
        for (uint16_t id : {VL_MSG_NMEA, VL_MSG_STATUS, VL_MSG_COMMAND, VL_MSG_PROPERTY, VL_MSG_PROP_SET, VL_MSG_XLOG,
                            VlMsgRequestId(VL_MSG_PROP_GET)}) {
            ASSERT_EQ(VlCommSetMsgHandler(mgr_, "NMEA", id, Record, nullptr), VL_OK);
        }
    }
    void TearDown() override { VlCommDestroy(&mgr_); }
    // Passes data and size, not a C string, so an embedded NUL reaches the assembler.
    int32_t Feed(const std::string& bytes)
    {
        return VlCommProtocolNmeaHandleIncoming(nmea_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    VlCommMgr* mgr_ = nullptr;
    VlCommObject* nmea_ = nullptr;
};

TEST_F(NmeaIn, ByteStreams)
{
    for (const StreamCase& c : kCases) {
        // Puts the row's description into the failure message; without it a mismatch in the loop
        // would not tell its row.
        SCOPED_TRACE(c.what);
        gDelivered.clear();
        std::vector<int32_t> results;
        for (const std::string& bytes : c.calls) results.push_back(Feed(bytes));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(gDelivered, c.delivered);
    }
}

// GGA is a name in the protocol's own property table, so the SET changes the rate and no message
// goes out. A path the table lacks is passed to the handler.
TEST_F(NmeaIn, PropertySetOfTheProtocolsOwnRateStaysInTheProtocol)
{
    EXPECT_EQ(Feed("$PVLDP,SET,GGA,5*00\r\n"), VL_OK);
    EXPECT_TRUE(gDelivered.empty());
    EXPECT_EQ(reinterpret_cast<VlCommNmeaProtocol*>(nmea_)->rates[VL_NMEA_GGA].rate, 5u);
    EXPECT_EQ(Feed("$PVLDP,SET,CONFIG/NAV/X,1*00\r\n"), VL_OK);
    EXPECT_EQ(gDelivered, (Strings{"18/0 CONFIG/NAV/X=1"}));
    EXPECT_EQ(Feed("$PVLDP,DEL,CONFIG/NAV/X,1*00\r\n"), VL_OK);
    // gDelivered was not cleared since the SET, so a size of 1 means that DEL returned VL_OK and
    // delivered nothing.
    EXPECT_EQ(gDelivered.size(), 1u);
}

// Commands and property writes count only from a control channel; GETs and
// NMEA input from any. A refusal is answered with a status sentence.
TEST_F(NmeaIn, OnlyAControlChannelCommandsAndSets)
{
    comm_test::ClearEvents();
    ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "PORT", "REC", &comm_test::kRecordingInterfaceClass, nullptr), VL_OK);
    // Attached so that the refusals the protocol writes are recorded as events of the port.
    ASSERT_EQ(VlCommAttachInterface(mgr_, "NMEA", "PORT"), VL_OK);
    VlCommObject* port = VlCommFindObject(mgr_, "PORT");
    // Set by hand, since the port is never started here. The checksum writer passes over
    // interfaces without this flag.
    port->flags.fetch_or(VL_COMM_FLAG_STARTED);
    const VlCommSource source{.pInterface = port, .peer = 0};
    auto feed = [&](const std::string& bytes) {
        return VlCommProtocolNmeaHandleIncomingFrom(nmea_, &source, bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    // Five sentences in one read: the command and both SETs are refused, the GET and the GGA are
    // delivered. The call reports VL_ERR_ACCESS although the sentences after the refusals
    // succeeded.
    EXPECT_EQ(feed("$PVLDC,SHUTDOWN*00\r\n$PVLDP,SET,GGA,0*00\r\n$PVLDP,SET,CONFIG/NAV/X,1*00\r\n"
                   "$PVLDP,GET,CONFIG/X,*00\r\n" +
                   kGga),
              VL_ERR_ACCESS);
    EXPECT_EQ(gDelivered.size(), 2u);
    EXPECT_EQ(gDelivered[0], "32787/1 CONFIG/X=");
    // 1 is the rate set at creation; the refused SET would have made it 0.
    EXPECT_EQ(reinterpret_cast<VlCommNmeaProtocol*>(nmea_)->rates[VL_NMEA_GGA].rate, 1u);
    // Joined into one string so that the search does not depend on how the writes were split into
    // events.
    const std::string written = [] {
        std::string all;
        for (const std::string& e : comm_test::Events()) all += e;
        return all;
    }();
    EXPECT_NE(written.find("$PVLDS,Command SHUTDOWN refused: not a control channel*"), std::string::npos) << written;
    EXPECT_NE(written.find("$PVLDS,SET GGA refused: not a control channel*"), std::string::npos) << written;

    gDelivered.clear();
    // The same port gains the flag, so the flag alone accounts for the different outcome.
    port->flags.fetch_or(VL_COMM_FLAG_CONTROL);
    EXPECT_EQ(feed("$PVLDC,CS,0*00\r\n$PVLDP,SET,CONFIG/NAV/X,1*00\r\n"), VL_OK);
    EXPECT_EQ(gDelivered, (Strings{"20/0 2 0 0 0", "18/0 CONFIG/NAV/X=1"}));
}

// A sentence begun by one source is never finished by another's bytes.
TEST_F(NmeaIn, AnotherSourcesBytesNeverFinishASentence)
{
    ASSERT_EQ(VlCommCreateObject(mgr_, "A", "DUMMY", nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObject(mgr_, "B", "DUMMY", nullptr), VL_OK);
    VlCommObject* a = VlCommFindObject(mgr_, "A");
    VlCommObject* b = VlCommFindObject(mgr_, "B");
    // With the flag on both interfaces, a missing delivery cannot be put down to missing control
    // rights.
    a->flags.fetch_or(VL_COMM_FLAG_CONTROL);
    b->flags.fetch_or(VL_COMM_FLAG_CONTROL);
    const VlCommSource fromA{.pInterface = a, .peer = 0};
    const VlCommSource fromB{.pInterface = b, .peer = 0};
    // The same interface with another peer number counts as another source.
    const VlCommSource fromB2{.pInterface = b, .peer = 2};
    const std::string head = "$PVLDS,hel";
    const std::string tail = "lo world*51\r\n";
    // Two mixed pairs follow: A's head with B's tail, then the head of peer 0 with the tail of
    // peer 2. The calls return VL_OK, so the loss of the sentence shows only in the empty
    // gDelivered.
    ASSERT_EQ(VlCommProtocolNmeaHandleIncomingFrom(nmea_, &fromA, head.data(), head.size()), VL_OK);
    ASSERT_EQ(VlCommProtocolNmeaHandleIncomingFrom(nmea_, &fromB, tail.data(), tail.size()), VL_OK);
    ASSERT_EQ(VlCommProtocolNmeaHandleIncomingFrom(nmea_, &fromB, head.data(), head.size()), VL_OK);
    ASSERT_EQ(VlCommProtocolNmeaHandleIncomingFrom(nmea_, &fromB2, tail.data(), tail.size()), VL_OK);
    EXPECT_TRUE(gDelivered.empty());
    ASSERT_EQ(VlCommProtocolNmeaHandleIncomingFrom(nmea_, &fromA, head.data(), head.size()), VL_OK);
    ASSERT_EQ(VlCommProtocolNmeaHandleIncomingFrom(nmea_, &fromA, tail.data(), tail.size()), VL_OK);
    EXPECT_EQ(gDelivered, (Strings{"10/0 hello world | " + Bare(kStatus)}));
}

TEST_F(NmeaIn, SentenceWithoutHandlerReportsIt)
{
    VlCommSetMsgHandler(mgr_, "NMEA", VL_MSG_STATUS, nullptr, nullptr);
    VlCommProtocol* p = reinterpret_cast<VlCommProtocol*>(nmea_);
    // The table has VL_COMM_MSG_CLASSES slots for each message id, and offset 0 is class 0, the
    // class with which status messages arrive (10/0). Clearing the slot directly makes sure that
    // no handler is left there.
    p->handlers[VL_MSG_STATUS * VL_COMM_MSG_CLASSES] = nullptr;
    EXPECT_EQ(Feed(kStatus), VL_ERR_NOT_SUPPORTED);
}

}  // namespace
