// Integer arithmetic under the signal-processing engines: the complex sample
// types and their accessor pair, table-driven division and leading zeros,
// rounding and fraction changes, roots, mean and deviation, table keys, gain
// normalisation, a complex FIR and phasor rotation through the 256-entry Q15
// exponent table. Uses only its own tables (filled by VlMathFixedInit at start).
// Never allocates; touches floating point only at start, in the table-factor
// set-up and in the median.
#pragma once

#include <cstdint>

// Conventions: every operation takes its fraction size or shift as an argument.
// A rounded shift right by s adds 2^(s-1) first (nothing for s = 0) and shifts
// arithmetically. Products of two int32 are 32-bit (they wrap) unless named 64-bit.

// The engine's complex fixed-point value; arrays are contiguous, re before im.
struct VlFixedComplex {
    int32_t re;  // in-phase
    int32_t im;  // quadrature
};
static_assert(sizeof(VlFixedComplex) == 8);

// Working sample of the FFTs: one 32-bit word, I in the low half (first in
// memory), Q in the high half (second in memory).
struct alignas(4) ComplexS16 {
    int16_t re;  // I
    int16_t im;  // Q
};
static_assert(sizeof(ComplexS16) == 4);

// Sample of correlator strips and decimated strips: two int8, I first.
struct ComplexS8 {
    int8_t re;  // I
    int8_t im;  // Q
};
static_assert(sizeof(ComplexS8) == 2);

// One complex sample in one byte: bits 0-3 I, bits 4-7 Q, each a two's-complement
// 4-bit value -8..7. The packing kernels live with the unpacking module.
using Packed4Complex = uint8_t;

// Accessor pair through which a kernel reads and writes one stored sample of any
// width. get widens (sign-extends) the sample into out; set keeps the low bits of
// each part (no rounding, no saturation). Kernels take the pair together with
// input and output strides in bytes; input and output may be the same buffer.
using VlComplexGetFn = void (*)(VlFixedComplex* out, const void* sample);
using VlComplexSetFn = void (*)(void* sample, const VlFixedComplex* value);
struct VlComplexAccessor {
    VlComplexGetFn get;
    VlComplexSetFn set;
};

void VlMathFixedComplexS8Get(VlFixedComplex* out, const void* sample);  // ComplexS8, stride 2
void VlMathFixedComplexS8Set(void* sample, const VlFixedComplex* value);
void VlMathFixedComplexS16Get(VlFixedComplex* out, const void* sample);  // ComplexS16, stride 4
void VlMathFixedComplexS16Set(void* sample, const VlFixedComplex* value);

inline constexpr VlComplexAccessor kVlComplexS8Accessor = {.get = VlMathFixedComplexS8Get,
                                                           .set = VlMathFixedComplexS8Set};
inline constexpr VlComplexAccessor kVlComplexS16Accessor = {.get = VlMathFixedComplexS16Get,
                                                            .set = VlMathFixedComplexS16Set};

// Descriptor of the exponent table, used to map an angle to an entry.
struct VlComplexExponentTable {
    int32_t count;                // entries, 256
    int32_t angleToIndex;         // 256/(2 pi) with factorFrac fractional bits: 20861
    int32_t factorFrac;           // 9
    int32_t minAngle;             // radians, angleFrac fractional bits: 0
    int32_t maxAngle;             // 2 pi: 25735
    int32_t angleFrac;            // 12
    const VlFixedComplex* table;  // pExponentTable
    int32_t tableFrac;            // 15
    int32_t endMode;              // 2: index == count wraps to 0; 1: clamps to count-1
};

constexpr int32_t kVlExponentTableSize = 256;
constexpr int32_t kVlExponentTableFrac = 15;  // Q15: 1.0 = 32768
constexpr int32_t kVlExponentTableIndexBits = 8;

// Module tables, read-only outside start-up.
extern const int32_t (&pDivTable)[256];              // Q30 reciprocals, 1.0 = 2^30
extern const uint8_t (&pLzTable)[256];               // 8 - bit length of the byte
extern const VlFixedComplex (&pExponentTable)[256];  // Q15 (cos, sin) of k*2pi/256
extern const VlComplexExponentTable& ComplexExponenLookUpTable;

constexpr int32_t VL_ERR_FIXED_OVERFLOW = -107;  // result does not fit the width

// Start-up: fills the reciprocal, leading-zero and exponent tables and the
// descriptor. 0, or -3 when a descriptor fraction size comes out at 6 or less.
int32_t VlMathFixedInit();

