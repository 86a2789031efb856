// End-to-end support: a device root seeded for a tracking start (shipped
// configuration with a loopback NMEA port, the scenario's ephemerides and
// ionosphere as the engine's aiding files, the reference position with the
// scenario's start as its timestamp), the daemon started under it, its NMEA
// read from the TCP channel, and the scenario's truth to check it against.
// Parsing and checks here share nothing with the engine. Test code only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/aiding/testing/sim_rinex.h"
#include "engine/tests/daemon_process.h"
#include "sim/ephemeris.h"
#include "sim/scenario.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// The scenario file; with SKYTRACE_E2E_SEED set (the time-to-first-fix
// bench), a copy of it whose noise takes that seed.
inline std::string ScenarioPath(const char* name)
{
    const std::string path = std::string(SKYTRACE_E2E_DIR) + "/" + name;
    const char* seed = std::getenv("SKYTRACE_E2E_SEED");
    if (seed == nullptr || *seed == '\0') return path;
    const std::string copy = "/tmp/skytrace-e2e-" + std::to_string(getpid()) + "-" + seed + "-" + name;
    std::ifstream in(path);
    std::ofstream out(copy);
    out << in.rdbuf() << "\nseed = " << seed << "\n";
    return out ? copy : path;
}

// A copy of a scenario file starting at a fixed GPS time (s since the GPS
// epoch), with SKYTRACE_E2E_SEED's noise seed as ScenarioPath gives it: a
// sky that follows the wall clock when the time is now, and whose truth the
// test knows to the second. The tag keeps copies of one test apart.
inline std::string ScenarioStartingAt(const std::string& path, int64_t startWhole, const std::string& tag)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const char* seed = std::getenv("SKYTRACE_E2E_SEED");
    const std::string copy = "/tmp/skytrace-e2e-" + std::to_string(getpid()) + "-" + tag + "-" + name;
    std::ifstream in(path);
    std::ofstream out(copy);
    out << in.rdbuf() << "\nstart = " << startWhole / sim::kSecondsPerWeek << " "
        << startWhole % sim::kSecondsPerWeek << "\n";
    if (seed != nullptr && *seed != '\0') out << "seed = " << seed << "\n";
    out.close();
    return out ? copy : std::string();
}

// A free loopback port: bound, read back and released for the daemon.
inline uint16_t FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline EphemerisData Packed(const sim::SimEphemeris& e)
{
    return orbit_ref::ToPacked(SimEphemerisToRinex(e));
}

// A stored record against the scenario's, field by field.
inline void ExpectSameEphemeris(const EphemerisData& d, const sim::SimEphemeris& e)
{
    const EphemerisData want = Packed(e);
    EXPECT_EQ(d.prn, want.prn);
    EXPECT_EQ(d.health, want.health);
    EXPECT_EQ(d.iode, want.iode);
    EXPECT_EQ(d.toe, want.toe);
    EXPECT_EQ(d.week, want.week);
    EXPECT_EQ(d.crc, want.crc);
    EXPECT_EQ(d.crs, want.crs);
    EXPECT_EQ(d.cic, want.cic);
    EXPECT_EQ(d.cis, want.cis);
    EXPECT_EQ(d.cuc, want.cuc);
    EXPECT_EQ(d.cus, want.cus);
    EXPECT_EQ(d.e, want.e);
    EXPECT_EQ(d.m0, want.m0);
    EXPECT_EQ(d.sqrtA, want.sqrtA);
    EXPECT_EQ(d.deltaN, want.deltaN);
    EXPECT_EQ(d.omega0, want.omega0);
    EXPECT_EQ(d.omegaDot, want.omegaDot);
    EXPECT_EQ(d.i0, want.i0);
    EXPECT_EQ(d.idot, want.idot);
    EXPECT_EQ(d.omega, want.omega);
    EXPECT_EQ(d.tgd, want.tgd);
    EXPECT_EQ(d.toc, want.toc);
    EXPECT_EQ(d.af0, want.af0);
    EXPECT_EQ(d.af1, want.af1);
    EXPECT_EQ(d.af2, want.af2);
}

