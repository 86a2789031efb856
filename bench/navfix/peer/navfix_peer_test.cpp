// navfix on the simulated sky's RINEX files against the simulator's truth
// and against Debian's rnx2rtkp (single point, same models) epoch by epoch.
// rnx2rtkp is installed by scripts/setup: its absence fails the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "bench/navfix/navfix_run.h"
#include "engine/testing/device_root.h"

namespace {

struct Xyz {
    double v[3];
};

double Dist(const Xyz& a, const Xyz& b)
{
    return std::sqrt(std::pow(a.v[0] - b.v[0], 2) + std::pow(a.v[1] - b.v[1], 2) + std::pow(a.v[2] - b.v[2], 2));
}

int Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string f; std::getline(ss, f, sep);) out.push_back(f);
    return out;
}

// Standard output and error of a command, and its exit status.
int Capture(const std::string& command, std::string* pOutput)
{
    pOutput->clear();
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) pOutput->append(buffer, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// navfix's CSV rows: time of week, ECEF, status, 3-D accuracy, clock bias.
struct Row {
    long week;
    double tow;
    Xyz p;
    int status;
    double accuracy3d, clockBias;
};

std::vector<Row> ReadRows(const std::string& path)
{
    std::vector<Row> out;
    const std::vector<std::string> lines = Lines(path);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = Split(lines[i], ',');
        if (f.size() < 18) continue;
        out.push_back(Row{std::stol(f[0]), std::stod(f[1]), Xyz{{std::stod(f[2]), std::stod(f[3]), std::stod(f[4])}},
                          std::stoi(f[8]), std::stod(f[15]), std::stod(f[17])});
    }
    return out;
}

// The simulator's receiver truth by second of week: position and clock (m).
struct Truth {
    Xyz p;
    double clock;
};

std::map<long, Truth> ReadTruth(const std::string& path)
{
    std::map<long, Truth> out;
    const std::vector<std::string> rows = Lines(path);
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = Split(rows[i], ',');
        if (f.size() < 29) continue;
        out[std::lround(std::stod(f[2]))] =
            Truth{Xyz{{std::stod(f[22]), std::stod(f[23]), std::stod(f[24])}}, std::stod(f[28]) * 299792458.0};
    }
    return out;
}

