/*
 * Runs the XML reader and writer against small tag trees and checks both the code they return and
 * the fields they leave behind. The first group feeds texts in memory to the scanner, through Scan
 * or directly, into a freshly made Loaded. The XmlFiles group goes through files below a temporary
 * root, where a text that does not read whole must change nothing, unlike in memory, where values
 * set before the fault stay. The last two tests repeat a whole write or read with one system call
 * failing at a time.
 */
#include "engine/runtime/xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/status.h"
#include "engine/runtime/testdata/temp_root.h"
#include "engine/runtime/testdata/test_tree.h"
#include "engine/testing/fault_injection.h"

namespace {

// Must stay where it was built: config.hardware points into this same object, so a copy would
// still lead to the hardware of its source.
struct Loaded {
    TestHardware hardware;
    TestConfig config;
    Loaded() { config.hardware = &hardware; }
};

// Returns the scanner's own code and leaves in target whatever was applied before a fault, since
// VlXmlReadText does not take values back.
int32_t Scan(const std::string& document, Loaded* target)
{
    // A copy, because the scanner cuts its text in place and the cases are still needed whole. The
    // two zeros match the form in which the reader holds a file.
    std::vector<char> text(document.begin(), document.end());
    text.push_back('\0');
    text.push_back('\0');
    return VlXmlReadText(text.data(), gTestRootTags, &target->config, nullptr, nullptr);
}

// Puts the body where its PROPERTY names resolve against the CONFIG table, so a bare PERIOD means
// CONFIG/PERIOD.
std::string Wrap(const std::string& configBody)
{
    return "<VORLANE><CONFIG>" + configBody + "</CONFIG></VORLANE>";
}

// A new TestConfig has period 0, so a 5 afterwards proves that this element was reached and
// applied.
const std::string kPeriod5 = "<PROPERTY NAME=\"PERIOD\" VALUE=\"5\"/>";

// One attribute over VL_XML_ATTRIBUTES_MAX: NAME and VALUE plus X0 to X7 make ten.
std::string TenAttributes()
{
    std::string a = "<PROPERTY NAME=\"PERIOD\" VALUE=\"7\"";
    for (int i = 0; i < 8; ++i) a += " X" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return a + "/>";
}

// Exactly at the limit: NAME and VALUE plus X0 to X6 make nine.
std::string NineAttributes()
{
    std::string a = "<PROPERTY NAME=\"PERIOD\" VALUE=\"7\"";
    for (int i = 0; i < 7; ++i) a += " X" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return a + "/>";
}

// Each level adds three bytes to the element path ("AB/"), so 400 levels need 1200 bytes and
// cannot fit the buffer of 1024.
std::string Nested(int levels)
{
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += "<AB>";
        close += "</AB>";
    }
    return Wrap(open + close);
}