// The almanac record of an ephemeris, at the 4096-s epoch at or before its
// toe (the orbit moved there by its mean motion and node rate).
inline AlmanacData AlmanacOf(const sim::SimEphemeris& e)
{
    AlmanacData a{};
    const uint8_t toa = static_cast<uint8_t>(static_cast<int64_t>(e.toe) / 4096);
    const double dt = toa * 4096.0 - e.toe;
    const double n = std::sqrt(sim::kMu) / std::pow(e.sqrtA, 3.0) + e.deltaN;
    a.prn = static_cast<uint8_t>(e.prn);
    a.health = static_cast<uint8_t>(e.health);
    a.week = static_cast<uint16_t>(e.week);
    a.toa = toa;
    a.e = static_cast<uint16_t>(std::llround(e.e / std::ldexp(1.0, -21)));
    a.deltaI = static_cast<int32_t>(std::llround((e.i0 / sim::kGpsPi - 0.3) / std::ldexp(1.0, -19)));
    a.m0 = static_cast<int32_t>(
        std::llround(std::remainder(e.m0 + n * dt, 2 * sim::kGpsPi) / sim::kGpsPi / std::ldexp(1.0, -23)));
    a.sqrtA = static_cast<uint32_t>(std::llround(e.sqrtA / std::ldexp(1.0, -11)));
    a.omega0 = static_cast<int32_t>(
        std::llround(std::remainder(e.omega0 + e.omegaDot * dt, 2 * sim::kGpsPi) / sim::kGpsPi / std::ldexp(1.0, -23)));
    a.omegaDot = static_cast<int32_t>(std::llround(e.omegaDot / sim::kGpsPi / std::ldexp(1.0, -38)));
    a.omega = static_cast<int32_t>(std::llround(e.omega / sim::kGpsPi / std::ldexp(1.0, -23)));
    a.af0 = static_cast<int32_t>(std::llround((e.af0 + e.af1 * (toa * 4096.0 - e.toc)) / std::ldexp(1.0, -20)));
    a.af1 = static_cast<int16_t>(std::llround(e.af1 / std::ldexp(1.0, -38)));
    return a;
}

// One NMEA line with its arrival on the test's clock.
struct Line {
    Clock::time_point at;
    std::string text;
};

// A GGA position (status from its quality field).
struct Gga {
    Clock::time_point at;
    double utcSecondOfDay = 0;
    double lat = 0, lon = 0, height = 0;  // deg, deg, m
    int quality = 0;
    int sats = 0;
};

// "ddmm.mmmm" / "dddmm.mmmm" with the hemisphere into signed degrees.
inline bool Angle(const std::string& field, const std::string& hemisphere, int degreeDigits, double* pDeg)
{
    if (field.size() < static_cast<size_t>(degreeDigits) + 2) return false;
    const double deg = std::atof(field.substr(0, degreeDigits).c_str());
    const double min = std::atof(field.substr(degreeDigits).c_str());
    double v = deg + min / 60.0;
    if (hemisphere == "S" || hemisphere == "W") v = -v;
    *pDeg = v;
    return true;
}

inline std::vector<std::string> Fields(const std::string& sentence)
{
    std::string body = sentence;
    const size_t star = body.find('*');
    if (star != std::string::npos) body.resize(star);
    std::vector<std::string> out;
    std::stringstream ss(body);
    std::string f;
    while (std::getline(ss, f, ',')) out.push_back(f);
    if (!body.empty() && body.back() == ',') out.emplace_back();
    return out;
}

// True when the checksum after '*' matches the XOR between '$' and '*'.
inline bool ChecksumOk(const std::string& s)
{
    const size_t star = s.find('*');
    if (s.empty() || s[0] != '$' || star == std::string::npos || star + 3 > s.size()) return false;
    unsigned x = 0;
    for (size_t i = 1; i < star; ++i) x ^= static_cast<unsigned char>(s[i]);
    return std::strtoul(s.substr(star + 1, 2).c_str(), nullptr, 16) == x;
}

// "hhmmss.ss" into seconds of the day.
inline double UtcSecondOfDay(const std::string& field)
{
    return std::atof(field.substr(0, 2).c_str()) * 3600 + std::atof(field.substr(2, 2).c_str()) * 60 +
           std::atof(field.substr(4).c_str());
}

