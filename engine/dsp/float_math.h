// Floating-point helpers: conversions between doubles and 64-bit fixed point
// done on the IEEE-754 fields, small single-precision kernels on flat row-major
// matrices (product, transpose, sums, diagonal scaling, full-pivot Gauss-Jordan,
// weighted least squares, means), and Q21 and bit-level kernels nothing in the
// engine calls. Uses fixed_point and the work pad. Never allocates: the only
// scratch (least squares) comes from a work pad passed by value.
#pragma once

#include <cstdint>

constexpr int32_t VL_ERR_SINGULAR_FLOAT_MATRIX = -106;  // pivot below kVlGaussJMinPivot

constexpr double kVlGaussJMinPivot = 0.00012207;  // smallest pivot magnitude the float solvers accept
constexpr int32_t kVlGaussJMaxSize = 1001;        // largest n of the float and Q21 solvers

// Reciprocal seeds of the Q21 kernels: entry 0 = 0xCCCCCCCC, entry i = floor(2^30/i).
extern const int32_t (&DivTable)[256];
// Entry i = floor(2^31/(256 + i)): 1/(1 + i/256) with 23 fractional bits.
extern const int32_t (&DivTable_F)[256];

// ---- Double fields and conversions (the fraction = the 52 stored bits) -------
uint64_t VlMathDoubleMantissaGet(double x);                       // fraction with the implicit 1 at bit 52
int32_t VlMathDoubleExponentGet(double x);                        // unbiased exponent
void VlMathDoubleMantissaSet(double* target, uint64_t mantissa);  // low 52 bits
int32_t VlMathDoubleExponentSet(double* target, int32_t biasedExponent);
double VlMathDoubleNegate(double x);
double VlMathDoubleRound(double x);  // floor(x + 0.5)
// x * 2^frac truncated toward zero, no saturation; width is accepted and ignored.
int64_t VlMathDouble2Fixed(double x, int32_t frac, int32_t width = 64);
int32_t VlMathDouble2FixedArray(int32_t* out, const double* in, int32_t n, int32_t frac);
double VlMathFixed2Double(int64_t v, int32_t frac);  // v / 2^frac, significand truncated
double VlMathFloatLog2(double x);
double VlMathDoubleLog10(double x);
// Square root in 30-bit fixed point (a few parts in 10^6 at worst). 0 gives 0,
// a negative or NaN argument NaN, +infinity itself.
double VlMathDoubleSqrt(double x);

// ---- Flat float kernels: row-major, element (i, j) at i*cols + j ------------
void VlMathMMul_F(float* C, const float* A, const float* B, int32_t rows, int32_t inner,
                  int32_t cols);  // C must not overlap A or B
void VlMathFloatMatrixTranspose(float* dst, const float* src, int32_t rows, int32_t cols);
void VlMathFloatMatrixAdd(float* C, const float* A, const float* B, int32_t rows, int32_t cols);
void VlMathFloatMatrixSub(float* C, const float* A, const float* B, int32_t rows, int32_t cols);
void VlMathMdiagMulR_F(float* out, const float* in, uint8_t rows, uint8_t cols, const float* d);
// Solves a x = b for the n x m right-hand sides in b (x left in b); a is
// destroyed. -1 for a pivot below kVlGaussJMinPivot or n outside 0..1001.
int32_t VlMathGaussJ_F(float* a, int32_t n, float* b, int32_t m);
int32_t VlMathFloatGaussJ(float* a, int32_t n, float* b, int32_t m);  // -106 when singular
// Weighted least squares: x (n) from H (m x n), weights w and measurements z (m).
// HT (n x m) may be null: then H is transposed into the pad. The pad arrives by
// value, so the caller's cursor does not move.
int32_t VlMathFloatWLMS(float* x, const float* H, int32_t m, int32_t n, float* HT, const float* w, const float* z,
                        uint8_t* padCursor, uint32_t padRemaining);
int32_t VlMathFloatMean(float* out, const float* v, int32_t n);
int32_t VlMathFloatWeightedMean(float* out, const float* v, int32_t n, const float* w);

// ---- Q21 kernels (0x200000 = 1.0) and bit-level float kernels ---------------
void VlMathMMul_Q(int32_t* C, const int32_t* A, const int32_t* B, int32_t rows, uint8_t inner, uint8_t cols);
void VlMathMdiagMulR_Q(int32_t* out, const int32_t* in, int32_t rows, int32_t cols, const int32_t* d);
void VlMathFindMaxM(int32_t* max, int32_t* row, int32_t* col, const int32_t* m, int32_t rows, int32_t cols,
                    int32_t startRow, int32_t startCol);
void VlMathDiv_Q(int32_t* out, int32_t a, int32_t b);
int32_t* VlMathGaussJ_Q(int32_t* a, uint32_t n, int32_t* b, int32_t m);
void VlMathNormQ(int32_t* v, uint32_t n, int32_t target);
void VlMathNormLE_Q(int32_t* a, uint32_t n, int32_t* b, int32_t m);
void ShiftArray(int32_t* v, int32_t n, int32_t s);
void VlMathMul_F(uint32_t* out, uint32_t a, uint32_t b);  // single-precision bit patterns
void VlMathDiv_F(float* out, float a, float b);
void VlMathFloatAdd(float* out, float a, float b);
void VlMathFloatDiagScale(float* m, int32_t rows, int32_t cols, uint32_t period, float value);
void VlMathFloatDiagExtract(float* m, int32_t rows, int32_t cols, int32_t toMatrix, float* v);
void VlMathFloatMatrixSqrt(float* m, int32_t rows, int32_t cols);
void VlMathFloatMatrixSQuare(float* m, int32_t rows, int32_t cols);
float VlMathFloatVecSTD(const float* v, int32_t n, float* std, float* mean);