// Checks two things for each text: the code, and how far the read got before it stopped. A stray
// end tag in front leaves period at 0 because the rest is never read, while the same fault behind
// a complete root leaves it at 5.
TEST(XmlReader, AcceptedAndRefusedForms)
{
    struct Case {
        const char* what;
        std::string text;
        int32_t result;  // the scanner's own result (the file reader gives 0 for every malformed text)
        int32_t period;  // CONFIG/PERIOD afterwards
    };
    // Neighbouring cases mark where one code gives way to another. A text that stops right after
    // the letters of CONFIG gives -3, as the name itself has no end; with one blank more the name
    // is complete and the open start tag gives -17. A property that is merely unknown, refused or
    // without VALUE is no fault: the kPeriod5 behind it must still be applied.
    const Case cases[] = {
        {"a plain document", Wrap(kPeriod5), VL_OK, 5},
        {"comments before, between and after",
         "<!-- a -->\n<VORLANE><!--b--><CONFIG>" + kPeriod5 + "<!-- c --></CONFIG></VORLANE>\n<!-- end -->", VL_OK, 5},
        {"anything after <! is a comment", "<!DOCTYPE x -->" + Wrap(kPeriod5), VL_OK, 5},
        {"empty element with a blank before the slash", Wrap("<PROPERTY NAME=\"PERIOD\" VALUE=\"5\" />"), VL_OK, 5},
        {"empty element without attributes", "<VORLANE><SYSTEM/><SYSTEM /><CONFIG>" + kPeriod5 + "</CONFIG></VORLANE>",
         VL_OK, 5},
        {"blanks around the equals signs", Wrap("<PROPERTY NAME = \"PERIOD\"  VALUE =\t\"5\"/>"), VL_OK, 5},
        {"attributes across lines", Wrap("<PROPERTY\tNAME=\"PERIOD\"\n   VALUE=\"5\"/>"), VL_OK, 5},
        {"end tag across two lines", "<VORLANE><CONFIG>" + kPeriod5 + "</CON\nFIG></VORLANE>", VL_OK, 5},
        {"end tag with another name", "<VORLANE><CONFIG>" + kPeriod5 + "</WRONG></VORLANE>", VL_OK, 5},
        {"unknown name skipped, next applied", Wrap("<PROPERTY NAME=\"NOPE\" VALUE=\"1\"/>" + kPeriod5), VL_OK, 5},
        {"refused value skipped, next applied", Wrap("<PROPERTY NAME=\"PERIOD\" VALUE=\"x\"/>" + kPeriod5), VL_OK, 5},
        {"missing VALUE skipped", Wrap("<PROPERTY NAME=\"PERIOD\"/>" + kPeriod5), VL_OK, 5},
        {"later duplicate attribute wins", Wrap("<PROPERTY NAME=\"PERIOD\" VALUE=\"1\" VALUE=\"5\"/>"), VL_OK, 5},
        {"nine attributes", Wrap(NineAttributes()), VL_OK, 7},
        {"ten attributes: applied, then the read ends",
         Wrap(TenAttributes() + "<PROPERTY NAME=\"DRIFT\" VALUE=\"1\"/>"), VL_ERR_XML_SYNTAX, 7},
        {"an empty text", "", VL_OK, 0},
        {"only blanks", " \r\n\t ", VL_OK, 0},
        {"a stray end tag at the top", "</VORLANE>" + Wrap(kPeriod5), VL_ERR_XML_SYNTAX, 0},
        {"a second root after the first", Wrap(kPeriod5) + "</VORLANE>" + Wrap(""), VL_ERR_XML_SYNTAX, 5},
        {"root element not VORLANE", "<OTHER><CONFIG>" + kPeriod5 + "</CONFIG></OTHER>", VL_ERR_XML_NO_TAG, 0},
        {"an XML declaration", "<?xml version=\"1.0\"?>" + Wrap(kPeriod5), VL_ERR_XML_NO_TAG, 0},
        {"text content", "<VORLANE>hello</VORLANE>", VL_ERR_XML_SYNTAX, 0},
        {"text after a property", Wrap(kPeriod5 + "x"), VL_ERR_XML_SYNTAX, 5},
        {"single-quoted value", Wrap("<PROPERTY NAME='PERIOD' VALUE='5'/>"), VL_ERR_XML_SYNTAX, 0},
        {"name running to the end", "<VORLANE><CONFIG", VL_ERR_XML_NAME, 0},
        {"end inside a start tag", "<VORLANE><CONFIG ", VL_ERR_XML_TRUNCATED, 0},
        {"end inside a value", Wrap("<PROPERTY NAME=\"PERIOD\" VALUE=\"5"), VL_ERR_XML_TRUNCATED, 0},
        {"end inside a comment", "<VORLANE><!-- open", VL_ERR_XML_TRUNCATED, 0},
        {"end after <", "<VORLANE><", VL_ERR_XML_TRUNCATED, 0},
        {"end before the end tag", "<VORLANE><CONFIG>" + kPeriod5, VL_ERR_XML_TRUNCATED, 5},
        {"end inside the end tag", "<VORLANE><CONFIG>" + kPeriod5 + "</CONFIG", VL_ERR_XML_TRUNCATED, 5},
        {"nesting deeper than the path buffer", Nested(400), VL_ERR_XML_SYNTAX, 0},
        {"an element without a name", Wrap(kPeriod5 + "<></>"), VL_ERR_XML_SYNTAX, 5},
        {"a name longer than the path buffer", Wrap("<" + std::string(1100, 'N') + "/>"), VL_ERR_XML_SYNTAX, 0},
    };
    for (const Case& c : cases) {
        // Made anew for each case, or a period set by one text would hide that the next one set
        // nothing.
        Loaded target;
        EXPECT_EQ(Scan(c.text, &target), c.result) << c.what;
        EXPECT_EQ(target.config.period, c.period) << c.what;
    }
}

// LOG, NAV and TCXO have no tags of their own; their names are joined to the property name, so
// LEVEL inside LOG is looked up as LOG/LEVEL in the table of the surrounding tag.
TEST(XmlReader, UntaggedElementsBecomePathComponents)
{
    Loaded target;
    // The level is given by name and must arrive as the number 7, so the conversion of the table
    // row runs too. Only the config is passed in; it carries the pointer through which the
    // hardware object can be reached.
    ASSERT_EQ(Scan("<VORLANE><CONFIG><LOG><PROPERTY NAME=\"LEVEL\" VALUE=\"VLLOG_DEBUG3\"/></LOG>"
                   "<NAV><PROPERTY NAME=\"STATIC-NAV-PLATFORM-TYPE\" VALUE=\"3\"/></NAV></CONFIG>"
                   "<HARDWARE><TCXO><PROPERTY NAME=\"FREQ\" VALUE=\"16368000\"/></TCXO></HARDWARE></VORLANE>",
                   &target),
              VL_OK);
    EXPECT_EQ(target.config.logLevel, 7);
    EXPECT_EQ(target.config.platform, 3u);
    EXPECT_EQ(target.hardware.tcxoFrequency, 16368000u) << "HARDWARE works on the hardware object";
}