inline bool ParseGga(const Line& l, Gga* pOut)
{
    if (l.text.rfind("$GPGGA,", 0) != 0 || !ChecksumOk(l.text)) return false;
    const std::vector<std::string> f = Fields(l.text);
    if (f.size() < 10 || f[1].size() < 6) return false;
    Gga g;
    g.at = l.at;
    g.utcSecondOfDay = UtcSecondOfDay(f[1]);
    g.quality = std::atoi(f[6].c_str());
    g.sats = std::atoi(f[7].c_str());
    if (g.quality > 0) {
        if (!Angle(f[2], f[3], 2, &g.lat) || !Angle(f[4], f[5], 3, &g.lon)) return false;
        g.height = std::atof(f[9].c_str());
    }
    *pOut = g;
    return true;
}

// An RMC's status and ground speed.
struct Rmc {
    Clock::time_point at;
    double utcSecondOfDay = 0;
    bool valid = false;      // status "A"
    double speedKnots = 0;
};

inline bool ParseRmc(const Line& l, Rmc* pOut)
{
    if (l.text.rfind("$GPRMC,", 0) != 0 || !ChecksumOk(l.text)) return false;
    const std::vector<std::string> f = Fields(l.text);
    if (f.size() < 8 || f[1].size() < 6) return false;
    Rmc r;
    r.at = l.at;
    r.utcSecondOfDay = UtcSecondOfDay(f[1]);
    r.valid = f[2] == "A";
    r.speedKnots = std::atof(f[7].c_str());
    *pOut = r;
    return true;
}

// A line "e2e <what>: numbers..." of the daemon's watcher.
inline std::vector<std::vector<double>> WatcherLines(const std::string& err, const std::string& what)
{
    std::vector<std::vector<double>> out;
    const std::string key = "e2e " + what + ": ";
    size_t at = 0;
    while ((at = err.find(key, at)) != std::string::npos) {
        const size_t end = err.find('\n', at);
        if (end == std::string::npos) break;
        std::stringstream ss(err.substr(at + key.size(), end - at - key.size()));
        std::vector<double> v;
        double x = 0;
        while (ss >> x) v.push_back(x);
        out.push_back(v);
        at = end;
    }
    return out;
}

// The scenario's sky as the test sees it, independent of the engine.
class Sky {
public:
    explicit Sky(const std::string& path)
    {
        std::string why;
        ok_ = sim::SimScenarioLoad(path, sc_, why) && !sc_.startIsNow && sim::SimWorldMake(sc_, world_, why);
        why_ = why;
    }
    bool Ok() const { return ok_; }
    const std::string& Why() const { return why_; }
    const sim::SimScenario& Scenario() const { return sc_; }
    const sim::SimWorld& World() const { return world_; }

    // GPS time since the scenario's start of a receiver time.
    double GpsOfRx(double rx) const
    {
        double t = rx;
        for (int i = 0; i < 5; ++i) t = rx - sim::SimReceiverAt(sc_, t).clockOffset;
        return t;
    }
    // Receiver geodetic truth (deg, deg, m) at GPS time since start.
    sim::SimRxTruth ReceiverAtGps(double t) const { return sim::SimReceiverAt(sc_, t); }

private:
    sim::SimScenario sc_;
    sim::SimWorld world_;
    std::string why_;
    bool ok_ = false;
};

