// Test harness: the navigation's input records from the simulated sky. A
// scenario's world gives the satellites (its ephemerides, clocks and the
// atmosphere); the receiver follows a motion profile of straight legs,
// turns, stops and restarts with the scenario's clock; each epoch becomes a
// measurement set (code phase modulo one millisecond, Doppler with the
// receiver drift, C/N0) with seeded noise, and the same ephemerides load the
// engine's satellite prediction. A runner drives the navigation manager
// epoch by epoch. Header-only, test code only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/acquisition/acq_records.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/sim_rinex.h"
#include "engine/navigation/aiding_predictions.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/history.h"
#include "sim/scenario.h"

namespace navsky {

constexpr double kC = 299792458.0;
constexpr double kL1 = 1575.42e6;
constexpr double kLambda = kC / kL1;
constexpr double kMs = kC * 1e-3;  // m, one millisecond of light
constexpr double kChip = kMs / 1023.0;
constexpr double kStep = 0.01;  // s, integration step of the motion

// One piece of the motion: over the duration the speed goes linearly to
// speedEnd and the heading (clockwise from north) turns at the given rate.
struct Leg {
    double duration;  // s
    double speedEnd;  // m/s
    double turnRateDegPerS;
    double climbRate = 0.0;  // m/s
};

struct Truth {
    double ecef[3];
    double velEcef[3];
    double velNeu[3];    // north, east, up
    double lla[3];       // deg, deg, m
    double speed;        // m/s, horizontal
    double headingDeg;   // clockwise from north
    double clockOffset;  // s, receiver clock minus GPS time
    double clockDrift;   // s/s
};

struct Observation {
    int prn;
    double pseudorange;  // m
    double rangeRate;    // m/s, receiver motion and drift included
    double doppler;      // Hz
    double cn0;
    double elevationDeg;
    double atmosphere;  // m, iono + tropo of the signal
    double satClock;    // s
    double satPos[3];   // ECEF at transmission
};

// Noise of the records and which satellites they hold.
struct NoiseModel {
    double rangeSigma = 5.0;    // m
    double dopplerSigma = 0.3;  // Hz
};

inline int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

// North, east, up of an ECEF difference at the latitude and longitude (rad),
// and back.
inline void LocalOfEcef(const double* d, double lat, double lon, double* neu)
{
    const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    neu[0] = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
    neu[1] = -so * d[0] + co * d[1];
    neu[2] = cl * co * d[0] + cl * so * d[1] + sl * d[2];
}

inline void EcefOfLocal(const double* neu, double lat, double lon, double* out)
{
    const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    out[0] = -sl * co * neu[0] - so * neu[1] + cl * co * neu[2];
    out[1] = -sl * so * neu[0] + co * neu[1] + cl * so * neu[2];
    out[2] = cl * neu[0] + sl * neu[2];
}

inline double Norm(const double* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

class Sky {
public:
    ~Sky() { AdmDestroy(&adm_); }

    // The scenario file; startWeekTow overrides its start ({week, tow}; week 0 keeps it).
    bool Open(const std::string& path, int startWeek = 0, double startTow = 0.0)
    {
        std::string error;
        if (!sim::SimScenarioLoad(path, scenario_, error)) {
            ADD_FAILURE() << path << ": " << error;
            return false;
        }
        if (startWeek != 0) {
            scenario_.startWhole =
                static_cast<int64_t>(startWeek) * sim::kSecondsPerWeek + static_cast<int64_t>(startTow);
            scenario_.startIsNow = false;
        }
        // A real antenna sees low satellites weaker; one C/N0 for every
        // satellite would hide what the filters do with the spread.
        if (!scenario_.cn0ByElevation) {
            scenario_.cn0ByElevation = true;
            scenario_.cn0Zenith = scenario_.cn0 + 3.0;
            scenario_.cn0Horizon = scenario_.cn0 - 7.0;
        }
        if (scenario_.startIsNow) {
            ADD_FAILURE() << path << ": the table needs a fixed start";
            return false;
        }
        if (!sim::SimWorldMake(scenario_, world_, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        snapshot_ = world_;
        snapshot_.sc.waypoints.clear();
        snapshot_.sc.clockDriftPpm = 0.0;
        snapshot_.sc.clockDriftRatePpmPerHour = 0.0;
        sim::SimEcefToGeodetic(scenario_.rxEcef, &origin_[0], &origin_[1], &origin_[2]);
        SetMotion(0.0, {});
        return LoadPrediction();
    }

    // The receiver's path from the scenario's position; no legs: standing.
    void SetMotion(double headingDeg, const std::vector<Leg>& legs)
    {
        track_.clear();
        double north = 0.0, east = 0.0, up = 0.0, speed = 0.0, heading = headingDeg;
        track_.push_back({north, east, up, speed, heading, 0.0});
        for (const Leg& leg : legs) {
            const int steps = static_cast<int>(std::lround(leg.duration / kStep));
            if (steps == 0) {
                // An instant change of speed.
                speed = leg.speedEnd;
                track_.back().speed = speed;
                continue;
            }
            const double dv = (leg.speedEnd - speed) / steps;
            for (int i = 0; i < steps; ++i) {
                const double v0 = speed, h0 = heading;
                speed += dv;
                heading += leg.turnRateDegPerS * kStep;
                const double vm = 0.5 * (v0 + speed), hm = 0.5 * (h0 + heading) * std::numbers::pi / 180.0;
                north += vm * std::cos(hm) * kStep;
                east += vm * std::sin(hm) * kStep;
                up += leg.climbRate * kStep;
                track_.push_back({north, east, up, speed, heading, leg.climbRate});
            }
            speed = leg.speedEnd;
            track_.back().speed = speed;
        }
    }

    // Receiver truth at GPS time t seconds after the start.
    Truth TruthAt(double t) const
    {
        Truth r = {};
        size_t i = static_cast<size_t>(std::max(0.0, std::round(t / kStep)));
        if (i >= track_.size()) i = track_.size() - 1;
        const TrackPoint& p = track_[i];
        // Beyond the profile: standing at its end.
        const double speed = i + 1 < track_.size() || track_.size() == 1 ? p.speed : 0.0;
        const double h = p.heading * std::numbers::pi / 180.0;
        r.velNeu[0] = speed * std::cos(h);
        r.velNeu[1] = speed * std::sin(h);
        r.velNeu[2] = i + 1 < track_.size() ? p.climb : 0.0;
        r.speed = speed;
        r.headingDeg = std::fmod(p.heading + 360.0, 360.0);
        const double lat = origin_[0] * std::numbers::pi / 180.0, lon = origin_[1] * std::numbers::pi / 180.0;
        // Local plane offsets to ECEF (short tracks: the tangent plane).
        double base[3];
        sim::SimGeodeticToEcef(origin_[0], origin_[1], origin_[2], base);
        const double neu[3] = {p.north, p.east, p.up};
        double d[3], v[3];
        EcefOfLocal(neu, lat, lon, d);
        EcefOfLocal(r.velNeu, lat, lon, v);
        for (int k = 0; k < 3; ++k) {
            r.ecef[k] = base[k] + d[k];
            r.velEcef[k] = v[k];
        }
        sim::SimEcefToGeodetic(r.ecef, &r.lla[0], &r.lla[1], &r.lla[2]);
        const double drift = scenario_.clockDriftPpm * 1e-6;
        const double rate = scenario_.clockDriftRatePpmPerHour * 1e-6 / 3600.0;
        r.clockOffset = scenario_.clockOffset + drift * t + 0.5 * rate * t * t + clockJump_;
        r.clockDrift = drift + rate * t;
        return r;
    }

    // Every satellite above the scenario's mask for the capture the receiver
    // takes when its clock reads t after the start. The tracking filter reads
    // a tag's part of a millisecond as the way to the next code period, so
    // the captures sit on whole milliseconds of the receiver's clock and the
    // clock's offset is in the ranges (the receiver moves a few millimetres
    // in that offset; its truth is taken at t).
    std::vector<Observation> Observe(double t)
    {
        const Truth rx = TruthAt(t);
        std::copy(rx.ecef, rx.ecef + 3, snapshot_.sc.rxEcef);
        snapshot_.sc.clockOffset = rx.clockOffset;
        std::vector<Observation> out;
        for (const sim::SimEphemeris& e : world_.satellites) {
            sim::SimSatTruth s = {};
            if (!sim::SimSatelliteAt(snapshot_, e, t, s)) continue;
            if (s.elevation < scenario_.elevationMaskDeg) continue;
            Observation o = {};
            o.prn = s.prn;
            o.pseudorange = s.pseudorange;
            double u[3];
            for (int k = 0; k < 3; ++k) u[k] = s.pos[k] - rx.ecef[k];
            const double n = Norm(u);
            double along = 0.0;
            for (int k = 0; k < 3; ++k) along += u[k] / n * rx.velEcef[k];
            o.rangeRate = s.rangeRate - along + kC * rx.clockDrift;
            o.doppler = -o.rangeRate / kLambda;
            o.cn0 = s.cn0;
            o.elevationDeg = s.elevation;
            o.atmosphere = s.iono + s.tropo;
            o.satClock = s.clock;
            std::copy(s.pos, s.pos + 3, o.satPos);
            out.push_back(o);
        }
        return out;
    }

    // The measurement set of the capture at receiver time t after the start,
    // as the chip reports it: stamped with the receiver's clock.
    void Measure(double t, const std::vector<Observation>& obs, const NoiseModel& noise, std::mt19937_64* rng,
                 RawResults* pSet) const
    {
        std::memset(pSet, 0, sizeof *pSet);
        const Truth rx = TruthAt(t);
        pSet->time = GpsTime(t);
        pSet->clockDrift = static_cast<float>(rx.clockDrift * 1e6);
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (const Observation& o : obs) {
            if (pSet->count >= VL_RAW_RESULTS_MAX) break;
            SVDataCoarse& m = pSet->measurements[pSet->count++];
            m.prn = static_cast<uint8_t>(o.prn);
            double pr = o.pseudorange + noise.rangeSigma * gauss(*rng);
            pr = std::fmod(pr, kMs);
            if (pr < 0.0) pr += kMs;
            m.codePhase = static_cast<float>(pr / kChip);
            m.doppler = static_cast<float>(o.doppler + noise.dopplerSigma * gauss(*rng));
            m.snr = static_cast<float>(o.cn0);
            m.status = VL_MEASURE_FOUND;
        }
        pSet->valid = pSet->count > 0 ? 1 : 0;
    }

    AgpsTime GpsTime(double sinceStart) const
    {
        const double whole = std::floor(sinceStart);
        const int64_t s = scenario_.startWhole + static_cast<int64_t>(whole);
        AgpsTime a = {};
        a.week = static_cast<uint16_t>(s / sim::kSecondsPerWeek);
        a.seconds = static_cast<uint32_t>(s % sim::kSecondsPerWeek);
        a.nanoseconds = static_cast<uint32_t>(std::lround((sinceStart - whole) * 1e9));
        if (a.nanoseconds >= 1000000000u) {
            a.nanoseconds -= 1000000000u;
            VlTimeAdd(&a, 1.0);
        }
        return a;
    }

    // From now on the receiver's clock reads seconds more (a clock jump).
    void JumpClock(double seconds) { clockJump_ += seconds; }

    VlPredictedSatInfo* Prediction() { return &prediction_; }
    VlAgpsEphemerisCollection* Ephemerides() { return ephemeris_; }
    const sim::SimScenario& Scenario() const { return scenario_; }

private:
    struct TrackPoint {
        double north, east, up, speed, heading, climb;
    };

    // The world's ephemerides and ionosphere, as the receiver decoded them.
    bool LoadPrediction()
    {
        if (AdmInit(&adm_) != 0 ||
            VlAdmSet(&adm_, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr, nullptr,
                     nullptr, nullptr, NeverExpired, nullptr) != 0 ||
            VlAdmSet(&adm_, VL_ADM_ENTRY_IONOSPHERE, "Ionosphere", sizeof(VlAgpsIonosphere), nullptr, nullptr, nullptr,
                     nullptr, NeverExpired, nullptr) != 0 ||
            AdmSetDataTypesAllowed(&adm_, VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_IONOSPHERE) != 0) {
            ADD_FAILURE() << "aiding data manager";
            return false;
        }
        void* p = nullptr;
        AdmGetDataPtr(&adm_, VL_AIDING_TYPE_EPHEMERIS, &p);
        ephemeris_ = static_cast<VlAgpsEphemerisCollection*>(p);
        uint8_t count = 0;
        for (const sim::SimEphemeris& e : world_.satellites) {
            if (e.prn < 1 || e.prn > 32) continue;
            ephemeris_->records[e.prn] = orbit_ref::ToPacked(SimEphemerisToRinex(e));
            ++count;
        }
        ephemeris_->count = count;
        AdmGetDataPtr(&adm_, VL_AIDING_TYPE_IONOSPHERE, &p);
        VlAgpsIonosphere* iono = static_cast<VlAgpsIonosphere*>(p);
        const sim::SimIonoUtc& u = world_.nav.ionoUtc;
        const double sa[4] = {std::ldexp(1.0, -30), std::ldexp(1.0, -27), std::ldexp(1.0, -24), std::ldexp(1.0, -24)};
        const double sb[4] = {std::ldexp(1.0, 11), std::ldexp(1.0, 14), std::ldexp(1.0, 16), std::ldexp(1.0, 16)};
        int8_t* a[4] = {&iono->alpha0, &iono->alpha1, &iono->alpha2, &iono->alpha3};
        int8_t* b[4] = {&iono->beta0, &iono->beta1, &iono->beta2, &iono->beta3};
        for (int i = 0; i < 4; ++i) {
            *a[i] = static_cast<int8_t>(std::llround(u.alpha[i] / sa[i]));
            *b[i] = static_cast<int8_t>(std::llround(u.beta[i] / sb[i]));
        }
        iono->week = static_cast<uint16_t>(scenario_.startWhole / sim::kSecondsPerWeek);
        if (VlPredictedSatInfoCreate(&prediction_, &adm_, VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD) != 0) {
            ADD_FAILURE() << "prediction";
            return false;
        }
        return true;
    }

    sim::SimScenario scenario_;
    sim::SimWorld world_;
    sim::SimWorld snapshot_;  // a standing receiver at the epoch's truth
    double origin_[3] = {};   // deg, deg, m
    std::vector<TrackPoint> track_;
    double clockJump_ = 0.0;
    VlAdm adm_ = {};
    VlAgpsEphemerisCollection* ephemeris_ = nullptr;
    VlPredictedSatInfo prediction_ = {};
};

// The navigation manager run epoch by epoch on one context.
class Runner {
public:
    ~Runner()
    {
        if (history_ != nullptr) VlHistoryDestroy(&history_);
    }
    // A new context at origin (ECEF m) with the clock drift (m/s).
    int32_t Start(VlPredictedSatInfo* pPrediction, const double* origin, double driftMps, uint32_t platformType = 0,
                  int16_t altitudeHint = 0)
    {
        if (history_ == nullptr) VlHistoryCreate(&history_, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH);
        tracking_ = std::make_unique<VlTracking>();
        std::memset(tracking_.get(), 0, sizeof(VlTracking));
        pad_.assign(TrackingMngrMemSize(), 0);
        engine_ = {};
        engine_.pTracking = tracking_.get();
        std::copy(origin, origin + 3, reference_.v);
        reference_.v[12] = driftMps;
        return VlTrackingCreate(tracking_.get(), pad_.data(), static_cast<uint32_t>(pad_.size()), pPrediction,
                                static_cast<float>(driftMps), origin[0], origin[1], origin[2], history_, platformType,
                                0, nullptr, 1, altitudeHint, 0, 0, nullptr);
    }
    int32_t Epoch(const RawResults& set, NavFixRecord* pFix, uint32_t modeWord = kNavModeResetAllowed)
    {
        std::memset(pFix, 0, sizeof *pFix);
        float accuracy = 0.0f;
        int16_t altitudeOut = 0;
        const VlNavOutputParams params = {{1.0f, 2.5f, 5.0f}, 0};
        const int32_t rc = VlTrackingNavigationPosition(&engine_, 0, &set, pFix, &accuracy, reference_, 0, modeWord, 0,
                                                        0, &altitudeMemory_, &altitudeOut, &statusWord_, &params);
        // The tracking mode aims its next captures after every fix; that
        // prediction also takes the satellite prediction out of its start stage.
        CalcAidingTracking(tracking_.get(), &set.time, 0.0, &aiding_, kAimingSources, 0, 0);
        return rc;
    }
    VlTracking* Context() { return tracking_.get(); }
    uint32_t StatusWord() const { return statusWord_; }
    VlNavEngineFields* Engine() { return &engine_; }

private:
    VlHistory* history_ = nullptr;
    std::unique_ptr<VlTracking> tracking_;
    std::vector<uint8_t> pad_;
    VlNavEngineFields engine_ = {};
    VlNavReferenceBlock reference_ = {};
    float altitudeMemory_ = 0.0f;
    uint32_t statusWord_ = 0;
    AgpsAiding aiding_ = {};
    static constexpr int32_t kAimingSources = 11;  // almanac and ephemeris, as the tracking mode asks
};

}  // namespace navsky
