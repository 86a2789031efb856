// Test helper: the epoch rows of a coarse-time fix from the shared
// broadcast sky (see first_fix_sky.h): satellite states predicted at the
// receiver's own, wrong time from a reference 20 km off, code-phase ranges
// and range rates measured at the true time. Header-only, test code only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/navigation/coarse_time.h"
#include "engine/navigation/testing/first_fix_sky.h"

namespace ctsky {

using ffsky::kC;
using ffsky::kPi;

constexpr double kMsRange = 299792.458;

// The epoch rows as a unified hot start hands them over: satellite states
// predicted at the receiver's own (wrong) time from its reference
// position, code-phase ranges and range rates measured at the true time.
class CoarseTimeSky : public ffsky::Sky {
protected:
    static constexpr double kTrue = ffsky::kToe + 120.0;

    void SetUp() override
    {
        ffsky::Sky::SetUp();
        t_ = std::make_unique<VlTracking>();
        std::memset(t_.get(), 0, sizeof(VlTracking));
        pad_.assign(sizeof(CoarseTimeSaved) + 65536, 0);
        t_->workPad = pad_.data();
        t_->workPadSize = static_cast<uint32_t>(pad_.size());
        t_->fixRecord = &fix_;
        t_->altitudeAidingMode = 2;
        t_->coarseModeFlag13 = 1;  // a missing velocity does not fail the fix
        engine_.pTracking = t_.get();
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
        rx_.t0 = kTrue;
        // The reference 20 km east of the truth.
        const double lon = truthLon_ * kPi / 180.0;
        double ref[3] = {truth_[0] - 20000.0 * std::sin(lon), truth_[1] + 20000.0 * std::cos(lon), truth_[2]};
        std::memcpy(t_->enuOriginEcef, ref, sizeof ref);
        const double assumed = kTrue - off;
        const std::vector<uint8_t> visible = Visible(truth_, kTrue, 10.0 * kPi / 180.0);
        ASSERT_GE(visible.size(), sats);
        std::mt19937 gen(seed);
        std::normal_distribution<double> gauss(0.0, noise > 0.0 ? noise : 1.0);
        TrackUtilData& rows = t_->rows;
        std::memset(&rows, 0, sizeof rows);
        for (size_t i = 0; i < sats; ++i) {
            const uint8_t prn = visible[i];
            double pos[3], later[3], tau = 0.0, clock = 0.0;
            SatelliteSeen(prn, assumed, ref, pos, &tau, &clock);
            SatelliteSeen(prn, assumed + 0.5, ref, later, &tau, &clock);
            SatelliteSeen(prn, assumed, ref, pos, &tau, &clock);
            for (int k = 0; k < 3; ++k) {
                t_->rowSatEcefPos[i][k] = pos[k];
                t_->rowSatEcefVel[i][k] = (later[k] - pos[k]) / 0.5;
            }
            rows.satClockTerm[i] = clock;
            const double pr = PseudoRange(prn, rx_, kTrue) + (noise > 0.0 ? gauss(gen) : 0.0);
            TrackUtilEntry& e = rows.entries[i];
            e.prn = prn;
            e.range = static_cast<float>(std::fmod(pr, kMsRange));
            e.rangeRate = static_cast<float>(-Doppler(prn, rx_, kTrue) * ffsky::kLambda);
            e.snr = 45.0f;
            rows.prnList[i] = prn;
        }
        rows.count = rows.usedCount = static_cast<int16_t>(sats);
        const uint32_t s = static_cast<uint32_t>(assumed);
        t_->epochTime = AgpsTime{ffsky::kWeek, s, static_cast<uint32_t>((assumed - s) * 1e9)};
    }

    double Error(const double* p) const { return ffsky::Distance(p, truth_); }

    std::unique_ptr<VlTracking> t_;
    std::vector<uint8_t> pad_;
    NavFixRecord fix_ = {};
    VlNavEngineFields engine_ = {};
    ffsky::Receiver rx_ = {};
    double truth_[3];
    double truthLon_ = 0.0;
};

}  // namespace ctsky
