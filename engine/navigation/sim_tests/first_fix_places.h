// Test harness: the simulated sky at chosen places and times for the first
// fixes. A scenario like the navigation table's (nominal constellation,
// atmosphere on, a clock offset and drift) is written to the test's
// temporary folder with the receiver on the ellipsoid at the place, then
// opened with nav_sky.h, whose truth and observations the tests compare
// against. Header-only, test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/navigation/sim_tests/nav_sky.h"

namespace ffplaces {

struct Place {
    double latDeg, lonDeg;
    int week;
    double tow;            // s of week of the start
    double clockOffset;    // s
    double clockDriftPpm;  // receiver clock
};

// A sky standing at the place; null (with a failure) when the scenario does
// not open.
inline std::unique_ptr<navsky::Sky> OpenAt(const Place& p)
{
    // One file per test: ctest runs the tests side by side.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string path = testing::TempDir() + "place-" + (test != nullptr ? test->test_suite_name() : "") + "-" +
                             (test != nullptr ? test->name() : "") + ".txt";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot write " << path;
        return nullptr;
    }
    std::fprintf(f,
                 "start = %d %.0f\nephemeris = nominal\nposition = %.6f %.6f 0.0\nclock_offset = %.9g\n"
                 "clock_drift = %.9g\ncn0 = 45\nelevation_mask = 5\nionosphere = on\ntroposphere = on\n"
                 "duration = 300\n",
                 p.week, p.tow, p.latDeg, p.lonDeg, p.clockOffset, p.clockDriftPpm);
    std::fclose(f);
    auto sky = std::make_unique<navsky::Sky>();
    const bool opened = sky->Open(path);
    std::remove(path.c_str());  // read whole by the opening
    if (!opened) return nullptr;
    return sky;
}

inline const navsky::Observation* Find(const std::vector<navsky::Observation>& obs, int prn)
{
    for (const navsky::Observation& o : obs)
        if (o.prn == prn) return &o;
    return nullptr;
}

// PRNs of the observations above minElevationDeg, highest first.
inline std::vector<uint8_t> Highest(const std::vector<navsky::Observation>& obs, double minElevationDeg)
{
    std::vector<std::pair<double, uint8_t>> v;
    for (const navsky::Observation& o : obs)
        if (o.elevationDeg > minElevationDeg) v.push_back({o.elevationDeg, static_cast<uint8_t>(o.prn)});
    std::sort(v.rbegin(), v.rend());
    std::vector<uint8_t> out;
    for (const auto& e : v) out.push_back(e.second);
    return out;
}

// The receiver's stamp of GPS time t after the start: its clock's reading.
inline AgpsTime Stamp(const navsky::Sky& sky, double t)
{
    return sky.GpsTime(t + sky.TruthAt(t).clockOffset);
}

}  // namespace ffplaces
