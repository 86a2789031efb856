/*
 * Checks the RINEX readers in two ways: on simulated sky files kept as test data, and on short
 * texts put together in memory, where one field at a time can be made odd or wrong. The
 * observation tests read the header first and then hand the same header object to the epoch
 * reader, which takes its column numbers from it. The navigation tests compare packed integers
 * with the decimal values of the file through their scale factors, then look ephemerides up by
 * satellite and time. Failures are recognised by the start or a phrase of the error text, so the
 * wording of those messages is part of what is tested.
 */
#include "bench/navfix/rinex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

// NAVFIX_TESTDATA is a string macro supplied by the build, so the tests do not depend on the
// working directory.
std::string Testdata(const char* name)
{
    return std::string(NAVFIX_TESTDATA) + "/" + name;
}

// RINEX header labels start in column 61, hence the resize to 60: shorter text is padded with
// blanks and longer text would be cut.
std::string Label(std::string text, const char* label)
{
    text.resize(60, ' ');
    return text + label + "\n";
}

std::string ObsHeader(const std::string& types)
{
    return Label("     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE") +
           Label("  4177973.9805   855760.8515  4727457.1880", "APPROX POSITION XYZ") + types +
           Label("", "END OF HEADER");
}

TEST(RinexObs, ReadsTheSimulatorsFile)
{
    std::ifstream in(Testdata("sky.obs"));
    NavfixObsHeader h;
    std::string error;
    ASSERT_TRUE(NavfixReadObsHeader(in, &h, &error)) << error;
    EXPECT_TRUE(h.hasApprox);
    EXPECT_DOUBLE_EQ(h.approxEcef[0], 4177973.9805);
    EXPECT_EQ(h.typeCount, 3);
    EXPECT_EQ(h.c1, 0);
    EXPECT_EQ(h.d1, 1);
    EXPECT_EQ(h.s1, 2);
    NavfixObsEpoch e;
    int epochs = 0;
    while (NavfixReadObsEpoch(in, &h, &e, &error) == 1) {
        EXPECT_EQ(e.time.week, 2400);
        // The file's epochs are one second apart from 522000, so the loop counter doubles as the
        // expected offset.
        EXPECT_EQ(e.time.seconds, 522000u + epochs);
        EXPECT_GE(e.count, 6);
        EXPECT_GT(e.pseudoRange[0], 1.9e7);
        EXPECT_EQ(e.snr[0], 45.0);
        ++epochs;
    }
    EXPECT_EQ(epochs, 3);
}

TEST(RinexObs, ContinuationLinesEventsAndOtherSystems)
{
    // Six types (two lines per satellite), 13 satellites (two list lines),
    // a GLONASS satellite left out, an event record skipped.
    std::string text = ObsHeader(Label("     6    L1    C1    D1    S1    P2    L2", "# / TYPES OF OBSERV"));
    // With event flag 4 the number after it counts the records that follow, here one comment line,
    // and not satellites.
    text += " 22  1  1  0  0  0.0000000  4  1\n" + Label("event comment", "COMMENT");
    // An epoch line has room for 12 satellites, so the thirteenth goes to a continuation line
    // indented by 32 blanks.
    text += " 22  1  1  0  0  1.5000000  0 13G01G02G03G04G05G06G07G08G09G10G11R12\n";
    text += "                                G13\n";
    // One record per listed satellite, R12 included, because the reader has to step over its lines
    // too. Five values of 16 columns fill the first line and the sixth starts a second one.
    for (int i = 0; i < 13; ++i) {
        char line[200];
        std::snprintf(line, sizeof line, "%14.3f  %14.3f  %14.3f  %14.3f  %14.3f  \n%14.3f\n", 1.0, 2.0e7 + i,
                      -100.0 * i, 40.0 + i, 3.0, 4.0);
        text += line;
    }
    std::istringstream in(text);
    NavfixObsHeader h;
    std::string error;
    ASSERT_TRUE(NavfixReadObsHeader(in, &h, &error)) << error;
    EXPECT_EQ(h.c1, 1);
    NavfixObsEpoch e;
    ASSERT_EQ(NavfixReadObsEpoch(in, &h, &e, &error), 1) << error;
    EXPECT_EQ(e.time.week, 2190);
    // 1 January 2022 is a Saturday, day 6 of the GPS week: 6 x 86400 = 518400, plus the 1.5 s of
    // the epoch line.
    EXPECT_EQ(e.time.seconds, 518401u);
    EXPECT_EQ(e.time.nanoseconds, 500000000u);
    // R12 is dropped and the list closes up, so G13 sits at index 11 while its values come from i
    // = 12: range 2.0e7 + 12 and SNR 40 + 12 = 52.
    ASSERT_EQ(e.count, 12);
    EXPECT_EQ(e.prn[11], 13);
    EXPECT_EQ(e.pseudoRange[11], 2.0e7 + 12);
    EXPECT_EQ(e.doppler[1], -100.0);
    EXPECT_EQ(e.snr[11], 52.0);
    EXPECT_EQ(NavfixReadObsEpoch(in, &h, &e, &error), 0);
}

