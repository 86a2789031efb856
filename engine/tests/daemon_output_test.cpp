// What a client reads from the daemon on the simulated sky, checked against
// the scenario's truth (never against the engine's own arithmetic): standard
// output holds nothing but whole sentences with valid checksums, GSV's C/N0
// is the satellites', GSA's DOPs are those of the used satellites' true
// directions, and the system lists the engine's threads by their names.
#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/daemon_process.h"
#include "engine/tests/gpsd_watch.h"
#include "sim/scenario.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLeapSeconds = 18;  // GPS minus UTC, as the shipped configuration and the sky have it
// Epochs with a 3-D fix the checks look at: a minute, since the medians of
// the start mode's first seconds alone swing by 2.5 dB.
constexpr int kFixedEpochs = 60;
// dB-Hz, per satellite, of the medians: the window the reported C/N0 lies
// in around the sky's, the 2 dB a client is promised. The report keeps each
// satellite's best of about 6 s of results, each its SNR plus the factor of
// its kind and length (non-coherent ones read about 0.4 dB below the sky,
// 512-ms coherent ones 0.7 dB above, the best of six a dB above their
// median); the sentence cuts to whole dB-Hz (up to 1 dB down). A bonus on
// top of the factor reads 2 to 5 dB above, a lost factor 7 to 18 dB below,
// the start modes' blocks across bit edges without their loss 2 dB below.
constexpr double kCn0Window = 2.0;
constexpr double kDopTolerance = 0.1;                     // beyond the sentence's one decimal (0.05)
constexpr auto kTrackingRun = std::chrono::seconds(180);  // of gpsd's fixes after its first
constexpr double kHorizontalM = 10;                       // gpsd's fixes from the sky's receiver

std::vector<std::string> Split(const std::string& s, char by)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(s);
    while (std::getline(in, field, by)) out.push_back(field);
    if (!s.empty() && s.back() == by) out.emplace_back();
    return out;
}

// True for "$<body>*HH\r" with HH the XOR of the body.
bool WholeSentence(const std::string& line)
{
    static const std::regex form("\\$([A-Z]{5},[^*\r\n$]*)\\*([0-9A-F]{2})\r");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return false;
    uint8_t sum = 0;
    for (char c : m[1].str()) sum ^= static_cast<uint8_t>(c);
    return std::stoi(m[2].str(), nullptr, 16) == sum;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// DOPs of unit line-of-sight directions (east, north, up) with a clock
// column: Q = (H'H)^-1 by Gauss-Jordan with partial pivoting.
bool Dops(const std::vector<std::array<double, 3>>& los, double* pdop, double* hdop, double* vdop)
{
    double a[4][8] = {};
    for (const auto& u : los) {
        const double row[4] = {u[0], u[1], u[2], 1};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) a[r][c] += row[r] * row[c];
    }
    for (int r = 0; r < 4; ++r) a[r][4 + r] = 1;
    for (int c = 0; c < 4; ++c) {
        int p = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        if (std::fabs(a[p][c]) < 1e-12) return false;
        std::swap(a[p], a[c]);
        const double d = a[c][c];
        for (double& x : a[c]) x /= d;
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
        }
    }
    *hdop = std::sqrt(a[0][4] + a[1][5]);
    *vdop = std::sqrt(a[2][6]);
    *pdop = std::sqrt(a[0][4] + a[1][5] + a[2][6]);
    return true;
}

// One second of output: the fix's UTC second of the day, GSA's used PRNs and
// DOPs, GSV's C/N0 by PRN.
struct Epoch {
    int utcSecondOfDay = -1;
    bool fixed3d = false;
    std::vector<int> used;
    double pdop = 0, hdop = 0, vdop = 0;
    std::map<int, double> cn0;
};

std::vector<Epoch> Epochs(const std::vector<std::string>& lines)
{
    std::vector<Epoch> epochs;
    for (const std::string& line : lines) {
        if (!WholeSentence(line)) continue;  // the checks below say so; a line still being written
        const std::string body = line.substr(0, line.find('*'));
        const std::vector<std::string> f = Split(body, ',');
        if (f[0] == "$GPGGA" && f.size() > 1 && f[1].size() >= 6) {
            Epoch e;
            e.utcSecondOfDay =
                std::stoi(f[1].substr(0, 2)) * 3600 + std::stoi(f[1].substr(2, 2)) * 60 + std::stoi(f[1].substr(4, 2));
            epochs.push_back(e);
        } else if (epochs.empty()) {
            continue;
        } else if (f[0] == "$GPGSA" && f.size() >= 18) {
            Epoch& e = epochs.back();
            e.fixed3d = f[2] == "3";
            for (int i = 3; i < 15; ++i)
                if (!f[i].empty()) e.used.push_back(std::stoi(f[i]));
            if (!f[15].empty()) {
                e.pdop = std::stod(f[15]);
                e.hdop = std::stod(f[16]);
                e.vdop = std::stod(f[17]);
            }
        } else if (f[0] == "$GPGSV") {
            // Groups of PRN, elevation, azimuth and C/N0 from field 4 on.
            for (size_t i = 4; i + 3 < f.size(); i += 4) {
                if (f[i].empty() || f[i + 3].empty()) continue;
                epochs.back().cn0[std::stoi(f[i])] = std::stod(f[i + 3]);
            }
        }
    }
    return epochs;
}