TEST(XmlReader, ValuesMaySpanLinesAndKeepTheirCharacters)
{
    // Shared by both scans on purpose: the name set by the first must still be there after the
    // second has refused its own.
    Loaded target;
    ASSERT_EQ(Scan(Wrap("<PROPERTY NAME=\"NAME\" VALUE=\"a &amp; b\"/>"), &target), VL_OK);
    EXPECT_STREQ(target.config.name, "a &amp; b") << "no entities";
    // The scanner takes a value across lines whole; a text row refuses the
    // line feed (it would not survive a channel), and the read goes on.
    ASSERT_EQ(Scan(Wrap("<PROPERTY NAME=\"NAME\" VALUE=\"c\nd\" /><PROPERTY NAME=\"PERIOD\" VALUE=\"\n5\"/>"), &target),
              VL_OK);
    EXPECT_STREQ(target.config.name, "a &amp; b");
    EXPECT_EQ(target.config.period, 5) << "a number may still begin on the next line";
}

// A text value is refused where it could break its attribute: the probe
// below, written raw, would make its reload set CONFIG/LOG/LEVEL instead.
TEST(XmlReader, TextValuesThatCouldEndTheirAttributeAreRefused)
{
    Loaded target;
    // A known old value, so that a refused set that had already written part of its text would
    // show.
    strcpy(target.config.name, "kept");
    // Written raw, the first probe would give the element VALUE="2" followed by a second
    // NAME="LOG/LEVEL". A later duplicate attribute wins, so the reload would set the log level to
    // 2. The others hold an angle bracket or a control character.
    const char* refused[] = {"2\" NAME=\"LOG/LEVEL", "a<b", "a>b", "tab\there", "cr\r", "bell\a", "del\x7f"};
    for (const char* text : refused) {
        VlVariant value{};
        value.type = VL_VARIANT_TEXT;
        value.value.text = text;
        EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/NAME", &value, &target.config), VL_ERR_PROPERTY_BAD_TEXT) << text;
        EXPECT_STREQ(target.config.name, "kept") << text;
        // The same rule asked without setting anything. The two must agree, or a text could be
        // accepted by a set and then be missing from the written file.
        EXPECT_FALSE(VlPropertyTextIsWritable(text)) << text;
    }
    VlVariant value{};
    value.type = VL_VARIANT_TEXT;
    // The other side of the rule: percent sign, ampersand, single quotes, backslash and bytes
    // above 0x7f are all accepted and stored unchanged, although 0x7f itself is refused above.
    value.value.text = "50% & 'single' caf\xc3\xa9 \\path/";
    EXPECT_EQ(VlPropertySet(gTestRoot, "CONFIG/NAME", &value, &target.config), VL_OK);
    EXPECT_STREQ(target.config.name, value.value.text);
}

// A NAME that the path buffer would cut is refused like a path too long:
// cut, it could name another property.
TEST(XmlReader, PropertyNamesTooLongForThePathEndTheRead)
{
    struct Case {
        std::string name;
        int32_t result;
    };
    // "CONFIG/" is followed by a NAME of up to 127 characters.
    const std::string justFits = "PERIOD" + std::string(121, '-');
    // 6 + 121 characters make exactly 127, VL_XML_PROPERTY_NAME_MAX. That name reads with result 0
    // although no property has it, since an unknown name is only skipped; one character more ends
    // the read with -18.
    const Case cases[] = {
        {justFits, VL_OK},
        {justFits + "X", VL_ERR_XML_SYNTAX},
        {"PERIOD" + std::string(200, '/'), VL_ERR_XML_SYNTAX},
    };
    for (const Case& c : cases) {
        Loaded target;
        // Three properties in a row tell the outcomes apart. Period 5 comes first, so a 7 would
        // mean that the long name was cut down to PERIOD; DRIFT comes last, so it is 1 only if the
        // read went on past the long name.
        const std::string text = Wrap(kPeriod5 + "<PROPERTY NAME=\"" + c.name + "\" VALUE=\"7\"/>" +
                                      "<PROPERTY NAME=\"DRIFT\" VALUE=\"1\"/>");
        EXPECT_EQ(Scan(text, &target), c.result) << c.name.size();
        EXPECT_EQ(target.config.period, 5) << "no cut name is applied";
        EXPECT_EQ(target.config.drift, c.result == VL_OK ? 1.0 : 0.0);
    }
    // Deep in the path the room left is what counts: a 100-character name
    // with only some 40 bytes of path left is refused, not cut.
    std::string open;
    // A level adds 23 characters to the text but 22 to the path, 21 letters and the slash. The
    // loop ends after 43 levels, which with "VORLANE/CONFIG/" take 961 of the 1024 bytes. The
    // nesting itself therefore fits, and a name of 100 is below the limit of 127, so the -18 can
    // only come from the room left.
    std::string close;
    while (open.size() < VL_XML_PATH_SIZE - 40) {
        open += "<ABCDEFGHIJKLMNOPQRSTU>";
        close += "</ABCDEFGHIJKLMNOPQRSTU>";
    }
    Loaded target;
    EXPECT_EQ(Scan(Wrap(open + "<PROPERTY NAME=\"" + std::string(100, 'N') + "\" VALUE=\"7\"/>" + close), &target),
              VL_ERR_XML_SYNTAX);
}