TEST(RinexObs, ErrorsNameTheirLine)
{
    const struct {
        std::string text;
        const char* where;
    } cases[] = {
        {Label("     3.04           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE"), "line 1"},
        {Label("     2.11           N: GPS NAV DATA", "RINEX VERSION / TYPE"), "line 1"},
        {ObsHeader(""), "line 3"},
        {ObsHeader(Label("     1    L1", "# / TYPES OF OBSERV")), "line 4"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        NavfixObsHeader h;
        std::string error;
        EXPECT_FALSE(NavfixReadObsHeader(in, &h, &error));
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
    // The epoch line announces two satellites but the data ends after the first.
    std::string cut = ObsHeader(Label("     1    C1", "# / TYPES OF OBSERV")) +
                      " 22  1  1  0  0  0.0000000  0  2G01G02\n" + "  20000000.000\n";
    std::istringstream in(cut);
    NavfixObsHeader h;
    std::string error;
    ASSERT_TRUE(NavfixReadObsHeader(in, &h, &error));
    NavfixObsEpoch e;
    EXPECT_EQ(NavfixReadObsEpoch(in, &h, &e, &error), -1);
    EXPECT_NE(error.find("cut short"), std::string::npos);
    // Month 13 and day 45 sit in a well-formed line, so the values themselves must be checked and
    // not just the columns.
    std::istringstream garbage(ObsHeader(Label("     1    C1", "# / TYPES OF OBSERV")) +
                               " 22 13 45  0  0  0.0000000  0  1G01\n  1.0\n");
    ASSERT_TRUE(NavfixReadObsHeader(garbage, &h, &error));
    EXPECT_EQ(NavfixReadObsEpoch(garbage, &h, &e, &error), -1);
}

TEST(RinexNav, PacksTheBroadcastValuesAndTheIonosphere)
{
    std::ifstream in(Testdata("sky.nav"));
    NavfixNavData nav;
    std::string error;
    ASSERT_TRUE(NavfixReadNav(in, &nav, &error)) << error;
    ASSERT_EQ(nav.records.size(), 6u);
    ASSERT_TRUE(nav.hasIono);
    // 1.2107E-08 s = 13 x 2^-30; 1.1674E+05 s = 57 x 2^11.
    EXPECT_EQ(nav.iono.alpha0, 13);
    EXPECT_EQ(nav.iono.beta0, 57);
    EXPECT_EQ(nav.iono.beta3, 17);
    const EphemerisData& e = nav.records[0].packed;
    // Packed fields are read by value (no reference to an unaligned member).
    EXPECT_EQ(int{e.prn}, 1);
    EXPECT_EQ(int{e.week}, 2400);
    // The broadcast field counts in steps of 16 s, so 518400 s is stored as 32400.
    EXPECT_EQ(int{e.toe}, 518400 / 16);
    // af0 4.691267386079D-04 s and sqrtA 5.153674995422D+03 on their scale factors.
    EXPECT_NEAR(int32_t{e.af0} * std::ldexp(1.0, -31), 4.691267386079e-04, std::ldexp(1.0, -32));
    // The tolerance is half a step of the field (2^-19 here, 2^-31 for af0), which holds only if
    // the packing rounds to nearest.
    EXPECT_NEAR(uint32_t{e.sqrtA} * std::ldexp(1.0, -19), 5.153674995422e+03, std::ldexp(1.0, -20));
    // The broadcast angle is in semicircles and the file's in radians, hence the factor pi. Half a
    // step is about 7.3e-10 rad, just under the tolerance.
    EXPECT_NEAR(int32_t{e.m0} * std::ldexp(1.0, -31) * 3.141592653589793, -6.242942382352e-01, 1e-9);
    // One hour after the toe of 518400 s, inside the 4-hour limit.
    const AgpsTime t = {2400, 522000, 0};
    const NavfixNavRecord* r = NavfixPickEphemeris(nav, 1, t);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(int{r->packed.prn}, 1);
    EXPECT_EQ(NavfixPickEphemeris(nav, 7, t), nullptr);
    // 540000 s is 6 hours past that toe, so the record exists but is too old to be picked.
    const AgpsTime later = {2400, 522000 + 5 * 3600, 0};
    EXPECT_EQ(NavfixPickEphemeris(nav, 1, later), nullptr);
}

TEST(RinexNav, OutOfRangeTermsAndBadFilesAreRefused)
{
    std::ifstream in(Testdata("sky.nav"));
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // An eccentricity of 1.5 does not fit the broadcast field.
    const size_t at = text.find("1.121813920327D-02");
    ASSERT_NE(at, std::string::npos);
    // Both numbers are 18 characters long, so the fixed columns after the field do not move.
    text.replace(at, 18, "1.500000000000D+00");
    std::istringstream bad(text);
    NavfixNavData nav;
    std::string error;
    EXPECT_FALSE(NavfixReadNav(bad, &nav, &error));
    EXPECT_NE(error.find("broadcast range"), std::string::npos) << error;
    std::istringstream notNav("hello\n");
    EXPECT_FALSE(NavfixReadNav(notNav, &nav, &error));
    EXPECT_EQ(error.rfind("line 1", 0), 0u);
}

}  // namespace
