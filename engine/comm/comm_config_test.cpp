/*
 * Checks the COMM section against a real manager: configuration text goes in through the readers,
 * and the tests then look at the objects, route slots, handlers and log lines that result. The
 * fixture registers the data path, creates a manager with a table of distinguishable handlers, and
 * takes both down again after the test. One test loads the shipped configuration, one runs a table
 * of small documents on fresh managers, two look at the log, and the last saves, compares and
 * reads back. Files are reached through the fixture's device root, so paths such as /data/vl/
 * refer to that root.
 */
#include "engine/comm/comm_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/aiding/aiding_format.h"
#include "engine/comm/interfaces/serial_interface.h"
#include "engine/comm/interfaces/tcp_interface.h"
#include "engine/comm/protocols/file_protocol.h"
#include "engine/runtime/context.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"
#include "engine/testing/log_capture.h"

namespace {

// One distinct function per handler name, so that a stored handler tells
// which name it was bound by.
template <int N>
int32_t Handler(void*, uint32_t, uint32_t, const void*)
{
    // The differing return value keeps the instances distinct in content as well as in type, so
    // their addresses can serve as identities in the comparisons.
    return N;
}

// The tests refer to these by number, for instance Handler<8> for COMMAND-REQUEST, so renumbering
// a row changes what they expect. The row with the null name ends the table.
const VlLookupRow kHandlerNames[] = {
    {.name = "EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<1>)},
    {.name = "ALMANAC-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<2>)},
    {.name = "TIME-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<3>)},
    {.name = "POSITION-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<4>)},
    {.name = "IONOSPHERE-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<5>)},
    {.name = "PROP-GET-REQUEST", .value = reinterpret_cast<VlLookupValue>(&Handler<6>)},
    {.name = "PROP-SET-REQUEST", .value = reinterpret_cast<VlLookupValue>(&Handler<7>)},
    {.name = "COMMAND-REQUEST", .value = reinterpret_cast<VlLookupValue>(&Handler<8>)},
    {.name = "BITS-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<9>)},
    {.name = "SMS-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<10>)},
    {.name = "TLM-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<11>)},
    {.name = "LT-EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<12>)},
    {.name = "SA-EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler<13>)},
    {.name = nullptr, .value = 0},
};

// An array at file level outlives each test, so the pointer given to VlContextRegister stays valid
// until VlContextClear.
char gDataPath[] = "/data/vl/";

std::string Document(const std::string& comm)
{
    return "<VORLANE><COMM>" + comm + "</COMM></VORLANE>";
}

std::string ShippedConfiguration()
{
    // The configuration is found relative to this source file: the file name is cut at the last
    // slash and the path then goes one directory up and into etc.
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../etc/SkytraceEngine.xml";
}

class CommConfigTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        // The device root is set up first and taken down last, since the steps in between work
        // inside it.
        VlDeviceRootTest::SetUp();
        // The data path must be known before a document is read: a RELATIVE-PATH of "b.vl" becomes
        // /data/vl/b.vl.
        ASSERT_EQ(VlContextRegister("ROOT", gDataPath), VL_OK);
        ASSERT_EQ(VlCommCreate(&mgr_, kHandlerNames), VL_OK);
    }
    void TearDown() override
    {
        VlCommDestroy(&mgr_);
        VlContextClear();
        VlDeviceRootTest::TearDown();
    }

public:
    // The helpers are public because the check functions in the case table reach them through a
    // plain CommConfigTest pointer, which protected access would not allow.
    int32_t Read(const std::string& comm)
    {
        // The reader cuts the text in place, so it gets a writable, zero-terminated local copy.
        std::string text = Document(comm);
        return VlCommConfigureFromText(mgr_, text.data());
    }
    VlCommObject* Object(const char* name) { return VlCommFindObject(mgr_, name); }
    // The protocol's names in the 4 route slots of (type, class), "" for free ones.
    std::vector<std::string> Routes(uint32_t type, uint32_t messageClass)
    {
        // Every slot gives an entry, including free ones, so a comparison checks the position of a
        // route as well as its presence.
        std::vector<std::string> names;
        for (uint32_t slot = 0; slot < VL_COMM_ROUTE_SLOTS; ++slot) {
            VlCommObject* p = mgr_->routes[VlCommRouteIndex(type, slot, messageClass)];
            names.push_back(p != nullptr ? p->name : "");
        }
        return names;
    }
    VlCommMsgHandler HandlerOf(const char* protocol, uint32_t type, uint32_t messageClass)
    {
        VlCommObject* p = Object(protocol);
        // A missing protocol and an unset handler both give null. Tests that expect null therefore
        // depend on the protocol having been created.
        if (p == nullptr) return nullptr;
        // This repeats the manager's flat layout, two classes for each type, and must change along
        // with it.
        return reinterpret_cast<VlCommProtocol*>(p)->handlers[type * 2 + messageClass];
    }
    std::string Saved()
    {
        // The directory is created first so that the save does not depend on an earlier test or
        // step having made it.
        EXPECT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
        EXPECT_EQ(VlCommConfigurationSave(mgr_, "/data/vl/comm.xml"), VL_OK);
        std::string text;
        EXPECT_TRUE(DeviceRoot().ReadFile("/data/vl/comm.xml", &text));
        return text;
    }
    VlCommMgr* mgr_ = nullptr;
};

// One empty name for each of the four route slots.
const std::vector<std::string> kNone = {"", "", "", ""};
std::vector<std::string> Only(const char* name)
{
    // The first slot is taken and the others are free, so a second protocol routed for the same
    // message would fail the comparison.
    return {name, "", "", ""};
}

TEST_F(CommConfigTest, ShippedConfigurationBuildsItsChannelsAndFiles)
{
    // The shipped file is copied into the device root, because the configuration is read through
    // that root. If the source cannot be opened the copy is empty, and the checks below fail.
    ASSERT_TRUE(DeviceRoot().WriteFile("/system/etc/SkytraceEngine.xml", [] {
        std::string text;
        FILE* f = fopen(ShippedConfiguration().c_str(), "rb");
        if (f == nullptr) return text;
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
        return text;
    }()));
    ASSERT_EQ(VlCommConfigureFromFile(mgr_, "/system/etc/SkytraceEngine.xml"), VL_OK);

    // Standard I/O and a loopback TCP server.
    ASSERT_NE(Object("CONSOLE"), nullptr);
    EXPECT_STREQ(Object("CONSOLE")->typeName, "STDIO");
    auto* tcp = reinterpret_cast<VlCommTcpInterface*>(Object("NMEA-TCP"));
    // This has to be an ASSERT, as the lines after it dereference the pointer.
    ASSERT_NE(tcp, nullptr);
    EXPECT_STREQ(tcp->ip, "127.0.0.1");
    EXPECT_EQ(tcp->port.load(), 10110u);
    EXPECT_NE(tcp->base.head.flags.load() & VL_COMM_FLAG_SERVER, 0u);
    // Any program can reach the port: it is no control channel; the console is.
    EXPECT_EQ(tcp->base.head.flags.load() & VL_COMM_FLAG_CONTROL, 0u);
    EXPECT_NE(Object("CONSOLE")->flags.load() & VL_COMM_FLAG_CONTROL, 0u);
    EXPECT_EQ(tcp->maxClients.load(), 8u);

    // The aiding files under the data path, each with its routes and answer handler.
    struct FileCase {
        const char* protocol;
        const char* path;
        // type is the message the file supplies, and initial is a separate message type whose
        // REQUEST is routed to the same protocol.
        uint32_t type;
        uint32_t initial;
        VlCommMsgHandler handler;
    };
    const FileCase files[] = {
        {"EPHEMERIS-FILE", "/data/vl/online/Ephemeris.vl", VL_MSG_EPHEMERIS, VL_MSG_INITIAL_EPHEMERIS, Handler<1>},
        {"ALMANAC-FILE", "/data/vl/online/Almanac.vl", VL_MSG_ALMANAC, VL_MSG_INITIAL_ALMANAC, Handler<2>},
        {"IONOSPHERE-FILE", "/data/vl/online/Ionosphere.vl", VL_MSG_IONOSPHERE, VL_MSG_INITIAL_IONOSPHERE, Handler<5>},
        {"TLM-FILE", "/data/vl/online/Tlm.vl", VL_MSG_TLM, VL_MSG_INITIAL_TLM, Handler<11>},
        {"BITS-FILE", "/data/vl/online/Bits.bin", VL_MSG_BITS, VL_MSG_INITIAL_BITS, Handler<9>},
    };
    for (const FileCase& f : files) {
        // The protocol name is added to failure messages, which would otherwise not tell the row.
        SCOPED_TRACE(f.protocol);
        auto* file = reinterpret_cast<VlCommFileProtocol*>(Object(f.protocol));
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file->expression, f.path);
        EXPECT_EQ(file->fileType, VL_AIDING_FILE_VL);
        // The protocol is expected alone in three places: DATA and REQUEST of its type, and
        // REQUEST of the initial type. The handler is checked for DATA, the class in which the
        // file's contents arrive.
        EXPECT_EQ(Routes(f.type, VL_MSG_CLASS_DATA), Only(f.protocol));
        EXPECT_EQ(Routes(f.type, VL_MSG_CLASS_REQUEST), Only(f.protocol));
        EXPECT_EQ(Routes(f.initial, VL_MSG_CLASS_REQUEST), Only(f.protocol));
        EXPECT_EQ(HandlerOf(f.protocol, f.type, VL_MSG_CLASS_DATA), f.handler);
    }
    // The NMEA protocol is not known to this build: it and its routes are skipped,
    // and nothing else is lost.
    if (Object("NMEA") == nullptr) {
        EXPECT_EQ(Routes(VL_MSG_NAV_RESULT, VL_MSG_CLASS_DATA), kNone);
        EXPECT_EQ(reinterpret_cast<VlCommInterface*>(Object("CONSOLE"))->protocolCount, 0u);
    } else {
        // Here the protocol type is in the factory, so its route and handlers must be complete.
        EXPECT_EQ(Routes(VL_MSG_NAV_RESULT, VL_MSG_CLASS_DATA), Only("NMEA"));
        // The class comes from the TYPE attribute and not from the handler's name: COMMAND-REQUEST
        // is bound for DATA here, and so is PROP-SET-REQUEST.
        EXPECT_EQ(HandlerOf("NMEA", VL_MSG_COMMAND, VL_MSG_CLASS_DATA), Handler<8>);
        EXPECT_EQ(HandlerOf("NMEA", VL_MSG_PROP_SET, VL_MSG_CLASS_DATA), Handler<7>);
        EXPECT_EQ(HandlerOf("NMEA", VL_MSG_PROP_GET, VL_MSG_CLASS_REQUEST), Handler<6>);
    }
}

TEST_F(CommConfigTest, ElementsOfTheSection)
{
    struct Case {
        // what is shown when a case fails, comm is the inside of the COMM element, and check looks
        // at the manager after the read.
        const char* what;
        std::string comm;
        std::function<void(CommConfigTest*)> check;
    };
    const Case cases[] = {
        {"a PROTOCOL naming an INTERFACE declared later attaches nothing",
         "<PROTOCOL NAME=\"F\" TYPE=\"FILE\" INTERFACE=\"D\"/><INTERFACE NAME=\"D\" TYPE=\"DUMMY\"/>",
         [](CommConfigTest* t) { EXPECT_EQ(reinterpret_cast<VlCommProtocol*>(t->Object("F"))->interfaceCount, 0u); }},
        {"the same with the INTERFACE first attaches it, all four in order",
         "<INTERFACE NAME=\"D\" TYPE=\"DUMMY\"/><INTERFACE NAME=\"E\" TYPE=\"LOG\"/>"
         "<PROTOCOL NAME=\"F\" TYPE=\"FILE\" INTERFACE2=\"E\" INTERFACE=\"D\"/>",
         [](CommConfigTest* t) {
             // INTERFACE2 comes before INTERFACE in the text, yet D must be first, because the
             // reader goes by its own attribute order.
             auto* f = reinterpret_cast<VlCommProtocol*>(t->Object("F"));
             ASSERT_EQ(f->interfaceCount, 2u);
             EXPECT_EQ(f->interfaces[0], t->Object("D"));
             EXPECT_EQ(f->interfaces[1], t->Object("E"));
             // An attachment is recorded on both sides, so the interface must list the protocol as
             // well.
             EXPECT_EQ(reinterpret_cast<VlCommInterface*>(t->Object("D"))->protocols[0], t->Object("F"));
         }},
        {"INCOMING without HANDLER changes nothing",
         "<PROTOCOL NAME=\"F\" TYPE=\"FILE\"/><MESSAGE NAME=\"COMMAND\" PROTOCOL=\"F\" TYPE=\"DATA\" "
         "DIRECTION=\"INCOMING\"/>",
         [](CommConfigTest* t) {
             // Class 0 is DATA and class 1 is REQUEST in these checks.
             EXPECT_EQ(t->Routes(VL_MSG_COMMAND, 0), kNone);
             EXPECT_EQ(t->HandlerOf("F", VL_MSG_COMMAND, 0), nullptr);
         }},
        {"a NAME that is no message type changes nothing",
         "<PROTOCOL NAME=\"F\" TYPE=\"FILE\"/><MESSAGE NAME=\"COMMANDS\" PROTOCOL=\"F\" TYPE=\"DATA\" "
         "HANDLER=\"COMMAND-REQUEST\"/>",
         [](CommConfigTest* t) {
             // All type numbers are searched, because a wrong lookup could have put the route or
             // handler under some other type.
             for (uint32_t type = 1; type <= VL_MSG_TYPE_MAX; ++type) {
                 EXPECT_EQ(t->Routes(type, 0), kNone);
                 EXPECT_EQ(t->HandlerOf("F", type, 0), nullptr);
             }
         }},
        {"no DIRECTION: routed and handled",
         "<PROTOCOL NAME=\"F\" TYPE=\"FILE\"/><MESSAGE NAME=\"COMMAND\" PROTOCOL=\"F\" TYPE=\"DATA\" "
         "HANDLER=\"COMMAND-REQUEST\"/>",
         [](CommConfigTest* t) {
             EXPECT_EQ(t->Routes(VL_MSG_COMMAND, 0), Only("F"));
             EXPECT_EQ(t->HandlerOf("F", VL_MSG_COMMAND, 0), Handler<8>);
         }},
        {"OUTGOING routes only; REQUEST is its own class",
         "<PROTOCOL NAME=\"F\" TYPE=\"FILE\"/><MESSAGE NAME=\"PROP-GET\" PROTOCOL=\"F\" TYPE=\"REQUEST\" "
         "DIRECTION=\"OUTGOING\" HANDLER=\"PROP-GET-REQUEST\"/>",
         [](CommConfigTest* t) {
             // The route must be in the REQUEST class alone. The HANDLER attribute is present on
             // purpose, to show that OUTGOING ignores it.
             EXPECT_EQ(t->Routes(VL_MSG_PROP_GET, 1), Only("F"));
             EXPECT_EQ(t->Routes(VL_MSG_PROP_GET, 0), kNone);
             EXPECT_EQ(t->HandlerOf("F", VL_MSG_PROP_GET, 1), nullptr);
         }},
        {"a failed route skips the handler; a class name that is not DATA or REQUEST does nothing",
         "<PROTOCOL NAME=\"F\" TYPE=\"FILE\"/><MESSAGE NAME=\"COMMAND\" PROTOCOL=\"G\" TYPE=\"DATA\" "
         "HANDLER=\"COMMAND-REQUEST\"/><MESSAGE NAME=\"COMMAND\" PROTOCOL=\"F\" TYPE=\"data\" "
         "HANDLER=\"COMMAND-REQUEST\"/>",
         [](CommConfigTest* t) {
             // The first message names protocol G, which does not exist, so routing fails and the
             // handler is not tried. The second has "data" in lower case, which is not a class
             // name, as the lookup is exact.
             EXPECT_EQ(t->Routes(VL_MSG_COMMAND, 0), kNone);
             EXPECT_EQ(t->HandlerOf("F", VL_MSG_COMMAND, 0), nullptr);
         }},
        {"the last of a repeated attribute counts", "<INTERFACE NAME=\"A\" NAME=\"B\" TYPE=\"DUMMY\"/>",
         [](CommConfigTest* t) {
             EXPECT_EQ(t->Object("A"), nullptr);
             EXPECT_NE(t->Object("B"), nullptr);
         }},
        {"an empty TCP IP leaves the address; a longer one than 15 characters is refused",
         "<INTERFACE NAME=\"T\" TYPE=\"TCP\"><PROPERTY NAME=\"IP\" VALUE=\"127.0.0.2\"/>"
         "<PROPERTY NAME=\"IP\" VALUE=\"\"/><PROPERTY NAME=\"IP\" VALUE=\"localhost.localdomain\"/></INTERFACE>",
         [](CommConfigTest* t) {
             // The three settings run in order: the first address is taken, the empty one changes
             // nothing, and the last has 21 characters and is refused without being cut to fit.
             EXPECT_STREQ(reinterpret_cast<VlCommTcpInterface*>(t->Object("T"))->ip, "127.0.0.2");
         }},
        {"a bad element does not end the section; its PROPERTY children go nowhere",
         "<INTERFACE NAME=\"X\" TYPE=\"SERIALL\"><PROPERTY NAME=\"BaudRate\" VALUE=\"9600\"/></INTERFACE>"
         "<INTERFACE NAME=\"S\" TYPE=\"SERIAL\"><PROPERTY NAME=\"BaudRate\" VALUE=\"9600\"/>"
         "<PROPERTY NAME=\"Baudrate\" VALUE=\"4800\"/><PROPERTY NAME=\"StopBit\" VALUE=\"3\"/>"
         "<PROPERTY NAME=\"ParityBit\" VALUE=\"EVEN\"/><PROPERTY NAME=\"SaveFile\" VALUE=\"" +
             std::string(260, 's') +
             "\"/></INTERFACE><PROTOCOL NAME=\"P\" TYPE=\"NMEAX\"/>"
             "<PROTOCOL NAME=\"Q\" TYPE=\"DUMMY\"/><PROTOCOL NAME=\"F\" TYPE=\"FILE\"/>",
         [](CommConfigTest* t) {
             // The misspelt type makes no object, so its BaudRate child has no target and must not
             // reach S, which follows.
             EXPECT_EQ(t->Object("X"), nullptr);
             EXPECT_EQ(t->Object("P"), nullptr);
             EXPECT_EQ(t->Object("Q"), nullptr);  // an interface type in a PROTOCOL element
             ASSERT_NE(t->Object("F"), nullptr);
             auto* s = reinterpret_cast<VlCommSerialInterface*>(t->Object("S"));
             ASSERT_NE(s, nullptr);
             // "Baudrate" differs from the property's name in one letter's case and is therefore
             // unknown, which leaves 9600 and not 4800.
             EXPECT_EQ(s->baudRate, 9600u);
             // 3 is no accepted stop bit setting, so the field stays at 0, while the valid
             // ParityBit after it still takes effect.
             EXPECT_EQ(s->stopBits, 0);
             EXPECT_EQ(s->parity, VL_SERIAL_PARITY_EVEN);
             // The name of 260 characters is refused as a whole; a shortened name in the field
             // would be an error.
             EXPECT_STREQ(s->saveFileName, "");
         }},
        {"objects past the 20th are refused, later elements still read",
         [] {
             std::string text;
             // This makes D0 to D20, 21 interfaces, one more than the manager accepts.
             for (int i = 0; i < 21; ++i) text += "<INTERFACE NAME=\"D" + std::to_string(i) + "\" TYPE=\"DUMMY\"/>";
             return text + "<MESSAGE NAME=\"NMEA\" PROTOCOL=\"NONE\" TYPE=\"DATA\"/>";
         }(),
         [](CommConfigTest* t) {
             // D0 to D19 fill the 20 places. The message after them names a protocol that does not
             // exist, and the read must still return VL_OK.
             EXPECT_EQ(t->mgr_->objectCount, 20u);
             EXPECT_EQ(t->Object("D20"), nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case replaces the manager of the one before, or the one from SetUp, so no objects
        // or routes carry over.
        VlCommDestroy(&mgr_);
        ASSERT_EQ(VlCommCreate(&mgr_, kHandlerNames), VL_OK);
        EXPECT_EQ(Read(c.comm), VL_OK);
        // An ASSERT inside a check returns from that function alone, so the remaining cases still
        // run.
        c.check(this);
    }
}

TEST_F(CommConfigTest, RefusedSettingsAreLoggedWithTheObjectAndKey)
{
    VlTestLogCapture capture;
    ASSERT_TRUE(capture.Installed());
    uint8_t level = 0;
    VlLogLevelGet(&level);
    // The level and module filter are opened fully so that neither can hide the expected warnings.
    // Both are global, which is why the old values are read first and put back afterwards.
    VlLogLevelSet(VLLOG_DEBUG5);
    uint32_t filter = 0;
    VlLogModuleFilterGet(&filter);
    VlLogModuleFilterSet(0xFFFFFFFFu);
    ASSERT_EQ(Read("<INTERFACE NAME=\"T\" TYPE=\"TCP\"><PROPERTY NAME=\"PROT\" VALUE=\"1\"/></INTERFACE>"
                   "<PROTOCOL NAME=\"N\" TYPE=\"NMAE\"/>"),
              VL_OK);
    VlLogLevelSet(level);
    VlLogModuleFilterSet(filter);
    bool key = false;
    bool protocol = false;
    for (const std::string& line : capture.Lines()) {
        // "PROT" is also part of PROTOCOL, so the object name "T" must be on the same line for it
        // to count as the refused key.
        key = key || (line.find("PROT") != std::string::npos && line.find("\"T\"") != std::string::npos);
        protocol = protocol || line.find("NMAE") != std::string::npos;
    }
    EXPECT_TRUE(key);
    EXPECT_TRUE(protocol);
}

TEST_F(CommConfigTest, RefusedSettingsAreLoggedWithTheirLineInTheFile)
{
    VlTestLogCapture capture;
    ASSERT_TRUE(capture.Installed());
    uint8_t level = 0;
    VlLogLevelGet(&level);
    VlLogLevelSet(VLLOG_DEBUG5);
    uint32_t filter = 0;
    VlLogModuleFilterGet(&filter);
    VlLogModuleFilterSet(0xFFFFFFFFu);
    const int32_t read = Read(
        "\n<INTERFACE NAME=\"T\" TYPE=\"TCP\">\n"
        "  <PROPERTY NAME=\"PORT\" VALUE=\"2947\"/>\n"
        "  <PROPERTY NAME=\"PROT\" VALUE=\"1\"/>\n"
        "</INTERFACE>\n\n"
        "<PROTOCOL NAME=\"N\" TYPE=\"NMAE\"/>\n");
    VlLogLevelSet(level);
    VlLogModuleFilterSet(filter);
    EXPECT_EQ(read, VL_OK);
    std::string key;
    std::string protocol;
    for (const std::string& line : capture.Lines()) {
        // The closing quote is part of the search, which keeps lines about PROTOCOL from matching.
        if (line.find("PROT\"") != std::string::npos) key = line;
        if (line.find("NMAE") != std::string::npos) protocol = line;
    }
    // The captured line is printed on failure; an empty one means that nothing was logged for the
    // key.
    EXPECT_NE(key.find("line 4: PROPERTY"), std::string::npos) << key;
    EXPECT_NE(protocol.find("line 7: PROTOCOL"), std::string::npos) << protocol;
}

TEST_F(CommConfigTest, WriterRoundTripWritesEachObjectOnceAndReadsBackTheSame)
{
    // The input differs from what the writer produces on purpose: it has ON for a switch, a
    // relative path, properties left at their defaults, and a message without DIRECTION.
    const std::string comm =
        "<INTERFACE NAME=\"S\" TYPE=\"SERIAL\"><PROPERTY NAME=\"BaudRate\" VALUE=\"9600\"/>"
        "<PROPERTY NAME=\"PortName\" VALUE=\"/dev/ttyS1\"/><PROPERTY NAME=\"StopBit\" VALUE=\"1.5\"/>"
        "<PROPERTY NAME=\"OUT-MIN-LEN\" VALUE=\"82\"/></INTERFACE>"
        "<INTERFACE NAME=\"T\" TYPE=\"TCP\"><PROPERTY NAME=\"PORT\" VALUE=\"2947\"/>"
        "<PROPERTY NAME=\"IP\" VALUE=\"127.0.0.1\"/><PROPERTY NAME=\"SERVER\" VALUE=\"ON\"/></INTERFACE>"
        "<INTERFACE NAME=\"O\" TYPE=\"STDIO\"/>"
        "<PROTOCOL NAME=\"F1\" TYPE=\"FILE\" INTERFACE=\"T\"><PROPERTY NAME=\"FULL-PATH\" VALUE=\"/data/a*[GW]\"/>"
        "</PROTOCOL><PROTOCOL NAME=\"F2\" TYPE=\"FILE\"><PROPERTY NAME=\"RELATIVE-PATH\" VALUE=\"b.vl\"/>"
        "</PROTOCOL>"
        "<MESSAGE NAME=\"EPHEMERIS\" PROTOCOL=\"F1\" TYPE=\"DATA\" HANDLER=\"EPHEMERIS-DATA\"/>"
        "<MESSAGE NAME=\"EPHEMERIS\" PROTOCOL=\"F2\" TYPE=\"REQUEST\" DIRECTION=\"OUTGOING\"/>"
        "<MESSAGE NAME=\"COMMAND\" PROTOCOL=\"F2\" TYPE=\"DATA\" DIRECTION=\"INCOMING\" HANDLER=\"COMMAND-REQUEST\"/>";
    ASSERT_EQ(Read(comm), VL_OK);
    const std::string first = Saved();
    // Properties appear in table order with their current values, whether or not they were set. ON
    // becomes TRUE, RELATIVE-PATH "b.vl" becomes FULL-PATH "/data/vl/b.vl", and OUT-MIN-LEN is not
    // written. The message of F1 without DIRECTION appears twice. For a message type, the OUTGOING
    // lines come before the INCOMING ones.
    const std::string expected =
        "<VORLANE>\n"
        "\t<COMM>\n"
        "\t\t<INTERFACE NAME=\"S\" TYPE=\"SERIAL\">\n"
        "\t\t\t<PROPERTY NAME=\"BaudRate\" VALUE=\"9600\"/>\n"
        "\t\t\t<PROPERTY NAME=\"PortNumber\" VALUE=\"1\"/>\n"
        "\t\t\t<PROPERTY NAME=\"PortName\" VALUE=\"/dev/ttyS1\"/>\n"
        "\t\t\t<PROPERTY NAME=\"DataBits\" VALUE=\"8\"/>\n"
        "\t\t\t<PROPERTY NAME=\"StopBit\" VALUE=\"1.5\"/>\n"
        "\t\t\t<PROPERTY NAME=\"SaveFile\" VALUE=\"\"/>\n"
        "\t\t\t<PROPERTY NAME=\"CONTROL\" VALUE=\"TRUE\"/>\n"
        "\t\t</INTERFACE>\n"
        "\t\t<INTERFACE NAME=\"T\" TYPE=\"TCP\">\n"
        "\t\t\t<PROPERTY NAME=\"PORT\" VALUE=\"2947\"/>\n"
        "\t\t\t<PROPERTY NAME=\"IP\" VALUE=\"127.0.0.1\"/>\n"
        "\t\t\t<PROPERTY NAME=\"SERVER\" VALUE=\"TRUE\"/>\n"
        "\t\t\t<PROPERTY NAME=\"CONTROL\" VALUE=\"FALSE\"/>\n"
        "\t\t\t<PROPERTY NAME=\"MAX-CLIENTS\" VALUE=\"8\"/>\n"
        "\t\t\t<PROPERTY NAME=\"SEND-TIMEOUT\" VALUE=\"5000\"/>\n"
        "\t\t</INTERFACE>\n"
        "\t\t<INTERFACE NAME=\"O\" TYPE=\"STDIO\">\n"
        "\t\t\t<PROPERTY NAME=\"CONTROL\" VALUE=\"TRUE\"/>\n"
        "\t\t</INTERFACE>\n"
        "\t\t<PROTOCOL NAME=\"F1\" TYPE=\"FILE\">\n"
        "\t\t\t<PROPERTY NAME=\"FULL-PATH\" VALUE=\"/data/a*[GW]\"/>\n"
        "\t\t</PROTOCOL>\n"
        "\t\t<PROTOCOL NAME=\"F2\" TYPE=\"FILE\">\n"
        "\t\t\t<PROPERTY NAME=\"FULL-PATH\" VALUE=\"/data/vl/b.vl\"/>\n"
        "\t\t</PROTOCOL>\n"
        "\t\t<MESSAGE NAME=\"EPHEMERIS\" PROTOCOL=\"F1\" TYPE=\"DATA\" DIRECTION=\"OUTGOING\"/>\n"
        "\t\t<MESSAGE NAME=\"EPHEMERIS\" PROTOCOL=\"F2\" TYPE=\"REQUEST\" DIRECTION=\"OUTGOING\"/>\n"
        "\t\t<MESSAGE NAME=\"EPHEMERIS\" PROTOCOL=\"F1\" TYPE=\"DATA\" DIRECTION=\"INCOMING\" "
        "HANDLER=\"EPHEMERIS-DATA\"/>\n"
        "\t\t<MESSAGE NAME=\"COMMAND\" PROTOCOL=\"F2\" TYPE=\"DATA\" DIRECTION=\"INCOMING\" "
        "HANDLER=\"COMMAND-REQUEST\"/>\n"
        "\t</COMM>\n"
        "</VORLANE>\n";
    EXPECT_EQ(first, expected);

    // Read back into a fresh manager: the same objects, routes and handlers,
    // so the same text once more.
    VlCommDestroy(&mgr_);
    // A new manager makes sure that what is found afterwards came from the file and not from the
    // first read.
    ASSERT_EQ(VlCommCreate(&mgr_, kHandlerNames), VL_OK);
    ASSERT_EQ(VlCommConfigureFromFile(mgr_, "/data/vl/comm.xml"), VL_OK);
    // Saved overwrites the file that was just read, so the comparison is with the copy in first.
    // Equal text shows that the writer's own form is stable when read again.
    EXPECT_EQ(Saved(), first);
    // The binding is checked directly as well: the name in the file must lead back to the same
    // function, and the REQUEST route to F2 alone.
    EXPECT_EQ(HandlerOf("F1", VL_MSG_EPHEMERIS, 0), Handler<1>);
    EXPECT_EQ(Routes(VL_MSG_EPHEMERIS, 1), Only("F2"));
}

}  // namespace