std::vector<std::string> ThreadNames(pid_t pid)
{
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(d);
    return names;
}

// A number or string field of a gpsd JSON report; NaN / empty when absent.
double JsonNumber(const std::string& report, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\":(-?[0-9.eE+-]+)"))) return NAN;
    return std::stod(m[1].str());
}
std::string JsonText(const std::string& report, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
    return m[1].str();
}

// Seconds since the sky's start of a gpsd time ("2026-12-28T04:17:40.000Z",
// UTC); NaN when it is not one.
double SkySeconds(const sim::SimWorld& world, const std::string& utc)
{
    tm parts{};
    const char* rest = strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (rest == nullptr) return NAN;
    const double fraction = *rest == '.' ? std::atof(rest) : 0;
    const int64_t gps = static_cast<int64_t>(timegm(&parts)) - 315964800 + kLeapSeconds;  // GPS epoch 1980-01-06
    return static_cast<double>(gps - world.sc.startWhole) + fraction;
}

// Horizontal distance (m) of two points (degrees) a few metres apart.
double HorizontalM(double lat1, double lon1, double lat2, double lon2)
{
    constexpr double kA = 6378137.0, kE2 = 6.69437999014e-3;  // WGS-84
    const double phi = lat1 * M_PI / 180, s = std::sin(phi);
    const double w = std::sqrt(1 - kE2 * s * s);
    const double north = (lat2 - lat1) * M_PI / 180 * kA * (1 - kE2) / (w * w * w);
    const double east = (lon2 - lon1) * M_PI / 180 * kA / w * std::cos(phi);
    return std::hypot(north, east);
}

TEST(DaemonOutput, CleanSentencesWithTheSkysCn0AndTheUsedSatellitesDops)
{
    sim::SimScenario sc;
    std::string why;
    ASSERT_TRUE(sim::SimScenarioLoad(SKYTRACE_DEFAULT_SKY, sc, why)) << why;
    // The same sky as the chip's: it starts now, and sentences are mapped to
    // it by their GPS second of the day.
    sim::SimWorld world;
    ASSERT_TRUE(sim::SimWorldMake(sc, world, why)) << why;
    VlDaemonProcess d;
    ASSERT_TRUE(d.Start({{"SKYTRACE_SKY", SKYTRACE_DEFAULT_SKY}}));
    ASSERT_TRUE(d.WaitFor(kRunning)) << d.Err();

    // The threads carry the engine's names while it runs (ps -L, top -H).
    const std::vector<std::string> names = ThreadNames(d.Pid());
    for (const char* engineThread : {"_FM_", "MANT", "OTPT", "JOBE", "WDOG"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), engineThread), names.end()) << engineThread;
    }

    // A cold start on the default sky, then kFixedEpochs seconds of 3-D fixes.
    auto fixed = [&] {
        int n = 0;
        for (const Epoch& e : Epochs(Split(d.Out(), '\n'))) n += e.fixed3d && !e.cn0.empty();
        return n;
    };
    const auto end = std::chrono::steady_clock::now() + 200s;
    while (fixed() < kFixedEpochs + 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    const std::string out = d.Out();

    // A thread that starts is news, not an error: its line's level says so.
    int started = 0;
    for (const std::string& line : Split(d.Err(), '\n')) {
        if (line.find("Create Thread [") == std::string::npos) continue;
        ++started;
        EXPECT_NE(line.find("SkytraceEngine I "), std::string::npos) << line;
    }
    EXPECT_GT(started, 0);
    std::vector<std::string> lines = Split(out, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();

    // Nothing but whole sentences: a log line in the stream breaks a client.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(WholeSentence(line)) << line;

    std::vector<Epoch> epochs = Epochs(lines);
    epochs.erase(std::remove_if(epochs.begin(), epochs.end(), [](const Epoch& e) { return !e.fixed3d; }), epochs.end());
    ASSERT_GE(epochs.size(), static_cast<size_t>(kFixedEpochs))
        << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);

    const int startOfDay = static_cast<int>((world.sc.startWhole - kLeapSeconds) % 86400);
    std::map<int, std::vector<double>> reported, truth;
    int dopsChecked = 0;
    for (const Epoch& e : epochs) {
        // Receiver seconds since the sky's start, from the sentence's UTC.
        int t = e.utcSecondOfDay - startOfDay;
        if (t < -43200) t += 86400;
        sim::SimRxTruth rx{};
        std::map<int, sim::SimSatTruth> sky;
        for (const sim::SimSatTruth& s : sim::SimTruthAt(world, t, &rx)) sky[s.prn] = s;
        for (const auto& [prn, cn0] : e.cn0) {
            if (sky.count(prn) == 0 || cn0 <= 0) continue;
            reported[prn].push_back(cn0);
            truth[prn].push_back(sky[prn].cn0);
        }
        std::vector<std::array<double, 3>> los;
        for (int prn : e.used) {
            ASSERT_EQ(sky.count(prn), 1u) << "used PRN " << prn << " is not in the sky at " << t;
            const double el = sky[prn].elevation * M_PI / 180, az = sky[prn].azimuth * M_PI / 180;
            los.push_back({std::cos(el) * std::sin(az), std::cos(el) * std::cos(az), std::sin(el)});
        }
        double pdop = 0, hdop = 0, vdop = 0;
        if (los.size() < 4 || !Dops(los, &pdop, &hdop, &vdop)) continue;
        SCOPED_TRACE("UTC second " + std::to_string(e.utcSecondOfDay));
        EXPECT_NEAR(e.pdop, pdop, kDopTolerance);
        EXPECT_NEAR(e.hdop, hdop, kDopTolerance);
        EXPECT_NEAR(e.vdop, vdop, kDopTolerance);
        ++dopsChecked;
    }
    EXPECT_GE(dopsChecked, kFixedEpochs);
    ASSERT_GE(reported.size(), 4u);
    for (const auto& [prn, values] : reported) {
        const double above = Median(values) - Median(truth[prn]);
        EXPECT_LE(std::fabs(above), kCn0Window) << "PRN " << prn << " reads " << above << " dB-Hz off the sky";
    }
}