class NavfixPeer : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/navfix-peer.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_FALSE(VlTestSharedFile("data/brdc0010.22n").empty()) << "shared data missing";
    }
    void TearDown() override { Shell("rm -rf '" + dir_ + "'"); }

    // A static receiver in Munich on the shared broadcast file moved to week 2400.
    void Simulate(bool ionosphere, bool troposphere, double seconds)
    {
        std::ofstream s(dir_ + "/scenario.txt");
        s << "start = 2400 522000\n"
          << "ephemeris = " << VlTestSharedFile("data/brdc0010.22n") << "\n"
          << "position = 48.1372 11.5756 519.0\n"
          << "clock_offset = 3e-4\nclock_drift = 0.7\n"
          << "ionosphere = " << (ionosphere ? "on" : "off") << "\n"
          << "troposphere = " << (troposphere ? "on" : "off") << "\n"
          << "noise = off\nelevation_mask = 5\ncn0 = 45\n";
        s.close();
        const std::string sim = std::string(SKYSIM_BINARY) + " truth " + dir_ + "/scenario.txt --duration " +
                                std::to_string(seconds) + " --quiet";
        ASSERT_EQ(Shell(sim + " --rinex " + dir_ + "/obs.o --nav " + dir_ + "/nav.n"), 0);
        ASSERT_EQ(Shell(sim + " --csv " + dir_ + "/truth.csv"), 0);
        const std::vector<std::string> truth = Lines(dir_ + "/truth.csv");
        ASSERT_GT(truth.size(), 1u);
        const std::vector<std::string> f = Split(truth[1], ',');
        ASSERT_GT(f.size(), 25u);
        truth_ = Xyz{{std::stod(f[22]), std::stod(f[23]), std::stod(f[24])}};
    }

    // navfix's fixes by epoch second.
    std::map<long, Xyz> Navfix(bool ionosphere, bool troposphere)
    {
        const std::string models =
            std::string(ionosphere ? " --iono on" : " --iono off") + (troposphere ? " --tropo on" : " --tropo off");
        EXPECT_EQ(Shell(std::string(NAVFIX_BINARY) + " " + dir_ + "/obs.o " + dir_ + "/nav.n -o " + dir_ +
                        "/navfix.csv --quiet" + models),
                  0);
        std::map<long, Xyz> out;
        const std::vector<std::string> lines = Lines(dir_ + "/navfix.csv");
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::vector<std::string> f = Split(lines[i], ',');
            if (f.size() < 9 || f[8] != "0") continue;
            out[std::lround(std::stod(f[1]))] = Xyz{{std::stod(f[2]), std::stod(f[3]), std::stod(f[4])}};
        }
        return out;
    }

    // rnx2rtkp single-point fixes (ECEF) by GPS second of week.
    std::map<long, Xyz> Rtklib(bool ionosphere, bool troposphere)
    {
        std::ofstream conf(dir_ + "/rtk.conf");
        conf << "pos1-posmode=single\npos1-frequency=l1\npos1-elmask=0\npos1-navsys=1\n"
             << "pos1-ionoopt=" << (ionosphere ? "brdc" : "off") << "\n"
             << "pos1-tropopt=" << (troposphere ? "saas" : "off") << "\n"
             << "pos1-sateph=brdc\nout-solformat=xyz\nout-timesys=gpst\nout-timeform=tow\nout-timendec=3\n";
        conf.close();
        EXPECT_EQ(
            Shell("rnx2rtkp -k " + dir_ + "/rtk.conf -o " + dir_ + "/rtk.pos " + dir_ + "/obs.o " + dir_ + "/nav.n"),
            0);
        std::map<long, Xyz> out;
        for (const std::string& l : Lines(dir_ + "/rtk.pos")) {
            if (l.empty() || l[0] == '%') continue;
            std::stringstream ss(l);
            double week, tow, x, y, z;
            if (ss >> week >> tow >> x >> y >> z) out[std::lround(tow)] = Xyz{{x, y, z}};
        }
        return out;
    }

    std::string dir_;
    Xyz truth_{};
};

// The simulator's own files of the default sky (a nominal constellation
// with a plane at 180 degrees) read as they are.
TEST_F(NavfixPeer, ReadsTheSimulatorsOwnFilesOfTheDefaultSky)
{
    const std::string sim =
        std::string(SKYSIM_BINARY) + " truth " + SIM_SCENARIOS + "/default.txt --duration 10 --quiet";
    ASSERT_EQ(Shell(sim + " --rinex " + dir_ + "/obs.o --nav " + dir_ + "/nav.n"), 0);
    std::string output;
    ASSERT_EQ(Capture(std::string(NAVFIX_BINARY) + " " + dir_ + "/obs.o " + dir_ + "/nav.n -o " + dir_ + "/fix.csv",
                      &output),
              0)
        << output;
    const std::vector<Row> rows = ReadRows(dir_ + "/fix.csv");
    ASSERT_EQ(rows.size(), 11u);
    for (const Row& r : rows) EXPECT_EQ(r.status, 0) << r.tow;
}

