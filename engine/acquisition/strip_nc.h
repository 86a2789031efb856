// Non-coherent strip correlation (STC_NC): each satellite channel is summed
// one data bit (or 16/18-ms block) at a time as short spectra per gate, and
// the strongest gate x frequency cell is tested against the noise channel at
// growing lengths. Uses the DSP FFT, strip unpacking and power kernels and
// the strip common decisions. Keeps no state; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/snap_channel.h"
#include "engine/acquisition/thresholds.h"
#include "engine/runtime/gps_time.h"

constexpr int32_t VL_STCNC_AREA_WORDS = 6400;  // one accumulation area (and its backup)
constexpr int32_t VL_STCNC_AREAS = 4;
constexpr int32_t VL_STCNC_MAX_LADDER = 10;

// Work-area bytes of STC_NC (205,200): four areas, each with its backup.
uint32_t STCNC_MemSize();
int32_t SP_STC_NC_init();

// Measures every satellite channel (all but the last, the noise reference)
// of the strip into results (33 records; *pCount valid). 0, -1 for invalid
// arguments, -108 when workSize is below STCNC_MemSize(). Span 1 tests four
// bit-phase hypotheses (SpStcNc).
int32_t STC_NC(int32_t gates, uint16_t* pCount, SVDataCoarse* results, FmSnapChannel* channels, uint16_t channelCount,
               uint16_t hwChannels, const void* strip, int32_t snapMs, int32_t fullMs, int32_t bitAligned,
               int32_t spanMs, void* workArea, uint32_t workSize, NcfixProfile* profile, const AgpsTime* stripTime,
               int16_t migrationOffsetMs, int16_t flag, int16_t* pIntegrationMs);

// Milliseconds from the time to the next 20-ms bit edge (1..20).
int32_t Bit_start_Offset_msec(const AgpsTime* time);

// Time-weighted mean gate move (chips, half a chip per move) of a strip of
// lengthMs from startMs on the migration clock; with flag 1 the moves before
// the start count too. Returns 1.
int32_t RangeMigrationCorrectionII(int16_t period, int32_t startMs, int32_t lengthMs, int32_t flag, float* pChips);

// Multiplies 2n 16-bit values by 2^p (p >= 0) or divides them by 2^-p, rounded.
int32_t CorrectScaleFactorDblRangeGate(int16_t* row, int32_t p, int32_t n);

// Power level of the interferer test: the larger of the peak 5 dB down and
// the noise raised by thresholdDb / 15 (the tuned divisor, not 10).
int32_t VlStcNcInterferenceLevel(int32_t peak, float noise, float thresholdDb);

// Parabolic peak offset on the fourth root of three powers (0 for a flat top).
float VlStcParabolicOffset(int32_t left, int32_t peak, int32_t right);
