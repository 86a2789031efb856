// Measurement and bookkeeping helpers of the correlators: median, the noise
// estimate of bit detection, code-phase migration rate, byte-array shifts, a
// work-pad transpose, the engine-lifetime Q13 exponent table, and the
// resampler, gate table and quantiser of the raw-snap compressor. Uses the
// runtime's memory and work pads. Allocates only in VlSpCreate.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t kMedianMaxValues = 150;
constexpr int32_t kSpExponentPairs = 50;
constexpr float kSpLightSpeed = 299792448.0f;  // m/s, single-precision c
constexpr float kSpL1Hz = 1575420032.0f;       // Hz, single-precision 1575.42 MHz
constexpr float kSpChipsPerMetre = 0.00341f;
constexpr int32_t kResampleTaps = 15;
constexpr int32_t kResampleTapSum = 16386;
extern const int32_t kResampleFilter[kResampleTaps];  // at 1/16-chip steps

// Ascending sort of a copy of count (<= 150) floats; middle or mean of the two
// middle; 0 for count 0 (and for more than 150). Also written to *out.
float median(const float* values, int32_t count, float* out);
// Mean noise of count circular powers outside a window of a around peak.
int32_t SpNoiseCalc(int32_t* out, const int32_t* power, int32_t count, int32_t peak, int32_t a);
int32_t SpNoiseCalcS16(int32_t* out, const int16_t* power, int32_t count, int32_t peak, int32_t a);
int32_t SpNoiseCalcS64(int64_t* out, const int64_t* power, int32_t count, int32_t peak, int32_t a);
// Chips per ms for a Doppler in Hz (single precision).
int32_t RangeMigrationRateCalculate(float* out, float doppler);
int32_t Meter2Range(float* out, float metres);
// Byte shifts; -1 for null or identical pointers and bad offsets.
int32_t ShiftArrayLeft(uint8_t* dst, const uint8_t* src, int32_t len, int32_t off);
int32_t ShiftArrayRight(uint8_t* dst, const uint8_t* src, int32_t len, int32_t off);
// dst (rows x cols) = transpose of src (cols x rows), elements of elementBytes.
// With a pad (cursor non-null) src is copied first, so dst may equal src; -3
// when the pad is short. -1 for null pointers, or dst == src without a pad.
int32_t SpTranspose(void* dst, const void* src, int32_t rows, int32_t cols, int32_t elementBytes,
                    uint8_t** workPadCursor, uint32_t* workPadRemaining);

// Engine-lifetime table: 50 (cos, sin) of 2 pi k/50, Q13 (8192 = 1.0), negative as 0.
int32_t VlSpCreate();
int32_t VlSpDestroy();
int32_t SpExponentCreate();
int32_t SpExponentDestroy();
const uint16_t* VlSpExponentTable();  // null before VlSpCreate
// out[k] = in[k] * (cos, +-sin) of the table, parts >> shift; the entry advances
// by |freq|/10 pairs per sample (modulo 50), the sine negated for freq < 0.
// -1 for null pointers or before VlSpCreate.
int32_t SpExponetMult(ComplexS16* out, const ComplexS16* in, int32_t n, int32_t freq, int32_t shift);

// Compressor support.
// code (1023 chips) resampled to n samples of the 1024 grid shifted by q
// quarter samples; 1, or 0 when a tap position falls outside the code.
int32_t Interpolate1023_to_1024_1_4Range(const int16_t* code, int32_t n, int32_t q, int16_t* out);
float Modulu(float a, float b);  // a into [0, b); a unchanged for b <= 0
// n (chip, quarter) int32 pairs from the last backwards, quarter -= 2 (step + 1).
void Correlation_Matrix(int32_t chip, int32_t quarter, int32_t step, int32_t n, int32_t* out);
// x[k] *= c[k]: 32-bit complex pairs times ComplexS8, 32-bit wrap.
void MultVec_S32xS8_n(int32_t* x, const ComplexS8* c, int32_t n);
// 2n int32 to int8: shift = max(0, trunc(ln(m/127)/ln 2 + 0.9)) for the largest
// magnitude m, values shifted and saturated to -128..127; returns the shift.
int32_t Quantize_8bit(const int32_t* x, int8_t* out, int32_t n);

// Small helpers nothing in the engine calls.
float SpParabolicInterpolate(float a, float b, float c);  // (a - c) / (2 (a + c - 2b))
void SpGrayCode(uint8_t* out, int32_t len, uint32_t x);   // MSB first, one bit per byte
void SpDiff2NormalBits(uint8_t* out, const uint8_t* diff, int32_t n);
void Stutter(uint8_t* dst, const uint8_t* src, int32_t n, int32_t k);
int32_t SpZeroPadding(int16_t* dst, int32_t len, const int16_t* src, int32_t n);
