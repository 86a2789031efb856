// Bit synchronisation: finds where the 20-ms data-bit edges fall in one
// satellite's prompt-correlator sequence by one-bit coherent sums at every
// edge hypothesis, over five residual-frequency hypotheses and three thirds
// of the sequence, and interpolates the edge histogram's peak. Uses the
// fixed-point phasor kernels. Keeps no state; scratch is the caller's area.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t VL_BITSYNC_MEM_SIZE = 18960;
constexpr int32_t VL_BITSYNC_MAX_HYP = 20;

int32_t BitSync_MemSize();

// Edge offset (ms, 0..20) of a prompt sequence of ComplexS8 samples, one per
// span ms: 1024 ms of them, 3072 when lengthMs is 3072 or more. A span of 0
// returns 0 and leaves the quality. quality: 1 when the peak stands out.
float BitSync(const ComplexS8* pSamples, int32_t unused1, int32_t unused2, float residualHz, int32_t lengthMs,
              int32_t spanMs, void* pWork, int16_t* pQuality);

// The search over n samples and h edge positions (flags 1: high-resolution
// peak and quality). 0 or the phasor kernel's error.
int32_t RunBitSyncHyp(float* pResult, int32_t n, float residualHz, int32_t h, int32_t spanMs, void* pWork,
                      const ComplexS8* pSamples, int32_t flags, int16_t* pQuality);

// Peak of an h-entry histogram at index p to a fraction of an entry, from
// two lines through its flanks; parallel flanks give p. The first line's
// slope and intercept go out (null: not wanted).
double BitSyncInterpolateMaxPeakHighRes(const int32_t* pHistogram, int32_t h, int32_t p, double* pSlope1,
                                        double* pIntercept1);

// Three edge estimates (ms): agreeing within 0.6 ms, all three give their
// mean, exactly one agreeing pair its mean, otherwise the first.
float FindMajorBitSync(float a, float b, float c);
// Three estimates, some on the far side of the 20-ms wrap: one lying more
// than 18 ms from both others is replaced by 20 minus itself and the mean
// returned; no distant pair gives the mean; other mixes give the first.
float UnwrapAmbiguityBitSync(float a, float b, float c);
