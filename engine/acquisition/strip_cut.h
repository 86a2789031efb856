// Correlator strips (SvStrip layout) and the two operations that undo the
// chip's range migration: CutStripMngr cuts one satellite's prompt sequence
// at its measured code phase by weighting the two gates that bracket it as
// it drifts, and OpenRangeMigrationOfGL_forSTC re-aligns the gate rows of a
// coherent correlator block. Uses the acquisition records and the sample
// types. Keeps no state; all memory is the caller's work pad.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/snap_channel.h"
#include "engine/dsp/fixed_point.h"

// SvStrip: time sample, then channel, then memory gate position; each element
// two signed bytes, the second the in-phase part. Memory position p of a
// channel sits at (channel code phase - p/2) chips; engine gate j is memory
// position G - 1 - j.
constexpr int32_t VlStripElementOffset(int32_t t, int32_t channel, int32_t position, int32_t channels, int32_t gates)
{
    return 2 * ((t * channels + channel) * gates + position);
}

constexpr int32_t VL_CUT_ROWS = 60;           // gate rows of the cutter's matrices
constexpr int32_t VL_CUT_ROW_SAMPLES = 2560;  // samples per row: the longest block the checks admit
constexpr int32_t VL_CUT_MAX_EVENTS = 128;    // migration events (and segments) per block

struct CutSegment {
    int16_t first;  // first sample
    int16_t last;   // last sample
    int16_t count;
    int16_t row1;
    int16_t row2;
};

// Laid over the start of the cutter's work pad.
struct CutStripContext {
    int32_t gates;
    int32_t channels;
    int32_t snapMs;
    int32_t spanMs;
    int32_t block;
    int32_t msPerSample;
    int32_t period;                     // |migration period|, ms
    int32_t events[VL_CUT_MAX_EVENTS];  // in-block sample index of each gate move
    int32_t boundaries[VL_CUT_MAX_EVENTS];
    ComplexS8 a[VL_CUT_ROWS][VL_CUT_ROW_SAMPLES];  // engine gate rows over time
    ComplexS8 b[VL_CUT_ROWS][VL_CUT_ROW_SAMPLES];  // rows with the migration undone
    const void* strip;
    ComplexS8* output;
    CutSegment segments[VL_CUT_MAX_EVENTS];
    float codePhase;
    double doppler;
    float row;
    float w1[VL_CUT_ROW_SAMPLES];
    float w2[VL_CUT_ROW_SAMPLES];
};

// Work-pad bytes CutStripMngr needs.
uint32_t CutStripMngr_MemSize();

// Cuts the prompt sequence (P samples, I first) of one satellite out of the
// strip: 0, or -2049 for a bad argument, a short pad, a migration period of 0
// or more moves in the block than the context holds (output untouched).
int32_t CutStripMngr(void* workPad, uint32_t workPadBytes, ComplexS8* output, const FmSnapChannel* channel,
                     const SVDataCoarse* measurement, const void* strip, int32_t gates, int32_t channels,
                     int32_t snapMs, int32_t block, int16_t migrationOffsetMs, int32_t msPerSample, int32_t spanMs,
                     int32_t channelIndex);

// Samples of one cut block: snap/span when the snap is 2560 ms or shorter,
// else 400/span.
int32_t VlCutBlockSamples(int32_t snapMs, int32_t spanMs);

// Weights of one segment (see the cutter): W1 ramps down, W2 = H - W1.
void CalcWeightingCutStrip(int32_t n, int32_t length, int32_t first, int32_t last, int32_t count, float* w1, float* w2,
                           int32_t m);

constexpr int32_t VL_OPEN_RM_ROWS = 50;
constexpr int32_t VL_OPEN_RM_ROW_SAMPLES = 512;
// 205,824 bytes: 128 event times, 128 indices, 50 rows of 512 two-word samples.
uint32_t OpenRangeMigrationOfGL_forSTC_MemSize();

// Re-aligns the rows of a 512-ms block (rows of 512 samples of two int32
// words): 0 or -6 (null pointer, short area, more than 13 moves, or more rows
// than the matrix holds). *pMoves = signed number of moves.
int32_t OpenRangeMigrationOfGL_forSTC(void* area, uint32_t areaBytes, int32_t* matrix, int32_t sampleLimit,
                                      int32_t rowSamples, int32_t gates, int32_t block, int16_t period,
                                      int16_t migrationOffsetMs, int32_t* pMoves);