// Integer helpers.
int32_t VlMathUINT64ToU32(uint64_t value, uint32_t* low, uint32_t* high);
int32_t VlMathClz(uint32_t word);                          // 0..32
int32_t VlMathFixedClz64Bit(int32_t* out, int64_t value);  // out 0..64
void VlMathFixedSMULL(int32_t* low, int32_t* high, int32_t a, int32_t b);
// (a*b) >> shift for a, b >= 0 and 32 <= shift <= 64; the low partial product
// is never formed, so the result is truncated. Other shifts give 0.
int64_t VlMathFixedMult64(int64_t a, int64_t b, int32_t shift);
int32_t VlMathFixedIsSignedOverflow(int64_t value, int32_t bits);      // 1 or 0
int32_t VlMathFixedRound(int32_t* out, int32_t value, int32_t shift);  // shift 1..31
int32_t VlMathFixedMult(int32_t a, int32_t b, int32_t shift);
int32_t VlMathFixedConvertFractional(int32_t value, int32_t fromFrac, int32_t toFrac);
int32_t VlMathFixedBitShift(int32_t value, int32_t shift);  // toward zero
int32_t VlMathFixedSign(int32_t value);
int32_t VlMathFixedLog2(int32_t* out, int32_t value);
int32_t VlMathCountBitsVal1U32(uint32_t word);

// Division and roots.
int32_t VlMathFixedDiv(int32_t* out, int32_t num, int32_t den, int32_t frac, int32_t bits);
int32_t VlMathFixedSqrt(int32_t* out, int32_t value, int32_t bits, int32_t frac);
int32_t VlMathFixedMean(int32_t* out, const int32_t* values, int32_t n, int32_t scale, int32_t shift);
int32_t VlMathFixedStd(int32_t* out, const int32_t* values, int32_t n, int32_t scale, int32_t bits, int32_t shift);
int32_t VlMathDoubleMedian(double* out, const double* values, int32_t n);

// Table keys.
int32_t VlMathFixedInitTableFactor(int32_t* out, double min, double max, int32_t n, int32_t frac);
int32_t VlMathFixedGetTableKey(int32_t* out, int32_t value, int32_t min, int32_t max, int32_t tableSize, int32_t factor,
                               int32_t frac);

// Complex values.
VlFixedComplex* VlMathFixedComplexSet(VlFixedComplex* c, int32_t re, int32_t im);
void VlMathFixedComplexSetArray(VlFixedComplex* dst, const int32_t* re, const int32_t* im, int32_t n);
void VlMathFixedComplexGet(int32_t* re, int32_t* im, const VlFixedComplex* c);
// out may be a or b: both operands are read before out is written.
void VlMathFixedComplexMult(VlFixedComplex* out, const VlFixedComplex* a, const VlFixedComplex* b, int32_t shift);
void VlMathFixedComplexMAC(VlFixedComplex* acc, const VlFixedComplex* a, const VlFixedComplex* b, int32_t shift);
int32_t VlMathFixedComplexDiv(VlFixedComplex* out, const VlFixedComplex* in, int32_t den, int32_t frac);
int32_t VlMathFixedComplexSquareNorm(int32_t* out, const VlFixedComplex* c, int32_t shift);
int32_t VlMathFixedComplexNorm(int32_t* out, const VlFixedComplex* c);
void VlMathFixedComplexPrint(const VlFixedComplex* value);

// Vectors. The AGC forms leave the peak with exactly target significant bits;
// input and output may be the same array.
int32_t VlMathFixedComplexAGC(VlFixedComplex* out, const VlFixedComplex* in, int32_t n, int32_t target);
int32_t VlMathFixedAGC(int16_t* out, const int16_t* in, int32_t n, int32_t target);
int32_t VlMathFixedAGCS32(int32_t* out, int32_t* shiftOut, const int32_t* in, int32_t n, int32_t target);
// Fully overlapping part of the convolution; out must not overlap in.
int32_t VlMathFixedComplexFIR(VlFixedComplex* out, int32_t* outCount, const VlFixedComplex* in, int32_t nIn,
                              const VlFixedComplex* taps, int32_t nTaps, int32_t shift);
// Running maximum starts at 0, index 0; index may be null.
int32_t VlMathFixedMax(int32_t* max, int32_t* index, const int32_t* values, uint32_t n);
int32_t VlMathFixedMaxS16(int32_t* max, int32_t* index, const int16_t* values, int32_t n);
int32_t VlMathFixedMaxS64(int64_t* max, int32_t* index, const int64_t* values, int32_t n);
int32_t VlMathFixedTranspose(int32_t* dst, const int32_t* src, uint32_t rows, uint32_t cols);

// Phasor rotation. freq: phase advance per sample, frac fractional bits of a
// full turn. Samples must stay within +-2^16 (32-bit products).
int32_t VlMathFixedComplexExponentMult(VlFixedComplex* out, int32_t* appliedFreq, const VlFixedComplex* in, int32_t n,
                                       int32_t freq, int32_t frac);
int32_t VlMathFixedExponentMult(void* out, int32_t* appliedFreq, const void* in, VlComplexGetFn get, VlComplexSetFn set,
                                int32_t inStride, int32_t outStride, int32_t n, int32_t freq, int32_t frac);
// angle: radians with frac fractional bits, 0..2 pi.
int32_t VlMathFixedExponentConstMult(VlFixedComplex* out, const VlFixedComplex* in, int32_t n, int32_t angle,
                                     int32_t frac);
int32_t VlMathFixedExponentTableInfoGet(const VlFixedComplex** table, int32_t* count, int32_t* frac,
                                        int32_t* indexBits);
