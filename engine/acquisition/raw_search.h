// The non-coherent FFT search on raw captures: for each requested satellite a
// grid of 1024 code phases by 16 Doppler bins 62.5 Hz apart, 16 ms coherent
// (a 16-point FFT across milliseconds) and the magnitudes of 16-ms blocks
// summed. Uses the DSP transforms, column kernels and C/A codes, the strip
// thresholds and the runtime's sleep, event and lock. Never allocates: the work
// area and profile buffer come from the caller's pad; never writes past them.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/thresholds.h"
#include "engine/dsp/fixed_point.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/runtime/event.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"

constexpr int32_t kNcfixSamplesPerMs = 1024;
constexpr int32_t kNcfixBlockMs = 16;
constexpr int32_t kNcfixBins = 16;
constexpr int32_t kNcfixMaxSats = 10;        // staged mode
constexpr int32_t kNcfixMaxOnePassSats = 7;  // one-pass modes
constexpr int32_t kNcfixMaxChunks = 512;     // migration table entries
constexpr int32_t kNcfixMaxPrn = 37;         // admitted by the request checks
constexpr int32_t kNcfixCodePrns = 32;       // PRNs that have a C/A code
constexpr int32_t kNcfixNoisePrns = 33;      // noise store and code cache slots
constexpr uint32_t kNcfixSlotBytes = 32768;  // one satellite's accumulator, one profile block
constexpr uint32_t kNcfixCodeCacheSlotBytes = 4096;
constexpr uint32_t kNcfixOnePassAccOffset = 262144;  // aided engine's one-pass accumulators
// The drift a search request may carry: the TCXO's error budget is 4.3 ppm
// (the span the autonomous sweep covers around the request's drift), but a
// steered drift can run past it on a temperature ramp; beyond 100 ppm (157
// kHz) it is no oscillator the chip runs on, and the Doppler plan would turn
// it into integers it cannot hold.
constexpr float kNcfixMaxDriftPpm = 100.0f;

// The capture request as the raw searches read it (the fields of the engine
// core's capture request that these engines use).
struct NcfixRequest {
    uint8_t snapKind;        // 0 raw samples
    uint32_t snapLength;     // ms
    uint16_t integrationMs;  // ms
    int32_t dopplerWidthHz;  // 250, 500, 3000 or other
    float clockDrift;        // ppm, left in the samples
    AgpsTime time;           // capture start
    AgpsAiding aiding;       // satellites to search, predicted Doppler in Hz
    uint8_t sampleBits;      // 1: one bit per component, else two
    const void* samples;     // the capture
};

// Capture-control record of the engine that runs while the capture is written.
struct NcfixCaptureControl {
    VlLockHandle resultLock;
    VlEventHandle captureEvent;
    const volatile uint32_t* capturedMs;
    const volatile uint8_t* abortByte;
    uint32_t copiedWord;  // not read
    uint32_t* progressMs;
    uint8_t minSatCount;
    uint32_t flags;  // NCFIX_CTRL_*
};

constexpr uint32_t NCFIX_CTRL_EXIT_POINTS = 1u << 0;
constexpr uint32_t NCFIX_CTRL_SAT_COUNT = 1u << 1;
constexpr uint32_t NCFIX_CTRL_WAIT_CAPTURE = 1u << 2;
constexpr uint32_t NCFIX_CTRL_LOCK_RESULTS = 1u << 3;
constexpr uint32_t NCFIX_CTRL_SORT_CUT = 1u << 4;
constexpr uint32_t NCFIX_CTRL_POLL_ABORT = 1u << 5;
constexpr uint32_t NCFIX_CTRL_STAMP_INDEX = 1u << 6;

// The engine's work area, in the order the managers carve it.
struct NcfixWorkArea {
    int32_t column[2 * kNcfixSamplesPerMs];  // working column; its second half
                                             // takes the 1024-point spectrum
    int32_t build[2 * kNcfixSamplesPerMs];   // window, code build area,
                                             // inverse-transform output
    SVDataCoarse candidate;                  // code index, bin, SNR of the accepted peak
    int32_t migration[kNcfixMaxChunks];      // code shift (samples) per 16-ms block
    int32_t rowShift;                        // -100: not estimated for this chunk
    int32_t colShift;
    SVDataCoarse lists[3][kNcfixMaxSats];  // managers' +1000, -1000 and merged lists
    uint8_t* columnStore;
    int16_t* accumulators;
    ComplexS8 rotators[kNcfixBins][kNcfixSamplesPerMs];  // Q6, table i: -62.5 i Hz per sample
    ComplexS16 codeSpectra[kNcfixMaxSats][kNcfixSamplesPerMs];
    float noise[kNcfixNoisePrns];     // PRN 1..33
    int16_t accShift[kNcfixMaxSats];  // aided engine: halvings of each satellite's
                                      // plane
};
constexpr uint32_t kNcfixWorkAreaBytes = 94516;  // published work area
constexpr uint32_t kNcfixWorkAreaCarve = 94520;  // what the managers carve (a multiple of 8)
static_assert(sizeof(NcfixWorkArea) <= kNcfixWorkAreaBytes, "the published work area holds the engine's");

constexpr int32_t kNcfixCallsPerLog = 20;

// Engine modes.
constexpr int32_t NCFIX_MODE_REUSE = 0;  // one pass over the column store of the previous call
constexpr int32_t NCFIX_MODE_ONE_PASS = 1;
constexpr int32_t NCFIX_MODE_STAGED = 2;

