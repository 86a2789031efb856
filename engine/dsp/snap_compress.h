// The raw-snap compressor: a 1-bit raw snap (1024 samples per ms) becomes
// correlator strips in the chip's strip layout, per satellite: Doppler wipe-off,
// correlation against quarter-chip replicas at a set of range gates following
// the code-phase migration, residual-Doppler removal, 8-bit quantisation. Also
// the strip decimator the engine core uses and the absent coprocessor's
// interface (every call -2). Uses the fixed-point complex helpers, the C/A code
// and compressor support. Carves only from the caller's work area.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t kCompressRawMngMemSize = 690296;  // bytes of work area
constexpr int32_t kSnapCodeSize = 1023;
constexpr int32_t kCompressChannelsMax = 16;
constexpr int32_t kCompressGatesMax = 15;
constexpr int32_t kCompressLengthMaxMs = 4096;
constexpr int32_t kRawBytesPerMs = 256;  // 1-bit I/Q, 1024 samples
constexpr int32_t kCompressDecimateMax = 10;

// Parameters, 32-bit words in this order.
struct CompressRawParams {
    uint32_t channels;                       // 1..16
    uint32_t prn[kCompressChannelsMax];      // 1..32
    uint32_t chip[kCompressChannelsMax];     // start chip 0..1024
    uint32_t quarter[kCompressChannelsMax];  // start quarter chip 0..3
    uint32_t spacing;                        // 0: gates 2 quarters apart, 1: 4 quarters
    uint32_t gates;                          // 0..15
    float dopplerHz[kCompressChannelsMax];
    uint32_t periodWord;  // 1 or 2, checked only
    uint32_t lengthMs;    // 1..4096
};
static_assert(sizeof(CompressRawParams) == 276);

// Decimation by n (1..10) with the phase ramp phasor^i (frac fractional bits).
// Argument order: destination first, then source; dst may equal src.
// -1 for a null dst, src or phasor or n outside 1..10.
int32_t SpCompressRawDecimate(void* dst, const void* src, int32_t nIn, const VlFixedComplex* phasor, int32_t n,
                              VlComplexGetFn get, VlComplexSetFn set, int32_t inStride, int32_t outStride,
                              int32_t frac);
int32_t CompressRawMngMemSize();  // 690296
int32_t GetSnapCodeSize();        // 1023

// The engine has no coprocessor: each returns -2 and touches nothing.
int32_t VlCoprocessorCreate(void** handle, uint32_t size);
int32_t VlCoprocessorOpen();
int32_t VlCoprocessorDestroy(void** handle);
int32_t VlCoprocessorGetMemory(void* handle, void** out1, uint32_t* out2);
int32_t VlCoprocessorExecute(void* handle, uint32_t command);

// Strips of all channels into outStrips (strip layout, gates last-first);
// shiftOut[channel] the quantisation shift. mode 1: 1-ms outputs, 2: 2-ms,
// 3: 1-ms outputs folded in pairs. work: kCompressRawMngMemSize bytes. 0 or -1.
int32_t CompressRawManager(ComplexS8* outStrips, const uint8_t* raw, const CompressRawParams* params, int32_t rawValid,
                           uint8_t* work, void* spare, int32_t* shiftOut, int32_t mode);
int32_t CompressRaw(const uint8_t* raw, int32_t prn, int32_t chip, int32_t quarter, int32_t spacing, int32_t gates,
                    float dopplerHz, int32_t msPerOutput, int32_t lengthMs, uint8_t* work, int8_t* out,
                    int32_t* shiftOut, ComplexS8* phaseOut);
// out: gates rows of lengthMs/msPerOutput ComplexS8 (gate-major). Returns the shift,
// or the resampler's 0 / -1 on bad arguments.
int32_t CompressRaw_OPT_Util(const uint8_t* raw, int32_t prn, int32_t chip, int32_t quarter, int32_t spacing,
                             int32_t gates, float dopplerHz, int32_t msPerOutput, int32_t lengthMs, uint8_t* work,
                             int8_t* out, int32_t* shiftOut, ComplexS8* phaseOut);
// Sample i of gate g to dst[(i channels + channel) gates + gates - 1 - g].
int32_t CompressRawGlFormatSet(ComplexS8* dst, const ComplexS8* src, int32_t n, int32_t gates, int32_t channels,
                               int32_t channel);
int32_t SpCompressRawPointerGet(ComplexS8** out, ComplexS8* base, int32_t gate, int32_t gates, int32_t channel,
                                int32_t channels, int32_t sample, int32_t samples);
int32_t CompressRawCalculateInvCph(int32_t* chipOut, int32_t* quarterOut, int32_t chip, int32_t quarter);
int32_t CompressRawInit();
int32_t CompressRawFree();

// Kernels of the compressor.
// n samples from 32-bit raw words in the chip's order, levels -+2^k (set bit negative).
void Unpack_nByte_1bit_To_16bit(const uint8_t* raw, ComplexS16* dst, int32_t n, int32_t k);
// x[k] += x[1024 + k] (a + ib) >> 8, k < 1024.
void sum_2msec_into_1msec(ComplexS16* x, const int32_t* phasor);
// x[k] *= c[k], products unshifted, low 16 bits, four per step.
void MultVec_S16xS8_n(ComplexS16* x, const ComplexS8* c, int32_t n);
void quantizeTo4Bit(ComplexS16* x, void* spare);  // 1024 samples, parts >> 10
// out = (sum xI replica, sum xQ replica) over 1024 samples.
void Mult_and_Integrate(void* spare, const int16_t* replica, int32_t* out, const ComplexS16* x);