// Each refused property is logged with its line; the count goes on from the
// previous one, so a file of many refused properties costs one pass.
TEST(XmlReader, LineCountsOfRefusedPropertiesCostOnePass)
{
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "<PROPERTY NAME=\"NOPE\" VALUE=\"1\"/>\n";
    std::string document = Wrap("\n" + body);
    std::vector<char> text(document.begin(), document.end());
    text.push_back('\0');
    // Built by hand and passed straight to the recursive scanner, because VlXmlReadText does not
    // hand out countedBytes. The zeroed state has counted null, so the first count starts at text,
    // and checkOnly false, so the properties are really tried and logged.
    VlXmlParserState state{};
    state.cursor = text.data();
    state.text = text.data();
    uint32_t column = 0;
    uint32_t line = 0;
    Loaded target;
    ::testing::internal::CaptureStderr();
    // At depth 0 nothing is in force yet: no tag, no table and no property path begun, hence the
    // three nulls.
    ASSERT_EQ(VlXmlParserDoRead(gTestRootTags, &state, 0, &column, &line, &target.config, nullptr, nullptr, nullptr),
              VL_OK);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Counting from the start for every refused property would look at about half the document
    // 2000 times, some thousand times its size. Carrying the count forward keeps the sum within
    // one pass.
    EXPECT_LE(state.countedBytes, document.size());
    EXPECT_NE(log.find("xml line 2: property NOPE"), std::string::npos);
    EXPECT_NE(log.find("xml line 2001: property NOPE"), std::string::npos);
}

// A tag whose reader swaps the table: its PROPERTY elements reach the
// replaced table, and a negative reader result ends the read.
int32_t ReaderToNav(const char*, VlXmlAttribute*, void**, const VlPropertyEntry** ppTable, const VlXmlTag**)
{
    *ppTable = gTestNav;
    // Object and children are left as they came, so the values still land in the same config; only
    // the names are now looked up in the NAV table.
    return VL_OK;
}
// The pair behind the last attribute is empty, so a null first name means an element without
// attributes. The -77 is none of the scanner's codes, so the test can see that a reader's result
// comes back unchanged.
int32_t ReaderRefuses(const char*, VlXmlAttribute* attributes, void**, const VlPropertyEntry**, const VlXmlTag**)
{
    return attributes[0].name != nullptr ? -77 : VL_OK;
}
// SWAP names gTestConfig as its table, where the platform type is found only below NAV. The bare
// name used in the test therefore resolves only if the table put in by ReaderToNav is the one in
// force.
const VlXmlTag kSwapTags[] = {
    {.name = "SWAP", .writer = VlXmlDefaultWriter, .reader = ReaderToNav, .properties = gTestConfig},
    {.name = "REFUSE", .writer = VlXmlDefaultWriter, .reader = ReaderRefuses},
    {},
};
// The root needs a reader even though it has nothing of its own to do: a tag without one ends the
// read with -11.
const VlXmlTag kSwapRoot[] = {
    {.name = "VORLANE", .reader = VlXmlDefaultReader, .children = kSwapTags},
    {},
};

TEST(XmlReader, ReadersMayReplaceTheTableAndEndTheRead)
{
    TestHardware hardware;
    TestConfig config;
    config.hardware = &hardware;
    // The first SWAP sets 4, the REFUSE without attributes passes, and the one with A="1" ends the
    // read. The last SWAP is never reached, so platform stays 4 and does not become 9.
    std::string doc =
        "<VORLANE><SWAP><PROPERTY NAME=\"STATIC-NAV-PLATFORM-TYPE\" VALUE=\"4\"/></SWAP>"
        "<REFUSE/><REFUSE A=\"1\"/><SWAP><PROPERTY NAME=\"STATIC-NAV-PLATFORM-TYPE\" VALUE=\"9\"/></SWAP></VORLANE>";
    doc.push_back('\0');
    EXPECT_EQ(VlXmlReadText(doc.data(), kSwapRoot, &config, nullptr, nullptr), -77);
    EXPECT_EQ(config.platform, 4u);
}

TEST(XmlReader, ReportsTheLineOfAFault)
{
    // The stray text begins on the third line behind two blanks. Lines and columns count from 1,
    // so the fault is at 3, 3: at the first character that is not blank, not at the start of the
    // line.
    std::string doc = "<VORLANE>\n<CONFIG>\n  oops\n</CONFIG></VORLANE>";
    doc.push_back('\0');
    Loaded target;
    uint32_t line = 0;
    uint32_t column = 0;
    EXPECT_EQ(VlXmlReadText(doc.data(), gTestRootTags, &target.config, &line, &column), VL_ERR_XML_SYNTAX);
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(column, 3u);
}

