// navfix on the simulated sky's RINEX files against the simulator's truth
// and against Debian's rnx2rtkp (single point, same models) epoch by epoch.
// rnx2rtkp is installed by scripts/setup: its absence fails the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
