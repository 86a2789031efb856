// navfix_compare: the tracking manager against Debian's rnx2rtkp on one
// simulated drive. The simulator writes the truth and noise-free RINEX
// files; seeded Gaussian noise goes onto the code ranges and Dopplers of the
// observation file; both receivers solve the same noisy file; the 3-D
// position, speed and heading errors against the truth are summarised
// (mean, median, 95 % and largest). A benchmark tool: it prints figures and
// judges nothing.
#include <unistd.h>

#include <algorithm>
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

namespace {

// The truth and rnx2rtkp fill vel with an ECEF velocity. The engine's states hold north, east and
// the heading in degrees instead, so they must not go through NorthEast.
struct State {
    double pos[3];
    double vel[3];  // ECEF m/s
    bool hasVel;
};

// Gives back the status of std::system as it is; callers only compare it with 0. The command's
// output is discarded, so callers print their own message.
int Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// An empty field between separators is kept, but nothing follows a trailing one: "a,b," gives two
// fields.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string f; std::getline(ss, f, sep);) out.push_back(f);
    return out;
}

// North, east (m/s) of an ECEF velocity at the position.
void NorthEast(const double* pos, const double* vel, double* n, double* e)
{
    // Projects the velocity on the local north and east axes; the up component is not formed,
    // since speed and heading here are horizontal.
    const double lon = std::atan2(pos[1], pos[0]);
    const double lat = std::atan2(pos[2], std::hypot(pos[0], pos[1]));  // geocentric: enough for a heading
    *n = -std::sin(lat) * std::cos(lon) * vel[0] - std::sin(lat) * std::sin(lon) * vel[1] + std::cos(lat) * vel[2];
    *e = -std::sin(lon) * vel[0] + std::cos(lon) * vel[1];
}

// Noise on C1 and D1 of a RINEX 2 observation file whose types are C1 D1 S1
// (as the simulator writes them): each field is 14.3 wide plus two flag columns.
bool AddNoise(const std::string& in, const std::string& out, double rangeSigma, double dopplerSigma, uint64_t seed)
{
    std::vector<std::string> lines = Lines(in);
    // The generator is seeded from the command line, so a run can be repeated. Draws are taken
    // range first, then Doppler, line by line; another order would give different noise for the
    // same seed.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    bool header = true;
    // Satellite lines still to come in the current epoch. At zero the next line must be an epoch
    // line, which sets it again.
    int pending = 0;
    for (std::string& l : lines) {
        if (header) {
            if (l.find("END OF HEADER") != std::string::npos) header = false;
            continue;
        }
        if (pending == 0) {
            // Epoch line: the satellite count in columns 30-32.
            if (l.size() < 32) return false;
            // Index 29 is column 30; a field of "  7" makes the next seven lines satellite lines.
            pending = std::atoi(l.substr(29, 3).c_str());
            continue;
        }
        --pending;
        // Three fields of 14 + 2 columns make 48. A line whose trailing blanks were trimmed is
        // filled up so that substr and replace find their columns.
        l.resize(std::max<size_t>(l.size(), 48), ' ');
        const double c1 = std::atof(l.substr(0, 14).c_str()) + rangeSigma * gauss(rng);
        // D1 starts at index 16: 14 columns of C1 and its two flag columns come before it.
        const double d1 = std::atof(l.substr(16, 14).c_str()) + dopplerSigma * gauss(rng);
        char field[32];
        std::snprintf(field, sizeof field, "%14.3f", c1);
        // Exactly 14 characters replace 14, so flags and S1 stay in place. A range such as
        // 20000000.000 takes 12 of them.
        l.replace(0, 14, field);
        std::snprintf(field, sizeof field, "%14.3f", d1);
        l.replace(16, 14, field);
    }
    std::ofstream o(out);
    for (const std::string& l : lines) o << l << "\n";
    return static_cast<bool>(o);
}

struct Summary {
    double mean = 0, median = 0, p95 = 0, max = 0;
    size_t n = 0;
};

// Takes the vector by value because it sorts it. An empty one gives zeros with n = 0, which tells
// it apart from errors that really are zero.
Summary Summarise(std::vector<double> v)
{
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    s.mean = sum / v.size();
    // With an even count the two middle values are averaged: indices 1 and 2 of four.
    s.median = v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    // Nearest-rank percentile: for 50 values 0.95 x 50 = 47.5, rounded up to rank 48, which is
    // index 47. The min keeps the index inside the vector.
    s.p95 = v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(0.95 * v.size())) - 1)];
    s.max = v.back();
    return s;
}

// The labels are fixed, so the engine's summary has to be the first argument and the peer's the
// second.
void Print(const char* what, const char* unit, const Summary& a, const Summary& b)
{
    std::printf("%-22s %-4s navfix  n %4zu mean %8.3f median %8.3f 95%% %8.3f max %8.3f\n", what, unit, a.n, a.mean,
                a.median, a.p95, a.max);
    std::printf("%-22s %-4s rtklib  n %4zu mean %8.3f median %8.3f 95%% %8.3f max %8.3f\n", what, unit, b.n, b.mean,
                b.median, b.p95, b.max);
}

