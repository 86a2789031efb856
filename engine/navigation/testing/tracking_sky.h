// Test helper: a simulated sky for the tracking entry. The shared broadcast
// file's ephemerides go into the engine's prediction; the measurement sets
// (code phase modulo one millisecond, Doppler, SNR) are formed from a
// receiver truth with the independent user algorithms of
// engine/aiding/testing/orbit_reference.h (light time, Earth rotation,
// satellite clock, a plain troposphere), with seeded noise. Header-only,
// test code only.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/navigation/history_regression.h"
#include "engine/navigation/irls.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/wgs84.h"
#include "engine/testing/device_root.h"

namespace tracking_sky {

constexpr double kC = 299792458.0;
constexpr double kL1 = 1575.42e6;
constexpr double kMaskRad = 10.0 * std::numbers::pi / 180.0;

inline int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

// Receiver truth: a start position, a constant local velocity, a clock.
struct Receiver {
    double start[3] = {};     // ECEF m
    double velNeu[3] = {};    // m/s, north, east, up
    double velEcef[3] = {};   // m/s
    double clockBias = 0.0;   // m at the start
    double clockDrift = 0.0;  // m/s
};

struct Noise {
    double range = 0.0;  // m, 1 sigma
    double rate = 0.0;   // m/s, 1 sigma
};

class Sky {
public:
    // Ephemerides whose toe is toe (s of week) from the shared file.
    bool Open(double toe, uint16_t week, std::string* pError)
    {
        week_ = week;
        const std::string path = VlTestSharedFile("data/brdc0010.22n");
        std::vector<VlRinexNavRecord> all;
        if (path.empty() || !VlRinexNavRead(path, nullptr, &all)) {
            *pError = "shared RINEX file missing";
            return false;
        }
        if (AdmInit(&adm_) != 0 ||
            VlAdmSet(&adm_, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr, nullptr,
                     nullptr, nullptr, NeverExpired, nullptr) != 0 ||
            VlAdmSet(&adm_, VL_ADM_ENTRY_IONOSPHERE, "Ionosphere", sizeof(VlAgpsIonosphere), nullptr, nullptr, nullptr,
                     nullptr, NeverExpired, nullptr) != 0 ||
            AdmSetDataTypesAllowed(&adm_, VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_IONOSPHERE) != 0) {
            *pError = "aiding data manager";
            return false;
        }
        void* p = nullptr;
        AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &p);
        auto* eph = static_cast<VlAgpsEphemerisCollection*>(p);
        uint8_t count = 0;
        for (const VlRinexNavRecord& r : all) {
            if (r.toe != toe || r.prn < 1 || r.prn > 32 || eph->records[r.prn].prn != 0 || r.health != 0.0) continue;
            eph->records[r.prn] = orbit_ref::ToPacked(r);
            eph->records[r.prn].week = week;
            ref_[r.prn] = orbit_ref::FromPacked(eph->records[r.prn]);
            have_[r.prn] = true;
            ++count;
        }
        eph->count = count;
        // A zero ionosphere: the truth has none either.
        AdmGetDataPtr(&adm_, VL_AIDING_TYPE_IONOSPHERE, &p);
        static_cast<VlAgpsIonosphere*>(p)->week = week;
        if (VlPredictedSatInfoCreate(&prediction_, &adm_, VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD) != 0 ||
            VlHistoryCreate(&history_, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH) != 0) {
            *pError = "prediction or history";
            return false;
        }
        tracking_ = std::make_unique<VlTracking>();
        std::memset(tracking_.get(), 0, sizeof(VlTracking));
        pad_.assign(TrackingMngrMemSize() + kTrackingRankResultsMemSize, 0);
        engine_.pTracking = tracking_.get();
        return count >= 6;
    }
    ~Sky()
    {
        if (history_ != nullptr) VlHistoryDestroy(&history_);
        AdmDestroy(&adm_);
    }

    void SetReceiver(double latDeg, double lonDeg, double height, const double* velNeu, double bias, double drift)
    {
        const double lla[3] = {latDeg * std::numbers::pi / 180.0, lonDeg * std::numbers::pi / 180.0, height};
        Lla2EcefC(lla, rx_.start);
        std::memcpy(rx_.velNeu, velNeu, sizeof rx_.velNeu);
        const double sl = std::sin(lla[0]), cl = std::cos(lla[0]), so = std::sin(lla[1]), co = std::cos(lla[1]);
        const double n = velNeu[0], e = velNeu[1], u = velNeu[2];
        rx_.velEcef[0] = -sl * co * n - so * e + cl * co * u;
        rx_.velEcef[1] = -sl * so * n + co * e + cl * so * u;
        rx_.velEcef[2] = cl * n + sl * u;
        rx_.clockBias = bias;
        rx_.clockDrift = drift;
    }

    // A new context at origin (ECEF m), filter start pending.
    int32_t Create(const double* origin)
    {
        return VlTrackingCreate(tracking_.get(), pad_.data(), static_cast<uint32_t>(pad_.size()), &prediction_, 0.0f,
                                origin[0], origin[1], origin[2], history_, 0, 0, nullptr, 1, 0, 0, 0, nullptr);
    }

    // Truth at t seconds after the start.
    void TruthAt(double t, double* pPos) const
    {
        for (int k = 0; k < 3; ++k) pPos[k] = rx_.start[k] + rx_.velEcef[k] * t;
    }

