// Test helper: the epoch rows of a coarse-time fix. A context that holds
// them (pad, fix record, the altitude and velocity settings of a unified
// hot start), a loader of rows from any sky, and the shared broadcast sky
// (see first_fix_sky.h): satellite states predicted at the receiver's own,
// wrong time from a reference 20 km off, code-phase ranges and range rates
// measured at the true time. Header-only, test code only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/navigation/coarse_time.h"
#include "engine/navigation/testing/first_fix_sky.h"

namespace ctsky {

using ffsky::kC;

constexpr double kMsRange = 299792.458;

// One satellite's row: its state at the receiver's time, what was measured.
struct Row {
    uint8_t prn;
    double pos[3];       // ECEF m, at transmission for the receiver's time
    double vel[3];       // m/s
    double clock;        // s
    double pseudoRange;  // m, whole; the row keeps it modulo one millisecond
    double rangeRate;    // m/s
};

// A navigation context for the coarse-time fix.
struct Context {
    Context()
    {
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        pad_.assign(sizeof(CoarseTimeSaved) + 65536, 0);
        t_->workPad = pad_.data();
        t_->workPadSize = static_cast<uint32_t>(pad_.size());
        t_->fixRecord = &fix_;
        t_->altitudeAidingMode = 2;
        t_->coarseModeFlag13 = 1;  // a missing velocity does not fail the fix
        engine_.pTracking = t_.get();
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The rows, the reference position and the receiver's epoch time.
    void LoadRows(const std::vector<Row>& rows, const double* reference, const AgpsTime& epoch)
    {
        std::memcpy(t_->enuOriginEcef, reference, 3 * sizeof(double));
        TrackUtilData& r = t_->rows;
        std::memset(&r, 0, sizeof r);
        for (size_t i = 0; i < rows.size() && i < TRACK_UTIL_MAX_ROWS; ++i) {
            const Row& x = rows[i];
            std::memcpy(t_->rowSatEcefPos[i], x.pos, sizeof x.pos);
            std::memcpy(t_->rowSatEcefVel[i], x.vel, sizeof x.vel);
            r.satClockTerm[i] = x.clock;
            TrackUtilEntry& e = r.entries[i];
            e.prn = x.prn;
            // A code phase lies in [0, 1 ms) whatever the sign of the range
            // (a clock far behind makes it negative).
            double phase = std::fmod(x.pseudoRange, kMsRange);
            if (phase < 0.0) phase += kMsRange;
            e.range = static_cast<float>(phase);
            e.rangeRate = static_cast<float>(x.rangeRate);
            e.snr = 45.0f;
            r.prnList[i] = x.prn;
        }
        r.count = r.usedCount = static_cast<int16_t>(rows.size());
        t_->epochTime = epoch;
    }

    std::unique_ptr<VlTracking> t_;
    std::vector<uint8_t> pad_;
    NavFixRecord fix_ = {};
    VlNavEngineFields engine_ = {};
};

// The reference 20 km east of the truth at longitude lonDeg.
inline void ReferenceEast(const double* truth, double lonDeg, double* ref)
{
    const double lon = lonDeg * std::numbers::pi / 180.0;
    ref[0] = truth[0] - 20000.0 * std::sin(lon);
    ref[1] = truth[1] + 20000.0 * std::cos(lon);
    ref[2] = truth[2];
}

// The epoch rows as a unified hot start hands them over: satellite states
// predicted at the receiver's own (wrong) time from its reference
// position, code-phase ranges and range rates measured at the true time.
class CoarseTimeSky : public ffsky::Sky, protected Context {
protected:
    static constexpr double kTrue = ffsky::kToe + 120.0;

    void SetUp() override
    {
        ffsky::Sky::SetUp();
        SetTruth(40.015, -105.27);
    }

    void SetTruth(double latDeg, double lonDeg)
    {
        truthLon_ = lonDeg;
        ffsky::GeodeticToEcef(latDeg, lonDeg, 0.0, truth_);
    }

    // off: true time minus the receiver's time (s); noise: range sigma (m).
    void Build(size_t sats, double off, double noise = 0.0, uint32_t seed = 1)
    {
        rx_ = {};
        std::memcpy(rx_.ecef, truth_, sizeof truth_);
        // The receiver's time and its code phases share one clock.
        rx_.clockBias = -off;
        rx_.t0 = kTrue;
        double ref[3];
        ReferenceEast(truth_, truthLon_, ref);
        const double assumed = kTrue - off;
        const std::vector<uint8_t> visible = Visible(truth_, kTrue, 10.0 * std::numbers::pi / 180.0);
        ASSERT_GE(visible.size(), sats);
        std::mt19937 gen(seed);
        std::normal_distribution<double> gauss(0.0, noise > 0.0 ? noise : 1.0);
        std::vector<Row> rows;
        for (size_t i = 0; i < sats; ++i) {
            Row row = {};
            row.prn = visible[i];
            double later[3], tau = 0.0;
            SatelliteSeen(row.prn, assumed + 0.5, ref, later, &tau, &row.clock);
            SatelliteSeen(row.prn, assumed, ref, row.pos, &tau, &row.clock);
            for (int k = 0; k < 3; ++k) row.vel[k] = (later[k] - row.pos[k]) / 0.5;
            row.pseudoRange = PseudoRange(row.prn, rx_, kTrue) + (noise > 0.0 ? gauss(gen) : 0.0);
            row.rangeRate = -Doppler(row.prn, rx_, kTrue) * ffsky::kLambda;
            rows.push_back(row);
        }
        const uint32_t s = static_cast<uint32_t>(assumed);
        LoadRows(rows, ref, AgpsTime{ffsky::kWeek, s, static_cast<uint32_t>((assumed - s) * 1e9)});
    }

    double Error(const double* p) const { return ffsky::Distance(p, truth_); }

    ffsky::Receiver rx_ = {};
    double truth_[3];
    double truthLon_ = 0.0;
};

}  // namespace ctsky
