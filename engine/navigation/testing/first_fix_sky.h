// Test helper: a sky for the first fixes. The shared broadcast file's first
// epoch is loaded into a prediction object (what the engine reads), and the
// measurements of a receiver at a known truth are computed from the same
// ephemerides with the independent IS-GPS-200 orbit of orbit_reference.h:
// light time, Earth rotation during it, satellite clock, receiver clock bias
// and drift. Header-only, test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/aiding/ephemeris.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/navigation/testing/broadcast_aiding.h"

namespace ffsky {

constexpr uint16_t kWeek = ffaiding::kWeek;
constexpr double kToe = ffaiding::kToe;
constexpr double kC = 299792458.0;
constexpr double kL1 = 1575.42e6;
constexpr double kLambda = kC / kL1;
constexpr double kA = 6378137.0;  // WGS-84
constexpr double kF = 1.0 / 298.257223563;

inline void GeodeticToEcef(double latDeg, double lonDeg, double h, double* out)
{
    const double e2 = kF * (2.0 - kF);
    const double lat = latDeg * std::numbers::pi / 180.0;
    const double lon = lonDeg * std::numbers::pi / 180.0;
    const double n = kA / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    out[0] = (n + h) * std::cos(lat) * std::cos(lon);
    out[1] = (n + h) * std::cos(lat) * std::sin(lon);
    out[2] = (n * (1.0 - e2) + h) * std::sin(lat);
}

// Height above the ellipsoid by fixed-point iteration on the latitude.
inline double EllipsoidHeight(const double* p)
{
    const double e2 = kF * (2.0 - kF);
    const double r = std::hypot(p[0], p[1]);
    double lat = std::atan2(p[2], r * (1.0 - e2));
    double h = 0.0;
    for (int i = 0; i < 20; ++i) {
        const double n = kA / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
        h = r / std::cos(lat) - n;
        lat = std::atan2(p[2], r * (1.0 - e2 * n / (n + h)));
    }
    return h;
}

inline double Distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

struct Receiver {
    double ecef[3];
    double clockBias;  // s
    double drift;      // s/s
    double t0;         // GPS seconds the clock terms refer to
};

class Sky : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ffaiding::LoadBroadcastAiding(&adm_, &eph_));
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            if (eph_->records[prn].prn == 0) continue;
            params_[prn] = orbit_ref::FromPacked(eph_->records[prn]);
            have_[prn] = true;
        }
        ASSERT_EQ(VlPredictedSatInfoCreate(&info_, &adm_, VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD), 0);
    }
    void TearDown() override { AdmDestroy(&adm_); }

    // Satellite position at reception time t for receiver p, rotated into the
    // Earth frame of reception; *pTau the light time, *pClock the satellite clock
    // (s).
    void SatelliteSeen(uint8_t prn, double t, const double* p, double* pos, double* pTau, double* pClock) const
    {
        double tau = 0.07;
        orbit_ref::Result res = {};
        for (int i = 0; i < 10; ++i) {
            res = orbit_ref::Compute(params_[prn], t - tau);
            const double th = orbit_ref::kOmegaE * tau;
            pos[0] = std::cos(th) * res.pos[0] + std::sin(th) * res.pos[1];
            pos[1] = -std::sin(th) * res.pos[0] + std::cos(th) * res.pos[1];
            pos[2] = res.pos[2];
            tau = Distance(pos, p) / kC;
        }
        *pTau = tau;
        *pClock = res.clock;
    }

    // Pseudo-range (m) at receiver time t.
    double PseudoRange(uint8_t prn, const Receiver& rx, double t) const
    {
        double pos[3];
        double tau = 0.0;
        double clock = 0.0;
        SatelliteSeen(prn, t, rx.ecef, pos, &tau, &clock);
        const double bias = rx.clockBias + rx.drift * (t - rx.t0);
        return Distance(pos, rx.ecef) + kC * (bias - clock);
    }

    // Measured Doppler (Hz): minus the pseudo-range rate over the wavelength.
    double Doppler(uint8_t prn, const Receiver& rx, double t) const
    {
        const double h = 0.05;
        return -(PseudoRange(prn, rx, t + h) - PseudoRange(prn, rx, t - h)) / (2.0 * h) / kLambda;
    }

    double Elevation(uint8_t prn, const double* p, double t) const
    {
        double pos[3];
        double tau = 0.0;
        double clock = 0.0;
        SatelliteSeen(prn, t, p, pos, &tau, &clock);
        const double d[3] = {pos[0] - p[0], pos[1] - p[1], pos[2] - p[2]};
        const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        const double up = (d[0] * p[0] + d[1] * p[1] + d[2] * p[2]) / (r * Distance(pos, p));
        return std::asin(up);
    }

    // PRNs above minElevation (rad), highest first.
    std::vector<uint8_t> Visible(const double* p, double t, double minElevation) const
    {
        std::vector<std::pair<double, uint8_t>> v;
        for (uint8_t prn = 1; prn <= 32; ++prn)
            if (have_[prn] && Elevation(prn, p, t) > minElevation) v.push_back({Elevation(prn, p, t), prn});
        std::sort(v.rbegin(), v.rend());
        std::vector<uint8_t> out;
        for (const auto& e : v) out.push_back(e.second);
        return out;
    }

    VlAdm adm_ = {};
    VlAgpsEphemerisCollection* eph_ = nullptr;
    VlPredictedSatInfo info_ = {};
    orbit_ref::Ephemeris params_[33] = {};
    bool have_[33] = {};
};

}  // namespace ffsky