// Records where each MARK element starts, as its reader sees it; a NEST
// element runs a read of its own inside the outer one.
std::vector<std::pair<uint32_t, uint32_t>> gMarks;
// Declared ahead because the definitions form a circle: kMarkTags needs both readers, and
// ReaderNests reads with kMarkRoot, which needs kMarkTags.
int32_t ReaderMarks(const char*, VlXmlAttribute*, void**, const VlPropertyEntry**, const VlXmlTag**);
int32_t ReaderNests(const char*, VlXmlAttribute*, void**, const VlPropertyEntry**, const VlXmlTag**);
const VlXmlTag kMarkTags[] = {
    {.name = "MARK", .reader = ReaderMarks},
    {.name = "NEST", .reader = ReaderNests},
    {},
};
const VlXmlTag kMarkRoot[] = {
    {.name = "VORLANE", .reader = VlXmlDefaultReader, .children = kMarkTags},
    {},
};
// Asks for the position from inside a reader call, the time at which the scanner has set it for
// this thread.
int32_t ReaderMarks(const char*, VlXmlAttribute*, void**, const VlPropertyEntry**, const VlXmlTag**)
{
    uint32_t line = 0;
    uint32_t column = 0;
    EXPECT_EQ(VlXmlCurrentPosition(&line, &column), VL_OK);
    gMarks.emplace_back(line, column);
    return VL_OK;
}
int32_t ReaderNests(const char*, VlXmlAttribute*, void**, const VlPropertyEntry**, const VlXmlTag**)
{
    std::string inner = "<VORLANE>\n\n\n\n\n\n\n\n<MARK/></VORLANE>";
    inner.push_back('\0');
    // No object is needed, as the text has no PROPERTY that would set a field.
    EXPECT_EQ(VlXmlReadText(inner.data(), kMarkRoot, nullptr, nullptr, nullptr), VL_OK);
    // Called after the nested read has ended, so what it records is the position of NEST in the
    // outer text. ReaderMarks uses none of its arguments.
    return ReaderMarks(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(XmlReader, ReadersSeeWhereTheirElementStarts)
{
    gMarks.clear();
    // Neither zero nor a plausible answer, so the checks show that the outputs are cleared even
    // when the call fails.
    uint32_t line = 7;
    uint32_t column = 7;
    EXPECT_EQ(VlXmlCurrentPosition(&line, &column), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(column, 0u);
    std::string doc = "<VORLANE><MARK/>\n  <MARK A=\"1\"\n B=\"2\"/>\n\n\t<NEST/> <MARK/></VORLANE>";
    doc.push_back('\0');
    ASSERT_EQ(VlXmlReadText(doc.data(), kMarkRoot, nullptr, nullptr, nullptr), VL_OK);
    // The nested read's mark, then the outer NEST's own position restored.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 10}, {2, 3}, {9, 1}, {5, 2}, {5, 10}};
    EXPECT_EQ(gMarks, expected);
    // The position belongs to a running read; once the outer one has returned, none may be left
    // behind.
    EXPECT_EQ(VlXmlCurrentPosition(&line, &column), VL_ERR_NULL_HANDLE);
}

using XmlFiles = RtDataTempRoot;

TEST_F(XmlFiles, LoadsTheConfigurationFixture)
{
    // Gives the fixture the name that VlConfigure builds from directory, name and ".xml".
    Place("config.xml", "/system/etc/SkytraceEngine.xml");
    Loaded target;
    ASSERT_EQ(VlConfigure(&target.config, "/system/etc/", "SkytraceEngine", gTestRootTags), VL_OK);
    EXPECT_EQ(target.config.logLevel, 7);
    EXPECT_EQ(target.config.platform, 16u);
    EXPECT_EQ(target.config.driftLimit, 0.5);
    EXPECT_STREQ(target.config.name, "Skytrace 50% test");
    EXPECT_EQ(target.config.enabled, 1);
    EXPECT_EQ(target.config.period, 172800);
    EXPECT_EQ(target.config.drift, -0.125);
    EXPECT_EQ(target.config.time.week, 2300);
    EXPECT_EQ(target.config.time.seconds, 345600u);
    EXPECT_EQ(target.config.time.nanoseconds, 7u);
    EXPECT_EQ(target.config.version, 0) << "read-only row not written";
    EXPECT_EQ(target.hardware.tcxoFrequency, 26000000u);
}

// Covers the ways a file read can fail and what each leaves in the target, with an empty file as
// the counterpart that succeeds.
TEST_F(XmlFiles, MissingFilesAndMalformedFiles)
{
    Loaded target;
    EXPECT_EQ(VlConfigure(&target.config, "/system/etc/", "absent", gTestRootTags), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VlXmlRead("/system/etc/absent.xml", gTestRootTags, &target.config), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VlXmlRead(nullptr, gTestRootTags, &target.config), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlXmlRead("/system/etc/absent.xml", nullptr, &target.config), VL_ERR_ARGUMENT);
    WriteFile("/data/vl/broken.xml", "<VORLANE><CONFIG>" + kPeriod5 + "<PROPERTY NAME=\"DRIFT\"");
    // The scanner alone would give -17 for this text and leave period at 5. The file reader makes
    // sure that the whole text reads before it applies anything, so the result is -38 and period
    // stays 0.
    EXPECT_EQ(VlXmlRead("/data/vl/broken.xml", gTestRootTags, &target.config), VL_ERR_XML_NOT_APPLIED);
    EXPECT_EQ(target.config.period, 0) << "not even what came before the fault is applied";
    // An element no tag knows, after one that sets a value.
    WriteFile("/data/vl/other.xml", Wrap(kPeriod5) + "<OTHER/>");
    Loaded other;
    EXPECT_EQ(VlXmlRead("/data/vl/other.xml", gTestRootTags, &other.config), VL_ERR_XML_NOT_APPLIED);
    EXPECT_EQ(other.config.period, 0);
    // An empty text is complete, not cut short: nothing is set and the result is 0.
    WriteFile("/data/vl/empty.xml", "");
    EXPECT_EQ(VlXmlRead("/data/vl/empty.xml", gTestRootTags, &other.config), VL_OK);
    // A name too long for the path is refused as an argument. It is not cut and looked up, which
    // would give the code of a missing file instead.
    const std::string longName(300, 'n');
    EXPECT_EQ(VlConfigure(&target.config, "/data/vl/", longName.c_str(), gTestRootTags), VL_ERR_ARGUMENT);
}

TEST_F(XmlFiles, AMalformedFileIsLoggedWithItsLine)
{
    WriteFile("/data/vl/broken.xml", "<VORLANE>\n<CONFIG>\n" + kPeriod5 + "\n<PROPERTY NAME=\"DRIFT\"");
    Loaded target;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(VlXmlRead("/data/vl/broken.xml", gTestRootTags, &target.config), VL_ERR_XML_NOT_APPLIED);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("/data/vl/broken.xml: malformed at line 4"), std::string::npos) << log;
    EXPECT_NE(log.find("not applied"), std::string::npos) << log;
}

TEST_F(XmlFiles, SkippedPropertiesAreLogged)
{
    WriteFile("/data/vl/skip.xml", Wrap("<PROPERTY NAME=\"NOPE\" VALUE=\"1\"/>"));
    Loaded target;
    ::testing::internal::CaptureStderr();
    // An unknown property leaves the text well formed, so the caller gets 0; the log line, with
    // the code in brackets, is the only sign that a value was not taken.
    EXPECT_EQ(VlXmlRead("/data/vl/skip.xml", gTestRootTags, &target.config), VL_OK);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("property NOPE = \"1\" not applied (-9)"), std::string::npos) << log;
}

TEST_F(XmlFiles, ConfigureWithoutDirectoryUsesTheWorkingFolder)
{
    Loaded target;
    // The code for a missing file shows that a null directory is accepted and the path built from
    // the name alone.
    EXPECT_EQ(VlConfigureFromXML(&target.config, nullptr, "surely-not-here", gTestRootTags), VL_ERR_FILE_NOT_FOUND);
}

TEST_F(XmlFiles, WriterFormat)
{
    Loaded source;
    source.config.logLevel = 3;
    // Above 2147483647, so a row written or read as a signed 32-bit number would not come back the
    // same.
    source.config.platform = 4000000000u;
    strcpy(source.config.name, "50% x");
    source.config.enabled = 1;
    source.config.period = -60;
    source.config.drift = 0.25;
    source.config.driftLimit = 1;
    // Filled in although the writer leaves the value of TIME empty; with zeros the test could not
    // tell an omitted time from an unset one.
    source.config.time = AgpsTime{.week = 1, .seconds = 2, .nanoseconds = 3};
    source.config.version = 12;
    source.hardware.tcxoFrequency = 26000000;
    ASSERT_EQ(VlXmlWrite("/data/vl/out.xml", &gTestRootTags[0], &source.config), VL_OK);
    // Fixes the format byte for byte: one tab per level, rows in table order, numbers with a
    // fraction at six decimals. HIDDEN appears as an empty pair, since a branch is written even
    // when no leaf in it is, while SYSTEM has no content and takes the short form.
    const std::string expected =
        "<VORLANE>\n"
        "\t<CONFIG>\n"
        "\t\t<LOG>\n"
        "\t\t\t<PROPERTY NAME=\"LEVEL\" VALUE=\"3\"/>\n"
        "\t\t</LOG>\n"
        "\t\t<NAV>\n"
        "\t\t\t<PROPERTY NAME=\"STATIC-NAV-PLATFORM-TYPE\" VALUE=\"4000000000\"/>\n"
        "\t\t\t<PROPERTY NAME=\"DRIFT-LIMIT\" VALUE=\"1.000000\"/>\n"
        "\t\t</NAV>\n"
        "\t\t<PROPERTY NAME=\"NAME\" VALUE=\"50% x\"/>\n"
        "\t\t<PROPERTY NAME=\"ENABLED\" VALUE=\"TRUE\"/>\n"
        "\t\t<PROPERTY NAME=\"PERIOD\" VALUE=\"-60\"/>\n"
        "\t\t<PROPERTY NAME=\"DRIFT\" VALUE=\"0.250000\"/>\n"
        "\t\t<PROPERTY NAME=\"TIME\" VALUE=\"\"/>\n"
        "\t\t<PROPERTY NAME=\"VERSION\" VALUE=\"12\"/>\n"
        "\t\t<HIDDEN>\n"
        "\t\t</HIDDEN>\n"
        "\t</CONFIG>\n"
        "\t<HARDWARE>\n"
        "\t\t<TCXO>\n"
        "\t\t\t<PROPERTY NAME=\"FREQ\" VALUE=\"26000000\"/>\n"
        "\t\t</TCXO>\n"
        "\t</HARDWARE>\n"
        "\t<SYSTEM/>\n"
        "</VORLANE>\n";
    EXPECT_EQ(ReadFile("/data/vl/out.xml"), expected);
    Loaded back;
    // The file holds VERSION, which can be read but not set. Reading it back must still give 0,
    // because a row that refuses its value is skipped.
    ASSERT_EQ(VlXmlRead("/data/vl/out.xml", gTestRootTags, &back.config), VL_OK);
    EXPECT_STREQ(back.config.name, "50% x") << "a percent sign is no format";
    EXPECT_EQ(back.config.platform, 4000000000u);
    EXPECT_EQ(back.config.period, -60);
}

// A text that reached a field by another road than a set (here: directly)
// is never written: the leaf is left out, so the reload cannot be led to
// another property.
TEST_F(XmlFiles, UnwritableTextsAreLeftOutOfEveryFile)
{
    Loaded source;
    source.config.logLevel = 3;
    strcpy(source.config.name, "2\" NAME=\"LOG/LEVEL");
    ASSERT_EQ(VlXmlWrite("/data/vl/out.xml", &gTestRootTags[0], &source.config), VL_OK);
    // The second road to a file, through the property engine. It writes blanks around the equals
    // sign, which is why both spellings of the attribute are searched for below.
    ASSERT_EQ(VlPropertySave(gTestRoot, "CONFIG", 0, "/data/vl/state.xml", 4096, &source.config), VL_OK);
    for (const char* file : {"/data/vl/out.xml", "/data/vl/state.xml"}) {
        const std::string text = ReadFile(file);
        EXPECT_EQ(text.find("NAME=\"NAME\""), std::string::npos) << file;
        EXPECT_EQ(text.find("NAME = \"NAME\""), std::string::npos) << file;
        Loaded back;
        ASSERT_EQ(VlXmlRead(file, gTestRootTags, &back.config), VL_OK);
        // NAME stands behind LOG in the file, so a probe that had been written would overwrite the
        // 3 with its own 2 on reload.
        EXPECT_EQ(back.config.logLevel, 3) << file;
        EXPECT_STREQ(back.config.name, "") << file;
    }
}

TEST_F(XmlFiles, ATreeLoadsWritesAndReadsBackEqual)
{
    Place("config.xml", "/system/etc/SkytraceEngine.xml");
    Loaded first;
    ASSERT_EQ(VlConfigure(&first.config, "/system/etc/", "SkytraceEngine", gTestRootTags), VL_OK);

    // The writer's form: GPS times are written empty, everything else survives.
    ASSERT_EQ(VlXmlWrite("/data/vl/SkytraceEngine.xml", &gTestRootTags[0], &first.config), VL_OK);
    Loaded second;
    ASSERT_EQ(VlConfigure(&second.config, "/data/vl/", "SkytraceEngine", gTestRootTags), VL_OK);
    // The writer puts out GPS times empty, so the time is cleared in a copy before the comparison;
    // first keeps its own for the serialiser's part.
    TestConfig withoutTime = first.config;
    withoutTime.time = {};
    // The two configs point at different hardware objects, so equality can hold only if that
    // pointer is left out of it. The hardware value is therefore compared separately.
    EXPECT_TRUE(second.config == withoutTime);
    EXPECT_EQ(second.hardware.tcxoFrequency, first.hardware.tcxoFrequency);

    // The serialiser's form (state files): everything survives, GPS time included.
    char text[2048];
    uint32_t length = 0;
    ASSERT_EQ(VlPropertySerialize(gTestRoot, "CONFIG", 0, text, sizeof text, &length, &first.config), VL_OK);
    ASSERT_EQ(VlPropertySave(gTestRoot, "CONFIG", 0, "/data/vl/state.xml", 2048, &first.config), VL_OK);
    // Save and serialise must produce the same bytes, and length does not include a terminator, or
    // the strings would differ by one.
    EXPECT_EQ(ReadFile("/data/vl/state.xml"), std::string(text, length));
    Loaded third;
    ASSERT_EQ(VlConfigure(&third.config, "/data/vl/", "state", gTestRootTags), VL_OK);
    EXPECT_TRUE(third.config == first.config);
}

TEST_F(XmlFiles, AFailedWriteKeepsTheOldFile)
{
    // A child without a writer makes the root's default writer fail after the file has been
    // opened. This tests the replacement itself: what was begun goes to the file beside it and is
    // removed, and the old one is never touched.
    static const VlXmlTag kNoWriterChild[] = {{.name = "CONFIG"}, {}};
    static const VlXmlTag kRoot = {.name = "VORLANE", .writer = VlXmlDefaultWriter, .children = kNoWriterChild};
    static const VlXmlTag kNoWriter = {.name = "VORLANE"};
    WriteFile("/data/vl/keep.xml", "old");
    Loaded source;
    EXPECT_EQ(VlXmlWrite("/data/vl/keep.xml", &kRoot, &source.config), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(ReadFile("/data/vl/keep.xml"), "old");
    EXPECT_FALSE(std::filesystem::exists(Real("/data/vl/keep.xml.tmp")));
    // Here the root has no writer, which gives -3, a different code from that of a child without
    // one.
    EXPECT_EQ(VlXmlWrite("/data/vl/keep.xml", &kNoWriter, &source.config), VL_ERR_FAILED);
    EXPECT_EQ(VlXmlWrite("/data/nofolder/x.xml", &kRoot, &source.config), VL_ERR_FILE_OPEN);
    EXPECT_EQ(VlXmlWrite(nullptr, &kRoot, &source.config), VL_ERR_ARGUMENT);
}

// Every open, write, close and rename of a write, failed one at a time:
// an error each time, the old file whole, no temporary file behind.
TEST_F(XmlFiles, WritesFailCleanlyAtEveryCall)
{
    Place("config.xml", "/system/etc/SkytraceEngine.xml");
    Loaded source;
    ASSERT_EQ(VlConfigure(&source.config, "/system/etc/", "SkytraceEngine", gTestRootTags), VL_OK);
    for (const VlOsFaultKind kind :
         {VL_OS_FAULT_ALLOC, VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE, VL_OS_FAULT_RENAME}) {
        // Put back for each kind of fault, because the run without a fault at the end of the
        // previous kind has replaced the file with a good one.
        WriteFile("/data/vl/SkytraceEngine.xml", "previous");
        // Repeats the write with the nth call of this kind failing. The run in which no fault was
        // injected must come last: the others expect to find "previous", and it overwrites that.
        VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] { return VlXmlWrite("/data/vl/SkytraceEngine.xml", &gTestRootTags[0], &source.config); },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0) << VlFaultKindName(kind) << " " << run.nth;
                EXPECT_FALSE(std::filesystem::exists(Real("/data/vl/SkytraceEngine.xml.tmp")))
                    << VlFaultKindName(kind) << " " << run.nth;
                if (run.injected) {
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_EQ(ReadFile("/data/vl/SkytraceEngine.xml"), "previous")
                        << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    // With no call left to fail, the write must succeed and its file must load
                    // back equal, apart from the time.
                    ASSERT_EQ(run.result, VL_OK) << VlFaultKindName(kind);
                    Loaded back;
                    ASSERT_EQ(VlConfigure(&back.config, "/data/vl/", "SkytraceEngine", gTestRootTags), VL_OK);
                    TestConfig withoutTime = source.config;
                    withoutTime.time = {};
                    EXPECT_TRUE(back.config == withoutTime) << VlFaultKindName(kind);
                }
            });
    }
}

