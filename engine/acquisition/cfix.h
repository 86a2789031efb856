// The coherent fix: one raw capture of 64 to 512 ms searched coherently for
// the satellites of the aiding list, with the predicted data bits wiped off
// in the transforms across milliseconds; code phase, Doppler and SNR of each
// into a measurement set. Uses the DSP transforms, unpacking kernels and C/A
// codes, the thresholds record and the runtime's sleep. Never allocates:
// every buffer and the peak table live in the caller's context (work pad).
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/thresholds.h"
#include "engine/dsp/fixed_point.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/runtime/gps_time.h"

constexpr int32_t VL_CFIX_ERR_ARGUMENT = -2149;
constexpr int32_t VL_CFIX_ERR_LENGTH = -2151;
constexpr int32_t VL_CFIX_ERR_WIDTH = -2152;
constexpr int32_t VL_CFIX_ERR_BITS = -2153;
constexpr int32_t VL_CFIX_EXPECTED_BITS = 22;
constexpr int32_t VL_CFIX_SAMPLES_PER_MS = 1024;
constexpr int32_t VL_CFIX_MAX_MS = 512;
constexpr int32_t VL_CFIX_PEAKS = 16;
constexpr int32_t VL_CFIX_SNIPPET = 32;
constexpr int32_t VL_CFIX_PRN_SLOTS = 33;
constexpr uint32_t VL_CFIX_FLAG_ALL = 1u;  // output every satellite above 0 dB

// The capture request as the coherent searches read it.
struct CFixRequest {
    int16_t coherentMs;                           // L: 64, 128, 256, 440 or 512
    AgpsTime time;                                // capture start
    float clockDrift;                             // ppm
    AgpsAiding aiding;                            // flags bit 1 of an entry's source word: half-width search
    uint8_t expectedBits[VL_CFIX_EXPECTED_BITS];  // one per 20 ms: 1 = +1, 255 = -1
    uint8_t sampleBits;                           // 1: one bit per component, else two
};

struct CFixSatRecord {
    int16_t found;
    float codePhase;     // chips
    int16_t codeSample;  // whole sample of the refined peak, 1024 grid
    float doppler;       // Hz
    float snr;           // dB
    float predictedDoppler;
};

struct CFixPeak {
    uint16_t slot;
    float power;
    int16_t codeSample;
    int16_t bin;
    int16_t interpIndex;
    float left, peak, right, ratio;
};

struct CFixContext {
    CFixSatRecord sats[VL_CFIX_PRN_SLOTS];  // by PRN
    const uint16_t* samples;
    ComplexS16 rowBuffer[4096];
    ComplexS16 rowSpectrum[1024];
    int16_t window[512];                                              // Q15
    Packed4Complex columns[VL_CFIX_MAX_MS * VL_CFIX_SAMPLES_PER_MS];  // bin-major
    ComplexS16 codeSpectrum[1024];
    ComplexS16 snippets[VL_CFIX_PEAKS][VL_CFIX_SNIPPET];
    ComplexS16 exponent[1024];
    ComplexS16 work[1024];
    ComplexS16 column[1024];
    int16_t interpWindow[32];  // Q15
    float learnedOffset;       // Hz
    int16_t width;             // bins
    int16_t reliable;
    int16_t detected;
    float offsetSum;
    float driftBias;  // Hz
    int16_t fullCount, halfCount;
    int16_t rowScale;
    int16_t binStart, binEnd;
    int16_t bins;  // transform points N
    float noise;
    float outputThreshold;          // dB
    CFixPeak peaks[VL_CFIX_PEAKS];  // of the satellite being searched
    int16_t gold[1026];
    ComplexS16 noiseMatrix[4096];  // spot search: the noise samples of one satellite
};

// What the engine core reserves; the context is carved from it.
constexpr int32_t kCFixMemSize = 868216;
static_assert(sizeof(CFixContext) <= static_cast<size_t>(kCFixMemSize), "the published size holds the context");