// The usage is asked for and succeeds; a navigation file without a usable
// record and a run without a single fix fail with a word why.
TEST_F(NavfixPeer, HelpSucceedsAndRunsWithoutFixesFail)
{
    Simulate(true, true, 5.0);
    {
        std::ofstream header(dir_ + "/header.n");
        for (const std::string& l : Lines(dir_ + "/nav.n")) {
            header << l << "\n";
            if (l.find("END OF HEADER") != std::string::npos) break;
        }
        std::ofstream cut(dir_ + "/cut.n");
        int n = 0;
        for (const std::string& l : Lines(dir_ + "/nav.n")) {
            cut << l << "\n";
            if (l.find("END OF HEADER") != std::string::npos) n = 1;
            if (n > 0 && ++n > 5) break;  // the first record cut short
        }
    }
    const std::string navfix = std::string(NAVFIX_BINARY) + " " + dir_ + "/obs.o ";
    struct Case {
        std::string command;
        int status;
        const char* says;
    } cases[] = {
        {std::string(NAVFIX_BINARY) + " --help", 0, "usage: navfix"},
        {navfix + dir_ + "/header.n -o /dev/null", 1, "no usable ephemeris record"},
        {navfix + dir_ + "/cut.n -o /dev/null", 1, "no usable ephemeris record"},
        {navfix + dir_ + "/nav.n -o /dev/null --seed 49.85,11.5756,519", 1, "no fix in 6 epochs"},
        {navfix + dir_ + "/nav.n -o /dev/null --track --quiet --seed 49.85,11.5756,519", 1, "no fix in 6 epochs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string output;
        EXPECT_EQ(Capture(c.command, &output), c.status);
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

// Both modes take the models off alike: on a sky without atmosphere, with
// the models off, the track meets the truth as the first fixes do; its CSV
// carries the receiver's clock bias.
TEST_F(NavfixPeer, TrackingTakesTheModelsOffAsTheFirstFixesDoAndReportsTheClock)
{
    Simulate(false, false, 60.0);
    const std::map<long, Truth> truth = ReadTruth(dir_ + "/truth.csv");
    for (const char* mode : {"", " --track"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(Shell(std::string(NAVFIX_BINARY) + " " + dir_ + "/obs.o " + dir_ + "/nav.n -o " + dir_ +
                        "/fix.csv --quiet --iono off --tropo off" + mode),
                  0);
        const std::vector<Row> rows = ReadRows(dir_ + "/fix.csv");
        ASSERT_EQ(rows.size(), 61u);
        double worst = 0.0, worstClock = 0.0;
        for (size_t i = 5; i < rows.size(); ++i) {
            const auto t = truth.find(std::lround(rows[i].tow));
            ASSERT_NE(t, truth.end());
            ASSERT_EQ(rows[i].status, 0);
            worst = std::fmax(worst, Dist(rows[i].p, t->second.p));
            worstClock = std::fmax(worstClock, std::fabs(rows[i].clockBias - t->second.clock));
        }
        EXPECT_LT(worst, 1.0) << "m from the truth";
        EXPECT_LT(worstClock, 3.0) << "m of clock bias";
    }
}

TEST(NavfixPeerSetup, RtklibIsInstalled)
{
    EXPECT_EQ(Shell("command -v rnx2rtkp"), 0) << "rnx2rtkp missing: scripts/setup installs rtklib";
}

TEST_F(NavfixPeer, NoiseFreeSkyWithoutAtmosphereMatchesTruthAndRtklib)
{
    Simulate(false, false, 60.0);
    const std::map<long, Xyz> fixes = Navfix(false, false);
    const std::map<long, Xyz> peer = Rtklib(false, false);
    ASSERT_EQ(fixes.size(), 61u);
    ASSERT_GE(peer.size(), 55u);
    int compared = 0;
    for (const auto& [tow, p] : fixes) {
        // Tolerance: the code phase is carried in single precision (about
        // 2 cm per range), as the chip reports it.
        EXPECT_LT(Dist(p, truth_), 0.5) << tow;
        const auto it = peer.find(tow);
        if (it == peer.end()) continue;
        EXPECT_LT(Dist(p, it->second), 0.2) << tow;
        ++compared;
    }
    EXPECT_GE(compared, 55);
}

// The ionosphere is the same broadcast model in all three; the troposphere
// is not: the simulator and rnx2rtkp use Saastamoinen, the engine the
// modified Hopfield model, so with it on the comparison is with the truth.
TEST_F(NavfixPeer, WithTheIonosphereMatchesRtklibOnTheSameModel)
{
    Simulate(true, false, 30.0);
    const std::map<long, Xyz> fixes = Navfix(true, false);
    const std::map<long, Xyz> peer = Rtklib(true, false);
    ASSERT_EQ(fixes.size(), 31u);
    int compared = 0;
    double worstPeer = 0.0, worstTruth = 0.0;
    for (const auto& [tow, p] : fixes) {
        worstTruth = std::fmax(worstTruth, Dist(p, truth_));
        const auto it = peer.find(tow);
        if (it == peer.end()) continue;
        worstPeer = std::fmax(worstPeer, Dist(p, it->second));
        ++compared;
    }
    EXPECT_GE(compared, 25);
    EXPECT_LT(worstPeer, 0.2);
    EXPECT_LT(worstTruth, 0.5);
}

TEST_F(NavfixPeer, WithBothLayersStaysNearTheTruthAndTheSaastamoinenPeer)
{
    Simulate(true, true, 30.0);
    const std::map<long, Xyz> fixes = Navfix(true, true);
    const std::map<long, Xyz> peer = Rtklib(true, true);
    ASSERT_EQ(fixes.size(), 31u);
    double worstPeer = 0.0, worstTruth = 0.0;
    for (const auto& [tow, p] : fixes) {
        worstTruth = std::fmax(worstTruth, Dist(p, truth_));
        const auto it = peer.find(tow);
        if (it != peer.end()) worstPeer = std::fmax(worstPeer, Dist(p, it->second));
    }
    // Hopfield and Saastamoinen differ by centimetres at the zenith and some
    // decimetres at 5 degrees; the fix moves by less than a metre.
    EXPECT_LT(worstTruth, 1.0);
    EXPECT_LT(worstPeer, 1.0);
    std::printf("with troposphere: worst %.3f m from the truth, %.3f m from rnx2rtkp\n", worstTruth, worstPeer);
}

// With Gaussian range noise of sigma the mean square 3-D error is sigma^2
// times the mean PDOP^2 (equal weights: one C/N0 for all satellites).
TEST_F(NavfixPeer, WithNoiseTheErrorFollowsPdopTimesTheNoise)
{
    Simulate(false, false, 120.0);
    std::ifstream obs(dir_ + "/obs.o"), navIn(dir_ + "/nav.n");
    NavfixNavData nav;
    NavfixObsHeader header;
    std::string error;
    ASSERT_TRUE(NavfixReadNav(navIn, &nav, &error)) << error;
    ASSERT_TRUE(NavfixReadObsHeader(obs, &header, &error)) << error;
    NavfixOptions options;
    options.ionosphere = options.troposphere = false;
    NavfixSession session;
    ASSERT_EQ(NavfixSessionOpen(&session, nav, header, options, &error), 0) << error;
    constexpr double kSigma = 3.0;  // m
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, kSigma);
    NavfixObsEpoch epoch;
    double sumErr2 = 0.0, sumPdop2 = 0.0;
    int n = 0;
    while (NavfixReadObsEpoch(obs, &header, &epoch, &error) == 1) {
        for (int32_t i = 0; i < epoch.count; ++i) epoch.pseudoRange[i] += noise(rng);
        NavfixEpochFix fix;
        ASSERT_GE(NavfixSolveEpoch(&session, epoch, &fix), 0);
        const Xyz p{{fix.fix.ecefX, fix.fix.ecefY, fix.fix.ecefZ}};
        sumErr2 += std::pow(Dist(p, truth_), 2);
        sumPdop2 += fix.fix.pdop * fix.fix.pdop;
        ++n;
    }
    NavfixSessionClose(&session);
    ASSERT_EQ(n, 121);
    const double ratio = sumErr2 / (sumPdop2 * kSigma * kSigma);
    // 121 epochs x 3 degrees of freedom: the ratio's spread is about 0.07.
    EXPECT_GT(ratio, 0.7);
    EXPECT_LT(ratio, 1.3);
}

// The tracking manager on a noise-free drive with manoeuvres no filter can
// follow at once: east at 15 m/s, a corner to north in no time, a stop in no
// time. Most Doppler rows fail the gates at the corner; the velocity must be
// won back (through the history's regression) and follow the truth, and the
// stop must end in a standstill with zero velocity and a still heading.
TEST_F(NavfixPeer, TrackingWinsTheVelocityBackAfterACornerAndStandsAtTheStop)
{
    {
        std::ofstream s(dir_ + "/scenario.txt");
        s << "start = 2400 522000\nephemeris = " << VlTestSharedFile("data/brdc0010.22n") << "\n"
          << "position = 48.1372 11.5756 519.0\n"
          << "waypoint = 48.1372 11.5756 519.0 0\n"
          << "waypoint = 48.1372 11.5877 519.0 15\n"
          << "waypoint = 48.1453 11.5877 519.0 15\n"
          << "clock_offset = 1e-4\nclock_drift = 0.5\ncn0 = 45\nelevation_mask = 10\nnoise = off\n";
    }
    const std::string sim = std::string(SKYSIM_BINARY) + " truth " + dir_ + "/scenario.txt --duration 180 --quiet";
    ASSERT_EQ(Shell(sim + " --rinex " + dir_ + "/obs.o --nav " + dir_ + "/nav.n"), 0);
    ASSERT_EQ(Shell(sim + " --csv " + dir_ + "/truth.csv"), 0);

    // Truth by second of week: north and east velocity, from the ECEF velocity at the position.
    struct Motion {
        double north, east;
    };
    std::map<long, Motion> truth;
    const std::vector<std::string> rows = Lines(dir_ + "/truth.csv");
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = Split(rows[i], ',');
        ASSERT_GE(f.size(), 28u);
        const double p[3] = {std::stod(f[22]), std::stod(f[23]), std::stod(f[24])};
        const double v[3] = {std::stod(f[25]), std::stod(f[26]), std::stod(f[27])};
        const double lon = std::atan2(p[1], p[0]);
        const double lat = std::atan2(p[2], std::hypot(p[0], p[1]));  // geocentric: enough for directions
        const double n =
            -std::sin(lat) * std::cos(lon) * v[0] - std::sin(lat) * std::sin(lon) * v[1] + std::cos(lat) * v[2];
        const double e = -std::sin(lon) * v[0] + std::cos(lon) * v[1];
        truth[std::lround(std::stod(f[2]))] = Motion{n, e};
    }
    ASSERT_GT(truth.size(), 170u);
    // The corner: the first second heading north; the stop: the first second at rest.
    long corner = -1, stop = -1;
    for (const auto& [tow, m] : truth) {
        if (corner < 0 && m.north > 7.5) corner = tow;
        if (corner >= 0 && stop < 0 && std::hypot(m.north, m.east) < 0.01) stop = tow;
    }
    ASSERT_GT(corner, 0);
    ASSERT_GT(stop, corner + 30);
    ASSERT_LT(stop, truth.rbegin()->first - 30);

    std::ifstream obs(dir_ + "/obs.o"), navIn(dir_ + "/nav.n");
    NavfixNavData nav;
    NavfixObsHeader header;
    std::string error;
    ASSERT_TRUE(NavfixReadNav(navIn, &nav, &error)) << error;
    ASSERT_TRUE(NavfixReadObsHeader(obs, &header, &error)) << error;
    NavfixSession session;
    ASSERT_EQ(NavfixSessionOpen(&session, nav, header, NavfixOptions{}, &error), 0) << error;
    NavfixObsEpoch epoch;
    double worstVelocity = 0.0, worstStopSpeed = 0.0, worstHeadingTurn = 0.0;
    int invalid = 0, judged = 0, notStanding = 0;
    long firstStanding = -1;
    double stopHeading = -1.0;
    while (NavfixReadObsEpoch(obs, &header, &epoch, &error) == 1) {
        NavfixEpochFix fix;
        NavfixTrackEpoch(&session, epoch, &fix);
        const long tow = std::lround(epoch.time.seconds + epoch.time.nanoseconds * 1e-9);
        const auto t = truth.find(tow);
        if (t == truth.end() || session.tracking == nullptr) continue;
        if (fix.fix.status != NAV_FIX_STATUS_VALID) {
            ++invalid;
            continue;
        }
        // Moving and a few epochs away from the manoeuvres.
        if ((tow >= truth.begin()->first + 5 && tow < corner - 1) || (tow >= corner + 6 && tow < stop - 1)) {
            worstVelocity = std::fmax(worstVelocity,
                                      std::hypot(fix.fix.velNorth - t->second.north, fix.fix.velEast - t->second.east));
            ++judged;
        }
        const double standing = session.tracking->standingFlag;
        if (tow >= stop && firstStanding < 0 && standing > 0.0) firstStanding = tow - stop;
        if (tow >= stop + 8) {
            if (!(standing > 0.0)) ++notStanding;
            worstStopSpeed = std::fmax(worstStopSpeed, std::hypot(fix.fix.velNorth, fix.fix.velEast));
            if (stopHeading < 0.0) stopHeading = fix.fix.heading;
            double turn = std::fabs(fix.fix.heading - stopHeading);
            worstHeadingTurn = std::fmax(worstHeadingTurn, std::fmin(turn, 360.0 - turn));
        }
    }
    NavfixSessionClose(&session);
    std::printf("sharp drive: worst velocity error %.3f m/s over %d epochs, standing %ld s after the stop\n",
                worstVelocity, judged, firstStanding);
    EXPECT_EQ(invalid, 0) << "epochs without a valid fix";
    EXPECT_GT(judged, 100);
    EXPECT_LT(worstVelocity, 0.5) << "velocity error (m/s) away from the manoeuvres";
    EXPECT_GE(firstStanding, 0) << "standing never engaged during the stop";
    EXPECT_LE(firstStanding, 8) << "standing engaged late (s after the stop)";
    EXPECT_EQ(notStanding, 0) << "stop epochs without standing";
    EXPECT_EQ(worstStopSpeed, 0.0) << "speed while stopped (m/s)";
    EXPECT_EQ(worstHeadingTurn, 0.0) << "heading turning while stopped (deg)";
}

// The tracking manager on a turning drive (the 100-m circle at 7.8 m/s)
// with the measurements gone for a while: as the simulator writes it (epochs
// without satellites) and as a logger would (no epochs at all). No valid fix
// lies beyond three times its 3-D accuracy; fixes come again within 10 s of
// the measurements' return and follow the truth within 5 m from the second
// epoch after it on.
TEST_F(NavfixPeer, TrackingAfterAGapOnATurn)
{
    std::string circle;
    for (const std::string& l : Lines(std::string(SIM_SCENARIOS) + "/circle.txt"))
        if (l.rfind("start", 0) != 0) circle += l + "\n";
    circle += "start = 2400 522000\n";
    {
        std::ofstream s(dir_ + "/truth.txt");
        s << circle;
    }
    ASSERT_EQ(Shell(std::string(SKYSIM_BINARY) + " truth " + dir_ + "/truth.txt --quiet --csv " + dir_ + "/truth.csv"),
              0);
    const std::map<long, Truth> truth = ReadTruth(dir_ + "/truth.csv");
    ASSERT_GT(truth.size(), 300u);
    const long start = truth.begin()->first;
    for (int gap : {10, 30, 60}) {
        {
            std::ofstream s(dir_ + "/gap.txt");
            s << circle << "outage = 100 " << gap << "\n";
        }
        ASSERT_EQ(Shell(std::string(SKYSIM_BINARY) + " truth " + dir_ + "/gap.txt --quiet --rinex " + dir_ +
                        "/empty.o --nav " + dir_ + "/nav.n"),
                  0);
        // The logger's form: the epoch lines without satellites left out.
        {
            std::ofstream cut(dir_ + "/missing.o");
            bool body = false;
            for (const std::string& l : Lines(dir_ + "/empty.o")) {
                const bool empty = body && l.size() >= 32 && l.size() <= 33 && l.substr(28) == "0  0";
                if (!empty) cut << l << "\n";
                if (l.find("END OF HEADER") != std::string::npos) body = true;
            }
        }
        for (const char* form : {"empty", "missing"}) {
            SCOPED_TRACE(std::to_string(gap) + " s, " + form);
            ASSERT_EQ(Shell(std::string(NAVFIX_BINARY) + " " + dir_ + "/" + form + ".o " + dir_ + "/nav.n -o " + dir_ +
                            "/fix.csv --quiet --track"),
                      0);
            const std::vector<Row> rows = ReadRows(dir_ + "/fix.csv");
            ASSERT_GT(rows.size(), 250u);
            int beyond = 0, far = 0, valid = 0;
            double worstRatio = 0.0;
            long again = -1;
            for (const Row& r : rows) {
                const long tow = std::lround(r.tow);
                EXPECT_EQ(r.week, 2400) << tow;  // every row carries its epoch's time
                if (r.status != 0) continue;
                ++valid;
                const auto t = truth.find(tow);
                ASSERT_NE(t, truth.end()) << tow;
                const double error = Dist(r.p, t->second.p);
                worstRatio = std::fmax(worstRatio, error / std::fmax(r.accuracy3d, 1e-3));
                if (error > 3.0 * r.accuracy3d) ++beyond;
                const long back = start + 100 + gap;
                if (again < 0 && tow >= back) again = tow - back;
                if (tow >= back + 2 && tow < back + 60 && error > 5.0) ++far;
            }
            std::printf("gap %d s (%s): %d valid fixes, worst error / accuracy %.2f, fixes %ld s after the return\n",
                        gap, form, valid, worstRatio, again);
            EXPECT_EQ(beyond, 0) << "valid fixes beyond three times their accuracy";
            EXPECT_GE(again, 0) << "no fix after the gap";
            EXPECT_LE(again, 10) << "s to the first fix after the gap";
            EXPECT_EQ(far, 0) << "fixes more than 5 m off after the return";
        }
    }
}

}  // namespace

// The tracking manager at the end of the 100-m circle: the stop comes in no
// time, the track overshoots it, and while standing the filter takes little
// of the ranges. Noise-free ranges that contradict the held position must
// win it back within a few epochs, to the least-squares fix's decimetres.
TEST_F(NavfixPeer, TrackingAtAStopFollowsRangesThatContradictTheHeldPosition)
{
    std::string circle;
    for (const std::string& l : Lines(std::string(SIM_SCENARIOS) + "/circle.txt"))
        if (l.rfind("start", 0) != 0) circle += l + "\n";
    {
        std::ofstream s(dir_ + "/circle.txt");
        s << circle << "start = 2400 522000\n";
    }
    const std::string sim = std::string(SKYSIM_BINARY) + " truth " + dir_ + "/circle.txt --quiet";
    ASSERT_EQ(Shell(sim + " --rinex " + dir_ + "/obs.o --nav " + dir_ + "/nav.n"), 0);
    ASSERT_EQ(Shell(sim + " --csv " + dir_ + "/truth.csv"), 0);
    const std::map<long, Truth> truth = ReadTruth(dir_ + "/truth.csv");
    ASSERT_GT(truth.size(), 300u);
    // The stop: the first second the truth stands where it stood a second before.
    long stop = -1;
    for (auto it = std::next(truth.begin()); it != truth.end() && stop < 0; ++it)
        if (Dist(it->second.p, std::prev(it)->second.p) < 1e-3) stop = std::prev(it)->first;
    ASSERT_GT(stop, truth.begin()->first + 200);
    ASSERT_LT(stop, truth.rbegin()->first - 60);

    for (const char* mode : {"", " --track"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(Shell(std::string(NAVFIX_BINARY) + " " + dir_ + "/obs.o " + dir_ + "/nav.n -o " + dir_ +
                        "/fix.csv --quiet" + mode),
                  0);
        double worst = 0.0, at5 = -1.0;
        int standing = 0;
        for (const Row& r : ReadRows(dir_ + "/fix.csv")) {
            const long tow = std::lround(r.tow);
            if (tow < stop + 5) continue;
            ASSERT_EQ(r.status, 0) << tow;
            const double error = Dist(r.p, truth.at(tow).p);
            if (tow == stop + 5) at5 = error;
            if (tow >= stop + 10) worst = std::fmax(worst, error);
            ++standing;
        }
        std::printf("stop%s: %.2f m off 5 s after it, at worst %.2f m from 10 s after it to the end\n", mode, at5,
                    worst);
        EXPECT_GT(standing, 60);
        EXPECT_LT(worst, 0.3) << "m off the truth while standing";
    }
}