    // The satellite's pseudo-range (m) at true receive time sow for a
    // receiver at pos with clock bias (m), and its elevation (rad).
    double PseudoRange(int prn, double sow, const double* pos, double bias, double* pElevation) const
    {
        const orbit_ref::Ephemeris& e = ref_[prn];
        double tau = 0.075;
        double sat[3] = {};
        double clock = 0.0;
        for (int i = 0; i < 10; ++i) {
            const orbit_ref::Result r = orbit_ref::Compute(e, sow - tau);
            const double th = orbit_ref::kOmegaE * tau;
            sat[0] = std::cos(th) * r.pos[0] + std::sin(th) * r.pos[1];
            sat[1] = -std::sin(th) * r.pos[0] + std::cos(th) * r.pos[1];
            sat[2] = r.pos[2];
            clock = r.clock;
            const double d[3] = {sat[0] - pos[0], sat[1] - pos[1], sat[2] - pos[2]};
            tau = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / kC;
        }
        const double d[3] = {sat[0] - pos[0], sat[1] - pos[1], sat[2] - pos[2]};
        const double rho = tau * kC;
        double lla[3];
        Ecef2LlaC(pos, lla);
        const double up[3] = {std::cos(lla[0]) * std::cos(lla[1]), std::cos(lla[0]) * std::sin(lla[1]),
                              std::sin(lla[0])};
        const double el = std::asin((d[0] * up[0] + d[1] * up[1] + d[2] * up[2]) / rho);
        if (pElevation != nullptr) *pElevation = el;
        const double tropo = 2.4 / std::sin(std::max(el, 0.1));
        return rho - kC * clock + bias + tropo;
    }

    // The measurement set at t seconds after sow0; extraBias adds to the
    // receiver clock, pBlunder adds metres to one PRN's range.
    RawResults MakeSet(double sow0, double t, const Noise& noise, uint64_t seed, double extraBias = 0.0,
                       int blunderPrn = 0, double blunder = 0.0, int maxSats = 32) const
    {
        RawResults s = {};
        const double sow = sow0 + t;
        const double whole = std::floor(sow);
        uint16_t week = week_;
        double tow = whole;
        if (tow >= 604800.0) {
            tow -= 604800.0;
            ++week;
        }
        s.time = AgpsTime{week, static_cast<uint32_t>(tow), static_cast<uint32_t>(std::llround((sow - whole) * 1e9))};
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> g(0.0, 1.0);
        constexpr double h = 0.05;
        for (int prn = 1; prn <= 32 && s.count < maxSats; ++prn) {
            if (!have_[prn]) continue;
            double pos[3], before[3], after[3];
            TruthAt(t, pos);
            TruthAt(t - h, before);
            TruthAt(t + h, after);
            const double bias = rx_.clockBias + rx_.clockDrift * t + extraBias;
            double el = 0.0;
            double pr = PseudoRange(prn, sow, pos, bias, &el);
            if (el < kMaskRad) continue;
            const double rate = (PseudoRange(prn, sow + h, after, bias + rx_.clockDrift * h, nullptr) -
                                 PseudoRange(prn, sow - h, before, bias - rx_.clockDrift * h, nullptr)) /
                                (2.0 * h);
            pr += noise.range * g(rng) + (prn == blunderPrn ? blunder : 0.0);
            const double measuredRate = rate + noise.rate * g(rng);
            SVDataCoarse& m = s.measurements[s.count++];
            m.prn = static_cast<uint8_t>(prn);
            m.status = VL_MEASURE_FOUND;
            const double ms = pr / kC * 1000.0;
            m.codePhase = static_cast<float>((ms - std::floor(ms)) * 1023.0);
            m.doppler = static_cast<float>(-measuredRate * kL1 / kC);
            m.snr = 45.0f;
        }
        s.valid = s.count > 0 ? 1 : 0;
        return s;
    }

    // One tracking call with the engine's usual mode word (reset allowed).
    int32_t Run(const RawResults& set, NavFixRecord* pFix, uint32_t modeWord = kNavModeResetAllowed)
    {
        *pFix = NavFixRecord{};
        float accuracy = 0.0f;
        float altitude = 0.0f;
        int16_t altitudeOut = 0;
        const VlNavOutputParams params = {.dopLimits = {1.0f, 2.0f, 4.0f}, .option = 0};
        accuracy_ = 0.0f;
        const int32_t rc = VlTrackingNavigationPosition(&engine_, 0, &set, pFix, &accuracy, VlNavReferenceBlock{}, 1,
                                                        modeWord, 0, 0, &altitude, &altitudeOut, &status_, &params);
        accuracy_ = accuracy;
        // The modes' aiding prediction runs after every tracking fix and
        // takes the prediction out of its start stage.
        if (clearKalmanStage) VlPredictedSatInfoClearKalStage(&prediction_);
        return rc;
    }

    VlTracking* Tracking() { return tracking_.get(); }
    VlNavEngineFields* Engine() { return &engine_; }
    const Receiver& Rx() const { return rx_; }
    float accuracy_ = 0.0f;
    uint32_t status_ = 0;
    bool clearKalmanStage = true;  // false: a caller that never aims its captures

private:
    uint16_t week_ = 0;
    VlAdm adm_ = {};
    VlPredictedSatInfo prediction_ = {};
    VlHistory* history_ = nullptr;
    std::unique_ptr<VlTracking> tracking_;
    std::vector<uint8_t> pad_;
    VlNavEngineFields engine_ = {};
    orbit_ref::Ephemeris ref_[33] = {};
    bool have_[33] = {};
    Receiver rx_;
};

inline double Distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace tracking_sky