// Reads under failed allocations and opens: the error, nothing applied
// halfway from a text that was never read, no block left.
TEST_F(XmlFiles, ReadsFailCleanlyAtEveryCall)
{
    Place("config.xml", "/system/etc/SkytraceEngine.xml");
    for (const VlOsFaultKind kind : {VL_OS_FAULT_ALLOC, VL_OS_FAULT_OPEN, VL_OS_FAULT_CLOSE}) {
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] {
                // Local to the run, so values from an earlier run cannot make a failed read look
                // complete. The check below cannot see it, so its content is judged here.
                Loaded target;
                const int32_t result = VlConfigure(&target.config, "/system/etc/", "SkytraceEngine", gTestRootTags);
                // Turns a read that reports success without having applied the period into a
                // failure, so that it cannot pass for a good run.
                if (result == VL_OK && target.config.period != 172800) return VL_ERR_FAILED;
                return result;
            },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0) << VlFaultKindName(kind) << " " << run.nth;
                // A failed close of a file already read loses nothing.
                if (run.injected && kind != VL_OS_FAULT_CLOSE) {
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    EXPECT_EQ(run.result, VL_OK) << VlFaultKindName(kind) << " " << run.nth;
                }
            });
        // Makes sure that at least one call of each kind was really failed; otherwise the checks
        // above would hold without testing anything.
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
}

}  // namespace