// Pass scheme over NcFix: 1 when every run succeeded, else the failing run's
// result (negative), the list holding what the last run wrote.
int32_t NCFixProcessChunk(void* context, NcfixRequest* req, const void* raw, NcfixWorkArea* work, uint8_t* profileBuf,
                          NcfixProfile* profile, uint32_t integrationWord, int32_t bins, uint16_t* pCount,
                          SVDataCoarse* list, uint8_t* pFound, float* pOffset, int32_t mode, uint8_t* codeCache,
                          int32_t cacheMode);
int32_t NCFixProcessChunk_NEW(void* context, NcfixRequest* req, const void* raw, NcfixWorkArea* work,
                              uint8_t* profileBuf, NcfixProfile* profile, uint32_t integrationWord, int32_t bins,
                              uint16_t* pCount, SVDataCoarse* list, uint8_t* pFound, float* pOffset, int32_t mode,
                              uint8_t* codeCache, NcfixCaptureControl* control);

// 0, or -1 when the request is refused.
int32_t NcFix(NcfixRequest* req, const void* raw, NcfixWorkArea* work, uint8_t* profileBuf, uint8_t* pPass,
              float offset, int32_t mode, NcfixProfile* profile, int32_t bins, uint16_t* pCount, SVDataCoarse* list,
              uint8_t* pFound, uint8_t* codeCache, int32_t cacheMode);
// 1 exit test met or aborted, 0 integration ended, -1 invalid or checkpoint
// overrun, -3 mode below 2 or integration below 128 ms.
int32_t NcfixAided(NcfixRequest* req, const void* raw, NcfixWorkArea* work, uint8_t* profileBuf, uint8_t* pPass,
                   float offset, int32_t mode, NcfixProfile* profile, int32_t bins, uint16_t* pCount,
                   SVDataCoarse* list, uint8_t* pFound, uint8_t* codeCache, int32_t cacheMode,
                   NcfixCaptureControl* control);

int32_t NCFixTestValidityInternal(const NcfixRequest* req, int32_t mode,
                                  int32_t maxIntegrationMs);  // 1 valid
// A request's receiver drift is finite and within the hardware's range.
bool VlRawSearchDriftUsable(float driftPpm);

// A detection not more than this above the threshold that applied is
// marginal (status 3 of the searches): noise alone reaches it now and then.
constexpr float kNcfixMarginalDb = 2.0f;

// C/A codes correlate with each other about 21 to 24 dB below the signal, on
// Doppler offsets of whole kilohertz: a strong satellite lifts other PRNs'
// searches there to peaks just over the threshold. A detection at most
// kNcfixCrossCorrelationReachDb above the threshold thresholdDb that lies a
// whole number of kilohertz, within a bin, from a detection of another PRN at
// least kNcfixCrossCorrelationDb stronger is such a product, not a satellite:
// marks[i] becomes 1 for each, 0 for the others. Entries with status 5 take
// no part. Returns the number marked.
constexpr float kNcfixCrossCorrelationDb = 11.0f;
constexpr float kNcfixCrossCorrelationReachDb = 3.0f;
constexpr float kNcfixCrossCorrelationHz = 62.5f;
int32_t VlRawSearchCrossCorrelations(const SVDataCoarse* list, int32_t count, float thresholdDb, uint8_t* marks);
int32_t NCFixExitCriteria(int32_t count, const SVDataCoarse* list, const NcfixProfile* profile);
int32_t NCFixExitCriteria_NEW(int32_t count, const SVDataCoarse* list, const NcfixProfile* profile,
                              const NcfixCaptureControl* control);
int32_t UpdateSVList(uint16_t* pCount, SVDataCoarse* list, const NcfixProfile* profile);
int32_t UpdateSVList_NEW(uint16_t* pCount, SVDataCoarse* list, const NcfixProfile* profile,
                         const NcfixCaptureControl* control);

// Builds the 16 rotator tables of the work area.
void PrepareExpNCFix(NcfixWorkArea* work);
// g = (D + single(-L1 drift 1e-6)) / 1000; F = floor(g); bin = trunc(|g - F| 16
// + 0.5) + 1.
void DopplerFreq2Rational(float l1, float driftPpm, int32_t dopplerHz, int32_t* pKhz, int32_t* pBin);
void DopplerHypoParameters(int32_t bins, int32_t bin, int32_t khz, int32_t* pCentre, int32_t* pKhz);
void Doppler_Bins_4_testing(int32_t centre, int32_t total, int32_t bins, uint8_t* mask);
// Range change per 16 ms in m, direction and period in chunks.
void CalcRangeMigration(float l1, float driftPpm, int32_t dopplerHz, int32_t chunkMs, int32_t* pDirection,
                        int32_t* pPeriod);
void Window(int16_t* w);
// 1023 chips resampled to 1024 samples through the 15-tap filter.
void shape_code_2048_R_ina(const int16_t* code, int32_t n, int32_t* out, int32_t offset);
float Interpolate_3(float a, float b, float e);
int32_t SV_Was_Found(uint8_t prn, int32_t count, const SVDataCoarse* list);
bool TestExitCriteria(int32_t chunk, int32_t chunks, int32_t spare);

// Engine seam for the yields between steps: tests count them instead of
// sleeping. Null restores the runtime's sleep.
using NcfixSleepFn = int32_t (*)(uint32_t microseconds);
void VlRawSearchSleepHookSet(NcfixSleepFn fn);
int32_t VlRawSearchSleep(uint32_t microseconds);
