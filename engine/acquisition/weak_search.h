// Weak-signal collective search ("Minus160"): the coherent correlator's maps
// of undetected satellites summed at the offsets one common receiver offset
// implies on each line of sight; a mean power above a count-dependent
// threshold gives every satellite's code phase and Doppler. Uses the DSP
// fixed-point helpers and the records. Scratch from the caller's work pad.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/snap_channel.h"
#include "engine/acquisition/strip_c.h"

constexpr int32_t VL_M160_AXIS = 5;
constexpr int32_t VL_M160_CELLS = VL_M160_AXIS * VL_M160_AXIS * VL_M160_AXIS;

struct Minus160Context {
    int32_t x[VL_M160_AXIS], y[VL_M160_AXIS], z[VL_M160_AXIS];  // Q15 position offsets (gates)
    int32_t u[VL_M160_AXIS], v[VL_M160_AXIS];                   // Q15 Doppler offsets (bins)
    int32_t axisLength[5];
    int32_t los[VL_PROFILE_SATELLITES][3];  // Q15 lines of sight, by profile satellite
    int32_t binsPerMap;                     // 61
    int32_t gatesPerMap;                    // 9
    int32_t satellites;                     // d
    int32_t halfWidth;                      // 25 bins
    int32_t halfHeight;                     // 2 gates
    int32_t windowWidth;                    // 51
    int32_t windowHeight;                   // 5
    int32_t projectionShift;                // 15
    int32_t binCentre;                      // the profile's zero-frequency bin
    int32_t gateCentre;                     // 4
    int32_t mapCells;
    int32_t integrationMs;
    float noiseReference;
    uint8_t channelIndex[VL_PROFILE_SATELLITES];
    int8_t normalisationDiff[VL_PROFILE_SATELLITES];
    int32_t agcShift;
    int32_t gates;       // G of the strip
    float chipsPerGate;  // 0.5
    float hzPerBin;
    float threshold[16];  // dB by satellite count
};

// Fills the context: 0, -1 for a null pointer or a count, span, bin or gate
// number <= 0 or an FFT size <= 0, -27 when the profile holds no satellite.
// lineOfSight: three components per channel, in channel-list order.
int32_t Minus160Init(Minus160Context* ctx, const FmSnapChannel* channels, int32_t channelCount, int32_t spanMs,
                     int32_t bins, int32_t gatesPerMap, const StcDiagnosticProfile* profile, const double* lineOfSight);

// Runs the search: 0 with *pCount = d (results written, kind 1) or 0 (below
// the threshold); -1 for a null argument; the work pad's error when the
// scratch cannot be carved. The profile's maps are rescaled in place.
int32_t SpMinus160(SVDataCoarse* results, int32_t* pCount, Minus160Context* ctx, const FmSnapChannel* channels,
                   int32_t channelCount, StcDiagnosticProfile* profile, uint8_t* padCursor, uint32_t padRemaining);

// out[i] = rounded (a, b, c) . LOS_i, all Q(shift).
int32_t ProjectionCalculate(int32_t* out, int32_t a, int32_t b, int32_t c, const int32_t (*los)[3], int32_t d,
                            int32_t shift);

// Sums each satellite's map window at its offsets into a (2h+1) x (2w+1) window.
int32_t Minus160SumMat(int32_t* window, const int32_t* maps, const int32_t* gateOffsets, const int32_t* binOffsets,
                       int32_t rowLength, int32_t rowsPerMap, int32_t d, int32_t halfWidth, int32_t halfHeight,
                       int32_t binCentre, int32_t gateCentre);

// Work-pad bytes SpMinus160 carves for d satellites.
uint32_t Minus160MemSize(int32_t d);

// Timing run of the window sums; writes one line to "profile.txt" in the
// data directory (dataDir, "/data/vl/" when null), through the device root.
int32_t profile_Minus160SumMat(const char* dataDir);