inline double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Distance (m) of a fix from the truth, in ECEF.
inline double Error3d(const Gga& g, const sim::SimRxTruth& truth)
{
    double a[3];
    sim::SimGeodeticToEcef(g.lat, g.lon, g.height, a);
    const double dx = a[0] - truth.pos[0], dy = a[1] - truth.pos[1], dz = a[2] - truth.pos[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// North and east of b from a (m), on a sphere of the local radius: enough
// for metres around a point.
inline void NorthEast(double latA, double lonA, double latB, double lonB, double* pN, double* pE)
{
    constexpr double kR = 6371000.0;
    constexpr double kD = 3.14159265358979323846 / 180.0;
    *pN = (latB - latA) * kD * kR;
    *pE = (lonB - lonA) * kD * kR * std::cos(latA * kD);
}

// The daemon's NMEA channel on a loopback TCP port: every line with its
// arrival on the test's clock.
class NmeaChannel {
public:
    explicit NmeaChannel(uint16_t port) : port_(port) {}
    ~NmeaChannel()
    {
        if (socket_ >= 0) close(socket_);
    }
    NmeaChannel(const NmeaChannel&) = delete;
    NmeaChannel& operator=(const NmeaChannel&) = delete;

    // Connects while the daemon opens its server: up to 10 s.
    bool Connect()
    {
        for (int i = 0; i < 1000 && socket_ < 0; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                socket_ = s;
                timeval tv{.tv_sec = 0, .tv_usec = 100000};
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            } else {
                close(s);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return socket_ >= 0;
    }

    // Reads NMEA until pred(lines) holds or the time passes; true when it held.
    template <typename Pred>
    bool ReadUntil(std::chrono::milliseconds bound, Pred pred)
    {
        const auto end = Clock::now() + bound;
        char buffer[4096];
        while (Clock::now() < end) {
            const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
            if (n > 0) {
                const auto now = Clock::now();
                pending_.append(buffer, static_cast<size_t>(n));
                size_t eol = 0;
                while ((eol = pending_.find('\n')) != std::string::npos) {
                    std::string text = pending_.substr(0, eol);
                    if (!text.empty() && text.back() == '\r') text.pop_back();
                    lines_.push_back({now, text});
                    pending_.erase(0, eol + 1);
                }
            } else if (n == 0) {
                return pred(lines_);
            }
            if (pred(lines_)) return true;
        }
        return pred(lines_);
    }
    void ReadFor(std::chrono::milliseconds d)
    {
        ReadUntil(d, [](const std::vector<Line>&) { return false; });
    }

    // Reads until the first valid GGA or the time passes; that fix into
    // *pFix (when given). True when there was one.
    bool FirstFix(std::chrono::milliseconds bound, Gga* pFix = nullptr)
    {
        auto valid = [](const std::vector<Line>& lines) {
            for (const Line& l : lines) {
                Gga g;
                if (ParseGga(l, &g) && g.quality == 1) return true;
            }
            return false;
        };
        if (!ReadUntil(bound, valid)) return false;
        for (const Gga& g : Ggas()) {
            if (g.quality == 1) {
                if (pFix != nullptr) *pFix = g;
                return true;
            }
        }
        return false;
    }

    const std::vector<Line>& Lines() const { return lines_; }
    std::vector<Gga> Ggas() const
    {
        std::vector<Gga> out;
        for (const Line& l : lines_) {
            Gga g;
            if (ParseGga(l, &g)) out.push_back(g);
        }
        return out;
    }
    std::vector<Rmc> Rmcs() const
    {
        std::vector<Rmc> out;
        for (const Line& l : lines_) {
            Rmc r;
            if (ParseRmc(l, &r)) out.push_back(r);
        }
        return out;
    }
    // Arrival of the first line holding the text, or nothing.
    bool FirstWith(const std::string& text, Clock::time_point* pAt) const
    {
        for (const Line& l : lines_) {
            if (l.text.find(text) != std::string::npos) {
                *pAt = l.at;
                return true;
            }
        }
        return false;
    }

private:
    uint16_t port_;
    int socket_ = -1;
    std::string pending_;
    std::vector<Line> lines_;
};

// What a failed run prints: the log without the driver's and the channels'
// lines, then (withNmea) the GGA and own sentences with their arrival in
// seconds since the start; the last `limit` characters.
inline std::string DiagnosisOf(const std::string& err, const std::vector<Line>& lines, Clock::time_point started,
                               bool withNmea, size_t limit)
{
    std::string kept;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.find("vldriver request") == std::string::npos && line.find("e2e channel") == std::string::npos)
            kept += line + "\n";
    }
    for (const Line& l : withNmea ? lines : std::vector<Line>{}) {
        if (l.text.rfind("$GPGGA", 0) == 0 || l.text.rfind("$PVLDS", 0) == 0)
            kept += std::to_string(std::chrono::duration<double>(l.at - started).count()) + " " + l.text + "\n";
    }
    return kept.substr(kept.size() > limit ? kept.size() - limit : 0);
}

// How the root is seeded and the daemon started.
struct RunOptions {
    double refOffsetNorthM = 0.0;    // the stored reference position moved north of the truth
    double lastposAgeS = 0.0;        // its timestamp this long before the scenario's start
    bool swappedEphemerides = false;  // each satellite stored with the next one's orbit
    double seedOffsetS = 0.0;        // the seeded time this far off the truth
    uint32_t seedUncertaintyUs = 1;  // and this uncertain
    // PRNs of the sky whose ephemerides the seeded Ephemeris.vl leaves out
    // (empty slots): the engine must download them from the sky.
    std::vector<int> withheldEphemerides{};
    // The engine's ephemeris requests go unanswered (a receiver without a
    // network source); else the FILE protocol answers each with the stored
    // file.
    bool unansweredEphemerisRequests = false;
};

// The daemon under a seeded root, with its NMEA TCP channel read.
class TrackingRun {
public:
    TrackingRun(const Sky& sky, const std::string& scenarioPath, double refOffsetNorthM)
        : TrackingRun(sky, scenarioPath, RunOptions{.refOffsetNorthM = refOffsetNorthM})
    {
    }
    TrackingRun(const Sky& sky, const std::string& scenarioPath, const RunOptions& o)
        : port_(FreePort()), daemon_(true, port_, true), sky_(sky), scenarioPath_(scenarioPath), options_(o)
    {
        const double refOffsetNorthM = o.refOffsetNorthM;
        const VlScopedDeviceRoot& root = daemon_.Root();
        root.MakeDirs("/data/VorLane/online/");
        if (o.unansweredEphemerisRequests) {
            std::string xml;
            const std::string route =
                "<MESSAGE NAME=\"EPHEMERIS\" PROTOCOL=\"EPHEMERIS-FILE\" TYPE=\"REQUEST\" DIRECTION=\"OUTGOING\"/>";
            const bool read = root.ReadFile("/system/etc/SkytraceEngine.xml", &xml);
            const size_t at = read ? xml.find(route) : std::string::npos;
            if (at == std::string::npos) return;  // not seeded
            xml.erase(at, route.size());
            if (!root.WriteFile("/system/etc/SkytraceEngine.xml", xml)) return;
        }
        // Ephemerides and ionosphere as the receiver would have decoded them.
        // The satellites the sky sends, and every other PRN marked unhealthy
        // as of now: a collection with gaps makes the engine ask for the
        // missing ones at every maintenance round.
        VlAgpsEphemerisCollection eph{};
        const std::vector<sim::SimEphemeris>& all = sky.World().satellites;
        auto withheld = [&o](int prn) {
            const std::vector<int>& w = o.withheldEphemerides;
            return std::find(w.begin(), w.end(), prn) != w.end();
        };
        for (size_t i = 0; i < all.size(); ++i) {
            const sim::SimEphemeris& e = all[i];
            if (e.prn < 1 || e.prn > 32 || withheld(e.prn)) continue;
            eph.records[e.prn] = Packed(o.swappedEphemerides ? all[(i + 1) % all.size()] : e);
            eph.records[e.prn].prn = static_cast<uint8_t>(e.prn);
        }
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            EphemerisData& r = eph.records[prn];
            if (r.prn != 0 || withheld(prn)) continue;
            r.prn = prn;
            r.health = 1;
            r.week = static_cast<uint16_t>(sky.Scenario().startWhole / sim::kSecondsPerWeek);
            r.toe = static_cast<uint16_t>(sky.Scenario().startWhole % sim::kSecondsPerWeek / 16);
            r.toc = r.toe;
        }
        uint8_t count = 0;
        for (const EphemerisData& r : eph.records) count += r.prn != 0 && r.health == 0 ? 1 : 0;
        eph.count = count;
        // A fresh almanac of the same set: one the engine finds old it asks
        // for again at every maintenance round.
        VlAgpsAlmanacCollection alm{};
        for (const sim::SimEphemeris& e : all) {
            if (e.prn >= 1 && e.prn <= 32) alm.records[e.prn] = AlmanacOf(e);
        }
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            AlmanacData& a = alm.records[prn];
            if (a.prn != 0) continue;
            a = AlmanacOf(all.front());
            a.prn = prn;
            a.health = 63;  // no such satellite
        }
        uint8_t usable = 0;
        for (const AlmanacData& a : alm.records) usable += a.prn != 0 && a.health == 0 ? 1 : 0;
        alm.count = usable;
        alm.valid = 1;
        alm.week = static_cast<uint16_t>(sky.Scenario().startWhole / sim::kSecondsPerWeek);
        seeded_ = VlAidingEphemerisSave(&eph, "/data/VorLane/online/Ephemeris.vl", VL_AIDING_FORMAT_VL_BINARY) == 0;
        seeded_ =
            seeded_ && VlAidingAlmanacSave(&alm, "/data/VorLane/online/Almanac.vl", VL_AIDING_FORMAT_VL_BINARY) == 0;
        VlAgpsIonosphere iono{};
        const sim::SimIonoUtc& u = sky.World().nav.ionoUtc;
        const double sa[4] = {std::ldexp(1.0, -30), std::ldexp(1.0, -27), std::ldexp(1.0, -24), std::ldexp(1.0, -24)};
        const double sb[4] = {std::ldexp(1.0, 11), std::ldexp(1.0, 14), std::ldexp(1.0, 16), std::ldexp(1.0, 16)};
        int8_t* a[4] = {&iono.alpha0, &iono.alpha1, &iono.alpha2, &iono.alpha3};
        int8_t* b[4] = {&iono.beta0, &iono.beta1, &iono.beta2, &iono.beta3};
        for (int i = 0; i < 4; ++i) {
            *a[i] = static_cast<int8_t>(std::llround(u.alpha[i] / sa[i]));
            *b[i] = static_cast<int8_t>(std::llround(u.beta[i] / sb[i]));
        }
        iono.week = static_cast<uint16_t>(sky.Scenario().startWhole / sim::kSecondsPerWeek);
        iono.toa = static_cast<uint8_t>(sky.Scenario().startWhole % sim::kSecondsPerWeek / 4096);
        seeded_ = seeded_ &&
                  VlAidingIonosphereSave(&iono, "/data/VorLane/online/Ionosphere.vl", VL_AIDING_FORMAT_VL_BINARY) == 0;
        // The reference position, stamped with the scenario's start.
        const sim::SimRxTruth rx = sky.ReceiverAtGps(0.0);
        const double lat = rx.lat + refOffsetNorthM / 6371000.0 * 180.0 / 3.14159265358979323846;
        const int64_t start = sky.Scenario().startWhole - static_cast<int64_t>(std::llround(o.lastposAgeS));
        char xml[1024];
        std::snprintf(xml, sizeof xml,
                      "<VORLANE>\n\t<CONFIG>\n\t\t<INITIAL-POSITION>\n"
                      "\t\t\t<PROPERTY NAME = \"LATITUDE\" VALUE = \"%.9f\"/>\n"
                      "\t\t\t<PROPERTY NAME = \"LONGITUDE\" VALUE = \"%.9f\"/>\n"
                      "\t\t\t<PROPERTY NAME = \"ALTITUDE\" VALUE = \"%.3f\"/>\n"
                      "\t\t\t<PROPERTY NAME = \"TIMESTAMP\" VALUE = \"%lld:%lld.0\"/>\n"
                      "\t\t\t<PROPERTY NAME = \"MAX-ERR\" VALUE = \"20\"/>\n"
                      "\t\t\t<PROPERTY NAME = \"SOURCE\" VALUE = \"LAST\"/>\n"
                      "\t\t</INITIAL-POSITION>\n\t</CONFIG>\n</VORLANE>\n",
                      lat, rx.lon, rx.height, static_cast<long long>(start / sim::kSecondsPerWeek),
                      static_cast<long long>(start % sim::kSecondsPerWeek));
        seeded_ = seeded_ && root.WriteFile("/data/VorLane/lastpos.xml", xml);
        // The TCXO's drift as a calibrated receiver keeps it: the scenario's,
        // calibrated when the position was.
        std::snprintf(xml, sizeof xml,
                      "<VORLANE>\n\t<CONFIG>\n\t\t<HARDWARE>\n\t\t\t<TCXO>\n\t\t\t\t<CALIBRATION>\n"
                      "\t\t\t\t\t<PROPERTY NAME = \"INITIAL-DRIFT\" VALUE = \"%.6f\"/>\n"
                      "\t\t\t\t\t<PROPERTY NAME = \"TIME\" VALUE = \"%lld:%lld.0\"/>\n"
                      "\t\t\t\t</CALIBRATION>\n\t\t\t</TCXO>\n\t\t</HARDWARE>\n\t</CONFIG>\n</VORLANE>\n",
                      sky.Scenario().clockDriftPpm, static_cast<long long>(start / sim::kSecondsPerWeek),
                      static_cast<long long>(start % sim::kSecondsPerWeek));
        seeded_ = seeded_ && root.WriteFile("/data/vl/online/drift.xml", xml);
    }
    bool Seeded() const { return seeded_; }
    // The device root the daemon runs under (its files, before and after).
    const VlScopedDeviceRoot& Root() const { return daemon_.Root(); }
    std::string Out() const { return daemon_.Out(); }
    // A line on the daemon's standard input (a command to the engine).
    bool Send(const std::string& line) const { return daemon_.Write(line + "\n"); }

    bool Start()
    {
        char offset[32], uncertainty[32];
        std::snprintf(offset, sizeof offset, "%.6f", options_.seedOffsetS);
        std::snprintf(uncertainty, sizeof uncertainty, "%u", options_.seedUncertaintyUs);
        if (!daemon_.Start({{"SKYTRACE_SKY", scenarioPath_},
                            {"SKYTRACE_E2E_SEED_OFFSET_S", offset},
                            {"SKYTRACE_E2E_SEED_UNCERTAINTY_US", uncertainty}}))
            return false;
        started_ = Clock::now();
        return channel_.Connect();
    }

    // Reads NMEA until pred(lines) holds or the time passes; true when it held.
    template <typename Pred>
    bool ReadUntil(std::chrono::milliseconds bound, Pred pred)
    {
        return channel_.ReadUntil(bound, pred);
    }
    void ReadFor(std::chrono::milliseconds d) { channel_.ReadFor(d); }

    // Reads until the first valid GGA or the time passes; that fix into
    // *pFix (when given). True when there was one.
    bool FirstFix(std::chrono::milliseconds bound, Gga* pFix = nullptr) { return channel_.FirstFix(bound, pFix); }

    const std::vector<Line>& Lines() const { return channel_.Lines(); }
    std::vector<Gga> Ggas() const { return channel_.Ggas(); }
    // Arrival of the first line holding the text, or nothing.
    bool FirstWith(const std::string& text, Clock::time_point* pAt) const { return channel_.FirstWith(text, pAt); }

    Clock::time_point Started() const { return started_; }
    std::string Err() const { return daemon_.Err(); }
    // What a failed run prints (see DiagnosisOf).
    std::string Diagnosis(bool withNmea = true, size_t limit = 60000) const
    {
        return DiagnosisOf(Err(), Lines(), started_, withNmea, limit);
    }
    // Ends the daemon in order.
    int Stop()
    {
        daemon_.Signal(SIGTERM);
        return daemon_.Wait(std::chrono::seconds(30));
    }

