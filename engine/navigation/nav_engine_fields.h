// The navigation's share of the engine record: the quality-control bytes and
// counters and the last good fix and last fix that the quality control keeps
// and the first fix's blunder screen reads. The engine core embeds one of
// these in its record beside the navigation context pointer; the navigation
// reaches nothing else of the engine record. Never allocates.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"

struct VlTracking;

struct VlNavStoredFix {
    uint8_t valid;
    AgpsTime time;
    double latitude;           // rad
    double longitude;          // rad
    double altitude;           // m
    double ecef[3];            // m
    float horizontalVariance;  // m^2, at least 100
    float verticalVariance;    // m^2, at least 100
    double clockBias;          // m
};

struct VlNavEngineFields {
    VlTracking* pTracking;
    uint8_t qcHold;
    uint8_t positionOff;
    uint16_t qcEpochCounter;
    uint16_t qcBadDopCount;
    VlNavStoredFix lastGoodFix;
    VlNavStoredFix lastFix;
    uint32_t testMode;             // the engine's test-mode word
    uint8_t fixValidSinceStandby;  // set by every run ending with status 0; cleared by standby
    int32_t startMode;             // the start type of the aiding assessment
    uint16_t setupCounter;         // filter set-ups
    double lastPosition[3];        // ECEF m, takes the reference position after a published fix
    double referencePosition[3];   // ECEF m, the engine's current reference position
    double appliedTcxoPpm;         // the TCXO drift the engine last applied (ppm)
    // Sends one STATUS text through the engine's communication manager
    // (wired by the engine core; null: the crystal report fails).
    int32_t (*sendStatus)(void* pTarget, const char* pText);
    void* pStatusTarget;
};