// The shorter way round the circle, from 0 to 180 degrees: 359 and 1 differ by 358, which becomes
// 2.
double HeadingError(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

}  // namespace

int main(int argc, char** argv)
{
    double rangeSigma = 3.0, dopplerSigma = 0.5, duration = 180.0;
    uint64_t seed = 1;
    // Arguments are taken in pairs of name and value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--range-noise")
            rangeSigma = std::atof(argv[i + 1]);
        else if (a == "--doppler-noise")
            dopplerSigma = std::atof(argv[i + 1]);
        else if (a == "--duration")
            duration = std::atof(argv[i + 1]);
        else if (a == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr,
                         "usage: navfix_compare [--range-noise m] [--doppler-noise Hz] [--duration s] [--seed n]\n");
            return 2;
        }
    }
    // Tested before anything is simulated, so a missing peer is reported at once.
    if (Shell("command -v rnx2rtkp") != 0) {
        std::fprintf(stderr, "navfix_compare: rnx2rtkp missing (scripts/setup installs rtklib)\n");
        return 1;
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/navfix-compare.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    // East at 15 m/s for about 60 s, then north (a 90-degree turn) at 15 m/s.
    {
        // The block ends the stream's life, which flushes and closes the scenario before the
        // simulator reads it. Each leg is about 900 m: 0.0121 degrees of longitude at this
        // latitude, then 0.0081 degrees of latitude.
        std::ofstream s(dir + "/scenario.txt");
        // The shared broadcast file moved to week 2400, as the peer tests use it.
        s << "start = 2400 522000\nephemeris = " << NAVFIX_SHARED_BRDC << "\n"
          << "position = 48.1372 11.5756 519.0\n"
          << "waypoint = 48.1372 11.5756 519.0 0\n"
          << "waypoint = 48.1372 11.5877 519.0 15\n"
          << "waypoint = 48.1453 11.5877 519.0 15\n"
          << "clock_offset = 1e-4\nclock_drift = 0.5\ncn0 = 45\nelevation_mask = 10\n"
          << "ionosphere = on\ntroposphere = on\nnoise = off\n";
    }
    const std::string sim = std::string(SKYSIM_BINARY) + " truth " + dir + "/scenario.txt --duration " +
                            std::to_string(duration) + " --quiet";
    // The simulator runs twice on the same scenario, once for the RINEX pair and once for the
    // truth. The || chain stops at the first failure, so noise is added only to files that were
    // produced.
    if (Shell(sim + " --rinex " + dir + "/clean.o --nav " + dir + "/nav.n") != 0 ||
        Shell(sim + " --csv " + dir + "/truth.csv") != 0 ||
        !AddNoise(dir + "/clean.o", dir + "/obs.o", rangeSigma, dopplerSigma, seed)) {
        std::fprintf(stderr, "navfix_compare: the simulated files failed (%s)\n", dir.c_str());
        return 1;
    }

    // Truth by whole second of week.
    std::map<long, State> truth;
    const std::vector<std::string> rows = Lines(dir + "/truth.csv");
    // Row 0 holds the column names.
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = Split(rows[i], ',');
        // Index 27 is the highest one read below, so shorter rows are passed over.
        if (f.size() < 28) continue;
        State s = {{std::stod(f[22]), std::stod(f[23]), std::stod(f[24])},
                   {std::stod(f[25]), std::stod(f[26]), std::stod(f[27])},
                   true};
        // emplace keeps the first row of a second; later rows with the same key change nothing.
        truth.emplace(std::lround(std::stod(f[2])), s);
    }

    // The tracking manager on the noisy file.
    std::map<long, State> engine;
    {
        std::ifstream obs(dir + "/obs.o"), navIn(dir + "/nav.n");
        NavfixNavData nav;
        NavfixObsHeader header;
        std::string error;
        NavfixSession session;
        if (!NavfixReadNav(navIn, &nav, &error) || !NavfixReadObsHeader(obs, &header, &error) ||
            NavfixSessionOpen(&session, nav, header, NavfixOptions{}, &error) != 0) {
            std::fprintf(stderr, "navfix_compare: %s\n", error.c_str());
            return 1;
        }
        NavfixObsEpoch epoch;
        while (NavfixReadObsEpoch(obs, &header, &epoch, &error) == 1) {
            NavfixEpochFix fix;
            // Epochs without a valid fix get no entry and so drop out of the comparison for both
            // receivers.
            if (NavfixTrackEpoch(&session, epoch, &fix) < 0 || fix.fix.status != NAV_FIX_STATUS_VALID) continue;
            State s = {{fix.fix.ecefX, fix.fix.ecefY, fix.fix.ecefZ}, {0, 0, 0}, false};
            // The fix's velocity is north, east, up: keep it as such in vel.
            s.vel[0] = fix.fix.velNorth;
            s.vel[1] = fix.fix.velEast;
            // The third slot carries the heading in degrees, not a velocity; the heading
            // comparison below reads it from here.
            s.vel[2] = fix.fix.heading;
            s.hasVel = true;
            // The key is the receiver's clock time rounded to a second, so a small clock offset
            // does not matter: 522000.0001 s still meets the truth of 522000.
            engine.emplace(std::lround(epoch.time.seconds + epoch.time.nanoseconds * 1e-9), s);
        }
        NavfixSessionClose(&session);
    }

    // rnx2rtkp single point with its Doppler velocity, on the same models.
    std::map<long, State> peer;
    {
        // Closed at the end of the block, before rnx2rtkp reads it. The output settings fix the
        // columns parsed below: ECEF position, week and time of week, and the velocity at the end.
        std::ofstream conf(dir + "/rtk.conf");
        conf << "pos1-posmode=single\npos1-frequency=l1\npos1-elmask=10\npos1-navsys=1\n"
             << "pos1-ionoopt=brdc\npos1-tropopt=saas\npos1-sateph=brdc\n"
             << "out-solformat=xyz\nout-timesys=gpst\nout-timeform=tow\nout-timendec=3\nout-outvel=on\n";
    }
    if (Shell("rnx2rtkp -k " + dir + "/rtk.conf -o " + dir + "/rtk.pos " + dir + "/obs.o " + dir + "/nav.n") != 0) {
        std::fprintf(stderr, "navfix_compare: rnx2rtkp failed\n");
        return 1;
    }
    for (const std::string& l : Lines(dir + "/rtk.pos")) {
        // Lines starting with % are the solution file's header.
        if (l.empty() || l[0] == '%') continue;
        std::stringstream ss(l);
        double week, tow, x, y, z, q, ns, sd[6], age, ratio, vx, vy, vz;
        if (!(ss >> week >> tow >> x >> y >> z >> q >> ns)) continue;
        State s = {{x, y, z}, {0, 0, 0}, false};
        for (double& v : sd) ss >> v;
        // The velocity columns are optional: without them the position still counts and hasVel
        // stays false.
        if (ss >> age >> ratio >> vx >> vy >> vz) {
            s.vel[0] = vx;
            s.vel[1] = vy;
            s.vel[2] = vz;
            s.hasVel = true;
        }
        peer.emplace(std::lround(tow), s);
    }

    std::vector<double> pe, pp, se, sp, he, hp;
    // The truth sets the epochs; each one is looked up in both results by its second.
    for (const auto& [tow, t] : truth) {
        double tn, te;
        NorthEast(t.pos, t.vel, &tn, &te);
        const double speed = std::hypot(tn, te);
        // atan2 gives -180 to 180 degrees; adding 360 and taking the remainder makes -90 into 270.
        const double heading = std::fmod(std::atan2(te, tn) * 180.0 / 3.141592653589793 + 360.0, 360.0);
        const auto a = engine.find(tow);
        const auto b = peer.find(tow);
        // Only seconds solved by both receivers count, so the position figures rest on the same
        // epochs.
        if (a == engine.end() || b == peer.end()) continue;
        auto dist = [&](const State& s) {
            return std::sqrt(std::pow(s.pos[0] - t.pos[0], 2) + std::pow(s.pos[1] - t.pos[1], 2) +
                             std::pow(s.pos[2] - t.pos[2], 2));
        };
        pe.push_back(dist(a->second));
        pp.push_back(dist(b->second));
        // At low speed the direction of travel is poorly defined, so speed and heading are
        // compared only above 5 m/s, judged by the truth.
        if (speed > 5.0) {
            se.push_back(std::fabs(std::hypot(a->second.vel[0], a->second.vel[1]) - speed));
            he.push_back(HeadingError(a->second.vel[2], heading));
            // The peer may have fewer speed and heading samples than the engine; the n in each
            // printed line shows it.
            if (b->second.hasVel) {
                double n, e;
                NorthEast(b->second.pos, b->second.vel, &n, &e);
                sp.push_back(std::fabs(std::hypot(n, e) - speed));
                hp.push_back(
                    HeadingError(std::fmod(std::atan2(e, n) * 180.0 / 3.141592653589793 + 360.0, 360.0), heading));
            }
        }
    }
    // The seed is cast because uint64_t need not be unsigned long long, which %llu requires.
    std::printf("drive %.0f s, range noise %.2f m, Doppler noise %.2f Hz, seed %llu; %zu epochs compared\n", duration,
                rangeSigma, dopplerSigma, static_cast<unsigned long long>(seed), pe.size());
    Print("3-D position error", "m", Summarise(pe), Summarise(pp));
    Print("speed error", "m/s", Summarise(se), Summarise(sp));
    Print("heading error", "deg", Summarise(he), Summarise(hp));
    // Reached only after a full run: the error returns above leave the directory in place, and the
    // message about the simulated files names it.
    Shell("rm -rf '" + dir + "'");
    return 0;
}