private:
    uint16_t port_;
    VlDaemonProcess daemon_;
    const Sky& sky_;
    std::string scenarioPath_;
    RunOptions options_;
    bool seeded_ = false;
    Clock::time_point started_{};
    NmeaChannel channel_{port_};
};

// The daemon under a root seeded with nothing (the test binary as the
// product's daemon when `daemonSwitch` is set in its environment), started
// and stopped on that one root as often as a test asks: what a start saved
// is there for the next. Each start has its own NMEA channel and log.
class RootRun {
public:
    explicit RootRun(const char* daemonSwitch) : port_(FreePort()), daemon_(true, port_, true), switch_(daemonSwitch)
    {
    }

    const VlScopedDeviceRoot& Root() const { return daemon_.Root(); }
    bool Start(const std::string& scenarioPath)
    {
        channel_ = std::make_unique<NmeaChannel>(port_);
        if (running_ || !daemon_.Start({{"SKYTRACE_SKY", scenarioPath}, {switch_, "1"}})) return false;
        running_ = true;
        started_ = Clock::now();
        return channel_->Connect();
    }
    // Ends the daemon with a signal (the user's Ctrl-C by default); its exit
    // status, -1 when it was not running or did not end in 30 s. The log
    // stays readable until the next start.
    int Stop(int signal = SIGINT)
    {
        if (!running_) return -1;  // no process to signal
        running_ = false;
        daemon_.Signal(signal);
        return daemon_.Wait(std::chrono::seconds(30));
    }
    NmeaChannel& Nmea() { return *channel_; }
    const NmeaChannel& Nmea() const { return *channel_; }
    Clock::time_point Started() const { return started_; }
    std::string Err() const { return daemon_.Err(); }
    std::string Diagnosis(bool withNmea = true, size_t limit = 60000) const
    {
        return channel_ == nullptr ? Err() : DiagnosisOf(Err(), channel_->Lines(), started_, withNmea, limit);
    }

private:
    uint16_t port_;
    VlDaemonProcess daemon_;
    const char* switch_;
    bool running_ = false;
    Clock::time_point started_{};
    std::unique_ptr<NmeaChannel> channel_;
};

}  // namespace e2e