// gpsd, as a client of the TCP channel would run it, reads a cold start and
// the tracking run that follows: from its first fix on, every fix it reports
// is 3-D and within 10 m of the sky's receiver.
TEST(DaemonOutput, DISABLED_GpsdReportsThreeDimensionalFixesOnTheSkyForTheWholeTrackingRun)
{
    ASSERT_EQ(access(kVlGpsd, X_OK), 0) << "gpsd is missing (scripts/setup installs it)";
    sim::SimScenario sc;
    std::string why;
    ASSERT_TRUE(sim::SimScenarioLoad(SKYTRACE_DEFAULT_SKY, sc, why)) << why;
    sim::SimWorld world;
    ASSERT_TRUE(sim::SimWorldMake(sc, world, why)) << why;
    const uint16_t enginePort = VlTestFreePort();
    VlDaemonProcess d(true, enginePort, true);
    ASSERT_TRUE(d.Start({{"SKYTRACE_SKY", SKYTRACE_DEFAULT_SKY}}));
    ASSERT_TRUE(d.WaitFor(kRunning)) << d.Err();
    ASSERT_TRUE(d.NmeaAvailable()) << d.Err();
    const std::string source = "tcp://127.0.0.1:" + std::to_string(enginePort);
    VlGpsdWatch gpsd;
    ASSERT_TRUE(gpsd.Start(d.Root().Root(), source));

    // A cold start, then kTrackingRun of gpsd's reports.
    std::vector<std::string> fixes;  // TPVs from the first with mode 3 on
    auto end = std::chrono::steady_clock::now() + 150s;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::string> reports;
        ASSERT_TRUE(gpsd.Reports(&reports)) << "gpsd closed the connection: " << gpsd.Pending();
        for (const std::string& r : reports) {
            if (JsonText(r, "class") != "TPV" || JsonText(r, "device") != source) continue;
            if (fixes.empty() && JsonNumber(r, "mode") != 3) continue;
            if (fixes.empty()) end = std::chrono::steady_clock::now() + kTrackingRun;
            fixes.push_back(r);
        }
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    ASSERT_FALSE(fixes.empty()) << "gpsd reported no 3-D fix within the cold start";

    // gpsd reports every second it read.
    EXPECT_GE(fixes.size(), static_cast<size_t>(kTrackingRun.count() * 9 / 10));
    int off = 0;
    double worst = 0;
    for (const std::string& r : fixes) {
        const double t = SkySeconds(world, JsonText(r, "time"));
        const double lat = JsonNumber(r, "lat"), lon = JsonNumber(r, "lon");
        bool good = JsonNumber(r, "mode") == 3 && !std::isnan(t) && !std::isnan(lat) && !std::isnan(lon);
        if (good) {
            const sim::SimRxTruth rx = sim::SimReceiverAt(world.sc, t);
            const double m = HorizontalM(rx.lat, rx.lon, lat, lon);
            worst = std::max(worst, m);
            good = m <= kHorizontalM;
        }
        if (!good && ++off <= 5) ADD_FAILURE() << "gpsd's report after its first fix: " << r;
    }
    EXPECT_EQ(off, 0) << "of " << fixes.size() << " reports; the farthest " << worst << " m";
}

}  // namespace
