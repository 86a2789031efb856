// The navfix session: the aiding data manager with the navigation file's
// ephemerides and ionosphere, the satellite prediction, the navigation
// history and context, and per RINEX epoch the engine's measurement set
// (code phase as the fraction of the millisecond, Doppler, SNR), the
// navigation manager's preparation and the least-squares first fix, with
// the fix as one CSV line, followed by the tracking filter's start (set-up
// and fix output) at the converged position; or, for tracking, the whole
// navigation manager epoch by epoch on one context. Tool code over the
// engine's navigation library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/navfix/rinex.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/history.h"

struct NavfixOptions {
    bool ionosphere = true;   // remove the broadcast ionosphere (off: as a peer without a model)
    bool troposphere = true;  // remove the modified Hopfield troposphere
    bool haveSeed = false;
    double seedEcef[3] = {};   // m; else the observation header's approximate position
    double defaultSnr = 40.0;  // dB-Hz where the file has no S1 column
    int32_t maxPasses = 4;     // preparation and first fix per epoch, origin and time refined
};

struct NavfixEpochFix {
    NavFixRecord fix = {};
    double clockBias = 0.0;  // m
    double error = 0.0;      // m, the first fix's error estimate
    int32_t result = 0;      // the first fix's result
    int32_t passes = 0;
    NavFixRecord filter = {};  // the tracking filter's start on the same epoch
    int32_t filterResult = 0;
};

struct NavfixSession {
    NavfixOptions options;
    NavfixNavData nav;
    VlAdm adm = {};
    VlPredictedSatInfo prediction = {};
    VlHistory* history = nullptr;
    std::unique_ptr<VlTracking> tracking;
    VlNavEngineFields engine = {};
    std::vector<uint8_t> pad;
    RawResults set = {};
    bool haveFix = false;
    double position[3] = {};  // m, last fix or seed
    double clockBias = 0.0;   // m, last fix
    VlAgpsEphemerisCollection* ephemeris = nullptr;
    // Tracking: one context for the whole file, started from the first fix.
    bool trackStarted = false;
    double trackClockBias = 0.0;  // m, of the first fix: the capture times' correction
    float altitudeMemory = 0.0f;
    uint32_t statusWord = 0;
};

// 0, or a message in *pError.
int32_t NavfixSessionOpen(NavfixSession* pSession, const NavfixNavData& nav, const NavfixObsHeader& header,
                          const NavfixOptions& options, std::string* pError);
void NavfixSessionClose(NavfixSession* pSession);
// Solves one epoch. Returns the first fix's result (negative: no fix; the
// record then has status 2).
int32_t NavfixSolveEpoch(NavfixSession* pSession, const NavfixObsEpoch& epoch, NavfixEpochFix* pOut);
// Tracking: the navigation manager on this epoch with the context of the
// earlier ones (the first epoch's first fix starts it). Both records of
// *pOut hold the manager's fix. Returns the manager's result, or the first
// fix's while none has been found.
int32_t NavfixTrackEpoch(NavfixSession* pSession, const NavfixObsEpoch& epoch, NavfixEpochFix* pOut);
std::string NavfixCsvHeader();
std::string NavfixCsvLine(const NavfixEpochFix& fix);
