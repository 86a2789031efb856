// One slot of the navigation history (a ring of 6, newest first): the
// epoch's measurement set after the weak entries were dropped, followed by
// the regression area that the regression set-up and the regressions write.
// A plain record; the engine core creates the ring with its size and the
// navigation manager pushes one slot per epoch with measurements.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"

constexpr uint32_t NAV_HISTORY_DEPTH = 6;
constexpr uint32_t NAV_REGRESSION_ROWS = 15;

struct NavRegressionRow {
    int16_t prn;
    int16_t dopplerExcluded;     // -1 = left out of Doppler fits
    float dopplerRow[5];         // -E/r, -N/r, -U/r, dt x the first two
    float rangeRow[6];           // -E/r, -N/r, -U/r (offset-corrected line of sight), dt x each
    float dopplerObservation;    // m/s
    float rangeRateFromDoppler;  // m/s
    float rangeObservation;      // m
    float dopplerWeight;
    float rangeWeight;
    int16_t rangeExcluded;  // -1 = left out of range fits
};

struct NavRegressionArea {
    uint16_t rowCount;          // at most 15
    uint16_t dopplerGoodCount;  // rows less those ranked out
    uint16_t rangeRowCount;     // 0 when the range flag is 0
    NavRegressionRow rows[NAV_REGRESSION_ROWS];
    double satLocalPosition[NAV_REGRESSION_ROWS][3];  // m, north, east, up
    double satLocalVelocity[NAV_REGRESSION_ROWS][3];  // m/s
    double referenceEcef[3];                          // m
    float dopplerWeightsEntered[NAV_REGRESSION_ROWS];
    float rangeWeightsEntered[NAV_REGRESSION_ROWS];
    double pseudoRange[NAV_REGRESSION_ROWS];  // m
    float altitude;                           // m, altitude constraint of the range fit
    uint8_t rangeFlag;                        // 0 = no part in range fits
};

struct NavHistorySlot {
    RawResults results;
    NavRegressionArea regression;
};