int32_t CFixMemSize();
int32_t CFixInit(CFixContext* ctx, uint32_t unused);
int32_t CFixInitSnap(CFixContext* ctx, uint32_t unused, const CFixRequest* req, RawResults* results);
int32_t CFixInitHighSnrCounter(CFixContext* ctx, uint32_t unused, const CFixRequest* req);
// 0, -22, -2149, -2151. codeSamples: one per output measurement.
int32_t CFix(uint32_t unused1, CFixContext* ctx, uint32_t unused2, const uint16_t* samples, const CFixRequest* req,
             int32_t L, RawResults* results, const NcfixProfile* thresholds, int16_t* codeSamples, uint32_t flags,
             const volatile uint8_t* abortByte);
int32_t CFixSingleSV(CFixContext* ctx, int32_t index, const AgpsAiding* aiding, float driftBias, uint8_t sampleBits,
                     const uint8_t* bits, int32_t L, int32_t width, int16_t learnedOffset, CFixSatRecord* records,
                     float smearAboveNoise, float smearBelowPeak, const volatile uint8_t* abortByte);
int32_t getGpsMeas(const CFixRequest* req, CFixContext* ctx, RawResults* results, float outputThreshold,
                   int16_t* codeSamples, const NcfixProfile* thresholds);

// Data-bit window of the row transforms (Q15, signed by the bits), 512 entries.
void gen_window_with_how(int32_t L, int32_t offset, const uint8_t* bits, int16_t* window);
// The chips (positions 1..1023 of code, 0 and 1024 zero) time-reversed on 1024 samples.
void gold_to_1024(const int16_t* code, ComplexS16* out);
int32_t CalcRowScaleFactor(const ComplexS16* spectrum, int32_t L);

// Aiding the searches can use: a finite Doppler (with the bias added) and
// pseudo-range within bounds no satellite exceeds.
constexpr float kMaxAidingDopplerHz = 1.0e6f;
constexpr float kMaxAidingRangeM = 1.0e9f;
bool CFixAidingUsable(const AgpsAidingEntry& e, float bias);

// Steps the spot search shares. Row transforms of every sample position with
// ctx->window, bins [binStart, binEnd) of ctx->bins packed into the columns.
int32_t CFixRowTransforms(CFixContext* ctx, int32_t L, bool oneBit, const volatile uint8_t* abortByte);
void CFixResetPeaks(CFixContext* ctx);
// n correlation samples of one Doppler bin: kept in the weakest peak record
// when stronger and not smeared; the snippet is taken circularly within n.
bool CFixKeepPeak(CFixContext* ctx, const ComplexS16* x, int32_t n, int32_t bin, float smearAboveNoise,
                  float smearBelowPeak);
void CFixInterpolatePeak(CFixContext* ctx, CFixPeak& r);
// Interpolates every record; the index of the strongest.
int32_t CFixBestPeak(CFixContext* ctx);
// Doppler from the bin and its neighbours' powers, code phase from the
// record's interpolation at codeSample (1024 grid), into ctx->sats[prn].
void CFixStoreMeasurement(CFixContext* ctx, int32_t prn, const CFixPeak& r, double bin, double left, double right,
                          int32_t codeSample, float predicted, float driftBias, int16_t learned, int32_t L);
// Detected and reliable counts, learned offset and offset sum after one satellite.
void CFixCountSatellite(CFixContext* ctx, const CFixSatRecord& s, const NcfixCfixThresholds& th, float* offsetSum,
                        int16_t* learned);
// After the satellite at list position `position`: the search over the list
// ends with six reliable or seven detected satellites, or when the first six
// tried gave neither (an empty sky is not searched to the end).
bool CFIX_Exit_Criteria(const CFixContext* ctx, int32_t position);

// The sleep between steps (the runtime's unless a test sets a counter).
using CFixSleepFn = int32_t (*)(uint32_t microseconds);
void VlCFixSleepHookSet(CFixSleepFn fn);
int32_t VlCFixSleep(uint32_t microseconds);
