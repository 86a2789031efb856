// Coherent strip correlation (STC_C): expected data bits wiped off, one long
// FFT per gate and chunk, the gate x frequency power map searched against the
// coherent threshold; undetected satellites leave a 9 x 61 block in the
// diagnostic profile. Uses the DSP FFT and the strip common decisions.
// Carves everything from the caller's work pad; keeps no state.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/snap_channel.h"
#include "engine/acquisition/thresholds.h"
#include "engine/dsp/fixed_point.h"

constexpr int32_t VL_STC_C_MAX_CHANNELS = 20;
constexpr int32_t VL_STC_C_ROW_SAMPLES = 512;  // longest FFT (512 ms at span 2)
constexpr int32_t VL_STC_C_SUM_GATES = 16;     // from this many gates only one chunk
constexpr int32_t VL_PROFILE_SATELLITES = 15;
constexpr int32_t VL_PROFILE_GATES = 9;  // gate row 4 is the strip's middle gate
constexpr int32_t VL_PROFILE_BINS = 61;  // bin 30 is zero frequency

// The diagnostic profile the coherent correlator fills and the weak-signal
// search reads (storage provided by the engine record).
struct StcDiagnosticProfile {
    int32_t count;  // satellites held
    int32_t gates;  // G of the strip
    int32_t chunkMs;
    int32_t fftSize;  // 2F
    int32_t chunks;
    int32_t bins;  // 61
    int32_t rows;  // 9
    float noise;   // noise power of the first satellite's map
    int8_t firstNormalisationDiff;
    uint8_t channelIndex[VL_PROFILE_SATELLITES];
    int8_t normalisationDiff[VL_PROFILE_SATELLITES];  // channel shift minus the map's AGC shift
    int32_t maps[VL_PROFILE_SATELLITES][VL_PROFILE_GATES][VL_PROFILE_BINS];
};

// Work-pad bytes STC_C carves at its worst geometry (20 channels, 50 gates,
// any span).
uint32_t STC_MemSize();
// Work-pad bytes for a channel count at a span.
uint32_t VlStcCMemSizeFor(int32_t channels, int32_t spanMs);
int32_t STC_C_MemSize();

// Detects the satellites of the strip coherently: 0, -1 for invalid
// arguments (also when the first live channel has no expected bits), -2049
// from a refused geometry, or the work pad's error when a block cannot be
// carved. results has room for channelCount records.
int32_t STC_C(int32_t gates, uint16_t* pCount, SVDataCoarse* results, FmSnapChannel* channels, int32_t channelCount,
              int32_t stripChannels, const void* strip, int32_t snapMs, int32_t spanMs, uint8_t* padCursor,
              uint32_t padRemaining, NcfixProfile* profile, int16_t bitEdgeShift, int16_t migrationOffsetMs,
              int16_t migrationFlag, int16_t block, StcDiagnosticProfile* diagnostic);

// One bit value per strip sample from the bit-edge offset and expected bits.
void Collect_Data_Bits_C(uint8_t* out, int32_t samples, int32_t edgeMs, const uint8_t* bits, int32_t bitCount,
                         int32_t spanMs, int32_t samplesPerBit, int32_t snapMs);
