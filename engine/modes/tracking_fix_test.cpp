/*
 * Checks the elevation filter on the fixture's engine record. Sky fills the measurement set and
 * the aiding list with the same satellites in the same order; a test then calls the filter and
 * reads back what stayed with Measured and what went with Stored. The table covers the floor of
 * six satellites, the mask boundary and an unchanged set; the other tests cover a satellite
 * without aiding, the size guard, cancellation and a null record.
 */
#include "engine/modes/tracking_fix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "engine/modes/mode_test_rig.h"

namespace {

class TrackingFixTest : public VlModeTest {
protected:
    // Measured satellites with their aiding-list elevation (units of 90/65535 degrees).
    void Sky(const std::vector<std::pair<uint8_t, uint16_t>>& sats)
    {
        data_->currentResults = RawResults{};
        data_->snapRequest.aiding = AgpsAiding{};
        for (const auto& [prn, elevation] : sats) {
            SVDataCoarse& m = data_->currentResults.measurements[data_->currentResults.count++];
            m.prn = prn;
            // The level is derived from the PRN, so a stored entry shows whether the whole
            // measurement was moved or only its PRN.
            m.snr = 30.0f + prn;
            AgpsAidingEntry& e = data_->snapRequest.aiding.entries[data_->snapRequest.aiding.count++];
            e.prn = prn;
            e.elevation = elevation;
        }
    }
    std::vector<uint8_t> Measured() const
    {
        std::vector<uint8_t> prns;
        for (uint32_t i = 0; i < data_->currentResults.count; ++i)
            prns.push_back(data_->currentResults.measurements[i].prn);
        return prns;
    }
    std::vector<uint8_t> Stored()
    {
        std::vector<uint8_t> prns;
        const VlLowElevationStore& s = *VlLowElevationStoreOf(data_);
        for (uint32_t i = 0; i < s.count; ++i) prns.push_back(s.entries[i].prn);
        return prns;
    }
};

// A 10 degree limit is 65535 x 10 / 90 = 7281.67 units: 7281 is at the mask.
constexpr double kTenDegreesRad = 10.0 * M_PI / 180.0;

TEST_F(TrackingFixTest, ElevationFilterCases)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint16_t>> sky;
        std::vector<uint8_t> kept;
        std::vector<uint8_t> stored;
    };
    const std::vector<Case> cases = {
        {"four low of eight: the two lowest go",
         {{1, 30000}, {2, 7000}, {3, 20000}, {4, 5000}, {5, 7281}, {6, 7282}, {7, 100}, {8, 15000}},
         {1, 2, 3, 5, 6, 8},
         {7, 4}},
        {"three low of ten: all go",
         {{1, 30000},
          {2, 7000},
          {3, 20000},
          {4, 5000},
          {5, 9000},
          {6, 7282},
          {7, 100},
          {8, 15000},
          {9, 40000},
          {10, 50000}},
         {1, 3, 5, 6, 8, 9, 10},
         {2, 4, 7}},
        {"at the mask goes",
         {{1, 30000}, {2, 8000}, {3, 7281}, {4, 9000}, {5, 9001}, {6, 7282}, {7, 10000}},
         {1, 2, 4, 5, 6, 7},
         {3}},
        {"none low",
         {{1, 30000}, {2, 8000}, {3, 20000}, {4, 9000}, {5, 9001}, {6, 7282}, {7, 10000}},
         {1, 2, 3, 4, 5, 6, 7},
         {}},
    };
    data_->active.elevationLimit = kTenDegreesRad;
    // All cases share one record and one store. "None low" runs after a case that stored PRN 3, so
    // its empty result also proves that the filter clears the store when it removes nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky(c.sky);
        ASSERT_EQ(FilterByElevationCond(nullptr, data_, 0, 0), 1);
        // The 5 is an arbitrary previous result that the filter must hand through unchanged.
        EXPECT_EQ(FilterByElevation(nullptr, data_, 5), 5);
        EXPECT_EQ(Measured(), c.kept);
        EXPECT_EQ(Stored(), c.stored);
        // Removed entries keep their measurement.
        for (uint32_t i = 0; i < VlLowElevationStoreOf(data_)->count; ++i) {
            const SVDataCoarse& m = VlLowElevationStoreOf(data_)->entries[i];
            EXPECT_FLOAT_EQ(m.snr, 30.0f + m.prn);
        }
    }
}

TEST_F(TrackingFixTest, SatelliteWithoutAidingIsKept)
{
    data_->active.elevationLimit = kTenDegreesRad;
    // PRN 1 and 2 are both far below the mask. Seven satellites remain once one goes, so the floor
    // of six plays no part here.
    Sky({{1, 100}, {2, 100}, {3, 30000}, {4, 30000}, {5, 30000}, {6, 30000}, {7, 30000}, {8, 30000}});
    data_->snapRequest.aiding.entries[0].prn = 20;  // PRN 1 no longer aided
    EXPECT_EQ(FilterByElevation(nullptr, data_, 0), 0);
    EXPECT_EQ(Measured(), (std::vector<uint8_t>{1, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Stored(), (std::vector<uint8_t>{2}));
}

TEST_F(TrackingFixTest, GuardAndCancel)
{
    // Six satellites are the minimum itself, and the condition needs more than that.
    Sky({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}});
    EXPECT_EQ(FilterByElevationCond(nullptr, data_, 0, 0), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(FilterByElevation(nullptr, data_, 0), -22);
    data_->modeCancel = 0;
    // A cancellation from an earlier state is passed on even though modeCancel is clear.
    EXPECT_EQ(FilterByElevation(nullptr, data_, -22), -22);
    EXPECT_EQ(FilterByElevation(nullptr, nullptr, 0), -1);
}

}  // namespace
