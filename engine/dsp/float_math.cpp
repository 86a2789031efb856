// Floating-point helpers in three divisions: double fields and conversions,
// flat single-precision kernels with the full-pivot solver, and the Q21 and
// bit-level kernels.
#include "engine/dsp/float_math.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dsp/fixed_point.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Works on numbers as raw sign, exponent and fraction fields or as scaled integers, and builds
// small dense linear algebra on top. Doubles are taken apart by the field getters and put back
// together by setting the mantissa and then the exponent on a zero start value. Two constant
// reciprocal tables give a first guess for the integer divides and the square root, which
// multiply-only correction steps then sharpen. Matrices are flat and row-major. Both Gauss-Jordan
// solvers overwrite their inputs and share the swap helpers, recording column exchanges so the
// solution rows can be reordered at the end.
constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
// The leading 1 of a normal double is implied and not stored, so it is added back before integer
// arithmetic and masked off again on the way in.
constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
constexpr uint64_t kExponentMask = uint64_t{0x7FF} << 52;
constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr int32_t kQ21One = 0x200000;  // Q21: 1.0 = 2^21

// Copying the bytes is the defined way to view a double as an integer; a pointer cast would break
// the aliasing rules.
uint64_t Bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof(b));
    return b;
}

double FromBits(uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof(x));
    return x;
}

uint32_t FloatBits(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof(b));
    return b;
}

float FloatFromBits(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof(x));
    return x;
}

struct TableStore {
    int32_t v[256];
};

// Entry i holds 2^30 / i. The loop starts at 1 because index 0 has no reciprocal, so that slot
// gets a fixed pattern. VlMathDiv_Q never reads it: its index is the top byte of a normalised
// divisor, 128 to 255.
constexpr TableStore MakeQ21DivTable()
{
    TableStore t{};
    t.v[0] = static_cast<int32_t>(0xCCCCCCCCu);
    for (int i = 1; i < 256; ++i) {
        t.v[i] = static_cast<int32_t>((int64_t{1} << 30) / i);
    }
    return t;
}

// Entry i is the reciprocal of 1 + i/256 in Q23, since 2^31 / (256 + i) = 2^23 * 256 / (256 + i).
// Entry 128 is 2^31 / 384 = 5592405, about 0.6667 = 1/1.5.
constexpr TableStore MakeFloatDivTable()
{
    TableStore t{};
    for (int i = 0; i < 256; ++i) {
        t.v[i] = static_cast<int32_t>((int64_t{1} << 31) / (256 + i));
    }
    return t;
}

constexpr TableStore kQ21DivTable = MakeQ21DivTable();
constexpr TableStore kFloatDivTable = MakeFloatDivTable();
static_assert(kFloatDivTable.v[0] == (1 << 23));

}  // namespace

// The references bind to constant-initialised tables, so they can be read even while other static
// objects are being constructed.
const int32_t (&DivTable)[256] = kQ21DivTable.v;
const int32_t (&DivTable_F)[256] = kFloatDivTable.v;

// ---- Double fields and conversions ------------------------------------------

uint64_t VlMathDoubleMantissaGet(double x)
{
    // The hidden bit is added whatever the exponent is, so 0.0 reads as 2^52; callers here test
    // for zero first.
    return (Bits(x) & kFractionMask) | kHiddenBit;
}

// Returns the unbiased exponent, 0 for 1.0 and 3 for 8.0, whereas VlMathDoubleExponentSet takes
// the biased one. A value read here needs 1023 added before it is written back.
int32_t VlMathDoubleExponentGet(double x)
{
    return static_cast<int32_t>((Bits(x) >> 52) & 0x7FF) - 1023;
}

// Keeps the sign and exponent of the target. Bits above the fraction are masked away, so a full
// significand with its hidden bit can be passed directly.
void VlMathDoubleMantissaSet(double* target, uint64_t mantissa)
{
    if (target == nullptr) {
        return;
    }
    *target = FromBits((Bits(*target) & ~kFractionMask) | (mantissa & kFractionMask));
}

int32_t VlMathDoubleExponentSet(double* target, int32_t biasedExponent)
{
    if (target == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    // The field is not masked before it is merged, so biasedExponent has to lie in 0..2047 to stay
    // clear of the sign bit.
    const uint64_t field = static_cast<uint64_t>(static_cast<int64_t>(biasedExponent)) << 52;
    *target = FromBits((Bits(*target) & ~kExponentMask) | field);
    return VL_OK;
}

double VlMathDoubleNegate(double x)
{
    return FromBits(Bits(x) ^ kSignBit);
}

// Halves go toward positive infinity: 2.5 gives 3 and -2.5 gives -2.
double VlMathDoubleRound(double x)
{
    return std::floor(x + 0.5);
}

// Shifts the 53-bit significand into place and applies the sign last, so fractions are cut toward
// zero. For 1.5 with frac 21 the shift is 0 - 52 + 21 = -31, and 1.5 * 2^52 >> 31 = 3145728, which
// is 1.5 * 2^21.
int64_t VlMathDouble2Fixed(double x, int32_t frac, int32_t /*width*/)
{
    if (x == 0.0) {
        return 0;
    }
    const uint64_t mantissa = VlMathDoubleMantissaGet(x);
    const int32_t shift = VlMathDoubleExponentGet(x) - 52 + frac;
    uint64_t v = 0;
    // Shifting a 64-bit value by 64 or more is undefined, so both directions yield 0 at that
    // distance.
    if (shift >= 0) {
        v = shift < 64 ? mantissa << shift : 0;
    } else {
        v = -shift < 64 ? mantissa >> -shift : 0;
    }
    if (x < 0.0) {
        v = 0 - v;
    }
    return static_cast<int64_t>(v);
}

// Keeps the low 32 bits of each converted value, so results outside the int32 range wrap instead
// of saturating. A count of zero or less writes nothing and still reports success.
int32_t VlMathDouble2FixedArray(int32_t* out, const double* in, int32_t n, int32_t frac)
{
    if (out == nullptr || in == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    for (int32_t i = 0; i < n; ++i) {
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(VlMathDouble2Fixed(in[i], frac))));
    }
    return VL_OK;
}

double VlMathFixed2Double(int64_t v, int32_t frac)
{
    if (v == 0) {
        return 0.0;
    }
    // Negating in unsigned arithmetic also covers the most negative int64, whose magnitude has no
    // signed form.
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    int32_t clz = 0;
    VlMathFixedClz64Bit(&clz, static_cast<int64_t>(magnitude));
    // Moves the leading 1 to bit 52, where the hidden bit belongs; 11 leading zeros means it is
    // already there. Magnitudes wider than 53 bits lose their low bits by truncation.
    const uint64_t significand = clz >= 11 ? magnitude << (clz - 11) : magnitude >> (11 - clz);
    double result = 0.0;
    VlMathDoubleMantissaSet(&result, significand);
    // The leading 1 sits at bit 63 - clz, so the biased exponent is 63 - clz - frac + 1023. For v
    // = 0x300000 with frac 21, clz is 42 and the field is 1023, giving 1.5.
    VlMathDoubleExponentSet(&result, 1086 - clz - frac);
    return v < 0 ? VlMathDoubleNegate(result) : result;
}

double VlMathFloatLog2(double x)
{
    // Change of base from the natural logarithm; the divisor is ln 2 to 14 digits, which limits
    // the precision of the result.
    return std::log(x) / 0.69314718055995;
}

double VlMathDoubleLog10(double x)
{
    return std::log10(x);
}

// Splits x into d * 2^e, finds 1/sqrt(d) by Newton steps in Q30 integers, multiplies by d to get
// sqrt(d), and halves the exponent. Zero, negatives, NaN and infinity leave early because the
// bit-field path assumes a positive finite value. Negative zero returns +0.0.
double VlMathDoubleSqrt(double x)
{
    if (x == 0.0) {
        return 0.0;
    }
    if (std::isnan(x) || x < 0.0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (std::isinf(x)) {
        return x;
    }
    constexpr int32_t kFrac = 30;  // fraction bits of the iteration
    constexpr uint64_t kThree = uint64_t{3} << kFrac;
    const uint64_t d = VlMathDoubleMantissaGet(x) >> 22;  // 1 <= d < 2, Q30
    const uint32_t k = static_cast<uint32_t>(d >> 22) & 0xFFu;
    // 1/d is a usable start for 1/sqrt(d): d * y^2 is then about 1/d, between 0.5 and 1, so 3 - d
    // y^2 stays positive and the unsigned subtraction cannot wrap. The shift by 7 turns the Q23
    // table entry into Q30.
    uint64_t y = static_cast<uint64_t>(DivTable_F[k]) << 7;  // about 1/d, Q30
    for (int i = 0; i < 4; ++i) {
        // y = y (3 - d y^2) / 2 converges toward 1/sqrt(d).
        const uint64_t y2 = (y * y) >> kFrac;
        const uint64_t dy2 = (d * y2) >> kFrac;
        // The extra bit in the shift is the division by 2 in the Newton formula.
        y = (y * (kThree - dy2)) >> (kFrac + 1);
    }
    uint64_t s = ((d * y) >> kFrac) << 22;  // sqrt(d) with 52 fractional bits
    const int32_t e = VlMathDoubleExponentGet(x);
    int32_t exponent = 0;
    // An even exponent halves exactly. An odd one is split as 2^e = 2^(e-1) * 2, and the leftover
    // 2 contributes sqrt(2) to the significand. For x = 8, e is 3 and d is 1, so the result is
    // 1.414 * 2^1 = 2.828. Negative odd exponents work too, since e - 1 is even.
    if ((e & 1) == 0) {
        exponent = e / 2;
    } else {
        constexpr int64_t kSqrt2 = 0x0016A09E667F3BCD;  // sqrt(2), 52 fractional bits
        s = static_cast<uint64_t>(VlMathFixedMult64(static_cast<int64_t>(s), kSqrt2, 52));
        int32_t clz = 0;
        VlMathFixedClz64Bit(&clz, static_cast<int64_t>(s));
        const int32_t renorm = 11 - clz;  // 1 when the product reached 2.0
        if (renorm > 0) {
            s >>= renorm;
        }
        exponent = (e - 1) / 2 + renorm;
    }
    double result = 0.0;
    VlMathDoubleMantissaSet(&result, s);
    VlMathDoubleExponentSet(&result, exponent + 1023);
    return result;
}

// ---- Flat float kernels -----------------------------------------------------

void VlMathMMul_F(float* C, const float* A, const float* B, int32_t rows, int32_t inner, int32_t cols)
{
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int32_t k = 0; k < inner; ++k) {
                sum += A[i * inner + k] * B[k * cols + j];
            }
            C[i * cols + j] = sum;
        }
    }
}

// Out of place only. In a 2 by 3 source, row 0 column 2 moves from index 2 to index 2 * 2 + 0 = 4.
void VlMathFloatMatrixTranspose(float* dst, const float* src, int32_t rows, int32_t cols)
{
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            dst[j * rows + i] = src[i * cols + j];
        }
    }
}

void VlMathFloatMatrixAdd(float* C, const float* A, const float* B, int32_t rows, int32_t cols)
{
    for (int32_t i = 0; i < rows * cols; ++i) {
        C[i] = A[i] + B[i];
    }
}

void VlMathFloatMatrixSub(float* C, const float* A, const float* B, int32_t rows, int32_t cols)
{
    for (int32_t i = 0; i < rows * cols; ++i) {
        C[i] = A[i] - B[i];
    }
}

// Multiplies by diag(d) from the right, so column j is scaled by d[j]. Each element depends only
// on its own input, so out may equal in.
void VlMathMdiagMulR_F(float* out, const float* in, uint8_t rows, uint8_t cols, const float* d)
{
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            out[i * cols + j] = in[i * cols + j] * d[j];
        }
    }
}

namespace {

template <typename T>
void SwapRows(T* m, int32_t cols, int32_t r1, int32_t r2)
{
    for (int32_t k = 0; k < cols; ++k) {
        const T t = m[r1 * cols + k];
        m[r1 * cols + k] = m[r2 * cols + k];
        m[r2 * cols + k] = t;
    }
}

template <typename T>
void SwapColumns(T* m, int32_t rows, int32_t cols, int32_t c1, int32_t c2)
{
    for (int32_t r = 0; r < rows; ++r) {
        const T t = m[r * cols + c1];
        m[r * cols + c1] = m[r * cols + c2];
        m[r * cols + c2] = t;
    }
}

// Undoes the column exchanges of a full-pivot solve on the solution rows.
template <typename T>
void ASM_Permutate(T* b, int32_t n, int32_t m, const int32_t* pivotColumns)
{
    // Column exchanges have to be undone last to first, because each one was made on an already
    // exchanged matrix. With pivotColumns {1, 2, 2} and rows (p, q, r), step 1 gives (p, r, q) and
    // step 0 gives (r, p, q).
    for (int32_t i = n - 1; i >= 0; --i) {
        if (pivotColumns[i] != i) {
            SwapRows(b, m, i, pivotColumns[i]);
        }
    }
}

}  // namespace

// Reduces a to the identity in place while b turns into the solution, one column per right-hand
// side. For rows {1, 4} and {0, 2} with b = {6, 2}, the pivot 4 swaps the columns, elimination
// leaves b = {1, 2}, and the final permutation gives x = 2, y = 1. On failure a and b are left
// partly reduced. The size limit bounds the local pivot array.
int32_t VlMathGaussJ_F(float* a, int32_t n, float* b, int32_t m)
{
    if (n == 0) {
        return VL_OK;
    }
    if (a == nullptr || b == nullptr || n < 0 || n > kVlGaussJMaxSize || m < 0) {
        return VL_ERR_ARGUMENT;
    }
    int32_t pivotColumns[kVlGaussJMaxSize];
    for (int32_t i = 0; i < n; ++i) {
        // Magnitudes compared as bit patterns with the sign cleared.
        uint32_t best = 0;
        int32_t pr = i;
        int32_t pc = i;
        for (int32_t r = i; r < n; ++r) {
            for (int32_t c = i; c < n; ++c) {
                // With the sign cleared, IEEE bit patterns order the same way as the magnitudes,
                // so an integer compare is enough.
                const uint32_t mag = FloatBits(a[r * n + c]) & 0x7FFFFFFFu;
                if (mag > best) {
                    best = mag;
                    pr = r;
                    pc = c;
                }
            }
        }
        // A row exchange only reorders equations, so b must follow. A column exchange renames
        // unknowns, so b stays put and the exchange is recorded for the end.
        if (pr != i) {
            SwapRows(a, n, i, pr);
            SwapRows(b, m, i, pr);
        }
        pivotColumns[i] = pc;
        if (pc != i) {
            SwapColumns(a, n, n, i, pc);
        }
        const float pivot = a[i * n + i];
        // The pivot is the largest magnitude left in the unreduced block, so a tiny one means the
        // whole block is close to zero and the system is treated as singular.
        if (std::fabs(static_cast<double>(pivot)) < kVlGaussJMinPivot) {
            return VL_ERR_ARGUMENT;
        }
        const float r = 1.0f / pivot;
        for (int32_t k = 0; k < n; ++k) {
            a[i * n + k] *= r;
        }
        for (int32_t k = 0; k < m; ++k) {
            b[i * m + k] *= r;
        }
        // Clears the column above as well as below the pivot, which removes the need for back
        // substitution.
        for (int32_t j = 0; j < n; ++j) {
            if (j == i) {
                continue;
            }
            // Taken before the loop because the pass at k == i overwrites this element.
            const float f = a[j * n + i];
            for (int32_t k = 0; k < n; ++k) {
                const float p = f * a[i * n + k];
                a[j * n + k] -= p;
            }
            for (int32_t k = 0; k < m; ++k) {
                const float p = f * b[i * m + k];
                b[j * m + k] -= p;
            }
        }
    }
    ASM_Permutate(b, n, m, pivotColumns);
    return VL_OK;
}

// Folds every failure of the solver, bad arguments included, into the singular-matrix code.
int32_t VlMathFloatGaussJ(float* a, int32_t n, float* b, int32_t m)
{
    return VlMathGaussJ_F(a, n, b, m) == VL_OK ? VL_OK : VL_ERR_SINGULAR_FLOAT_MATRIX;
}

// Solves the weighted normal equations (H^T W H) x = H^T W z, where H is m by n and W is diag(w).
// A caller that passes HT must already have filled it with the transpose; with null it is built in
// the pad. x is written only after the solve succeeds.
int32_t VlMathFloatWLMS(float* x, const float* H, int32_t m, int32_t n, float* HT, const float* w, const float* z,
                        uint8_t* padCursor, uint32_t padRemaining)
{
    if (x == nullptr || H == nullptr || w == nullptr || z == nullptr || padCursor == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    // The diagonal product takes 8-bit counts.
    if (m <= 0 || n <= 0 || m > 255 || n > 255) {
        return VL_ERR_FAILED;
    }
    // Local copies carry the allocation state, so the caller's own cursor and remaining count do
    // not change and the scratch space can be reused after return.
    uint8_t* cursor = padCursor;
    uint32_t remaining = padRemaining;
    const uint32_t nm = static_cast<uint32_t>(n) * static_cast<uint32_t>(m);
    if (HT == nullptr) {
        if (VlWorkPadAllocate(&HT, nm * sizeof(float), &cursor, &remaining) != VL_OK) {
            return VL_ERR_FAILED;
        }
        VlMathFloatMatrixTranspose(HT, H, m, n);
    }
    float* WH = nullptr;
    float* N = nullptr;
    float* r = nullptr;
    if (VlWorkPadAllocate(&WH, nm * sizeof(float), &cursor, &remaining) != VL_OK) {
        return VL_ERR_FAILED;
    }
    // HT is n by m, so the column count is m and each measurement column is scaled by its weight.
    VlMathMdiagMulR_F(WH, HT, static_cast<uint8_t>(n), static_cast<uint8_t>(m), w);
    if (VlWorkPadAllocate(&N, static_cast<uint32_t>(n * n) * sizeof(float), &cursor, &remaining) != VL_OK) {
        return VL_ERR_FAILED;
    }
    VlMathMMul_F(N, WH, H, n, m, n);
    if (VlWorkPadAllocate(&r, static_cast<uint32_t>(n) * sizeof(float), &cursor, &remaining) != VL_OK) {
        return VL_ERR_FAILED;
    }
    VlMathMMul_F(r, WH, z, n, m, 1);
    // The solver overwrites r with the solution and destroys N, which is not needed afterwards.
    // Its own size limit applies to n as well.
    if (VlMathFloatGaussJ(N, n, r, 1) != VL_OK) {
        return VL_ERR_FAILED;
    }
    std::memcpy(x, r, sizeof(float) * static_cast<size_t>(n));
    return VL_OK;
}

int32_t VlMathFloatMean(float* out, const float* v, int32_t n)
{
    if (out == nullptr || v == nullptr || n < 1) {
        return VL_ERR_ARGUMENT;
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        sum += v[i];
    }
    *out = sum / static_cast<float>(n);
    return VL_OK;
}

// Divides by the sum of the weights, so they need not add up to 1: v = {1, 4} with w = {1, 3}
// gives 13 / 4 = 3.25.
int32_t VlMathFloatWeightedMean(float* out, const float* v, int32_t n, const float* w)
{
    if (out == nullptr || v == nullptr || w == nullptr || n < 1) {
        return VL_ERR_ARGUMENT;
    }
    float sum = 0.0f;
    float weights = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float p = w[i] * v[i];
        sum += p;
        weights += w[i];
    }
    *out = sum / weights;
    return VL_OK;
}

// ---- Q21 and bit-level kernels ----------------------------------------------

namespace {

// Multiplies in 64 bits and shifts back to Q21. The shift rounds toward negative infinity, so a
// raw product of -1 stays -1, and results beyond 32 bits wrap. 1.5 * 0.5 is 3145728 * 1048576 >>
// 21 = 1572864, or 0.75.
int32_t Q21Product(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>((static_cast<int64_t>(a) * b) >> 21)));
}

// Unsigned negation gives the most negative int32 its true magnitude, 0x80000000.
uint32_t MagnitudeU32(int32_t v)
{
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

int32_t Wrapping(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

}  // namespace

void VlMathMMul_Q(int32_t* C, const int32_t* A, const int32_t* B, int32_t rows, uint8_t inner, uint8_t cols)
{
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            uint32_t sum = 0;
            for (int32_t k = 0; k < inner; ++k) {
                // Each term is cut to Q21 before it is added, and the unsigned sum makes overflow
                // wrap in a defined way.
                sum += static_cast<uint32_t>(Q21Product(A[i * inner + k], B[k * cols + j]));
            }
            C[i * cols + j] = static_cast<int32_t>(sum);
        }
    }
}

void VlMathMdiagMulR_Q(int32_t* out, const int32_t* in, int32_t rows, int32_t cols, const int32_t* d)
{
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            out[i * cols + j] = Q21Product(in[i * cols + j], d[j]);
        }
    }
}

// The strict comparison keeps the first of equal magnitudes in row order. If the searched block is
// all zero, the start position is reported with a maximum of 0.
void VlMathFindMaxM(int32_t* max, int32_t* row, int32_t* col, const int32_t* m, int32_t rows, int32_t cols,
                    int32_t startRow, int32_t startCol)
{
    uint32_t best = 0;
    *row = startRow;
    *col = startCol;
    for (int32_t r = startRow; r < rows; ++r) {
        for (int32_t c = startCol; c < cols; ++c) {
            const uint32_t mag = MagnitudeU32(m[r * cols + c]);
            if (mag > best) {
                best = mag;
                *row = r;
                *col = c;
            }
        }
    }
    *max = static_cast<int32_t>(best);
}

// For 3.0 / 2.0, B is 2^22, c is 9 and the top byte is 128, so seed is 2^23 and shift is 24. Then
// q0 = 6291456 * 2^23 >> 24 = 3145728, or 1.5, with a residual of 0. Division by zero yields 0,
// which VlMathGaussJ_Q relies on for zero pivots.
void VlMathDiv_Q(int32_t* out, int32_t a, int32_t b)
{
    if (b == 0) {
        *out = 0;
        return;
    }
    // 1/B ~ seed * 2^(c - 54) with seed = 2^30 / (top byte of the normalised B),
    // so a/B in Q21 is (a * seed) >> (33 - c); one correction on the residual.
    const uint32_t B = MagnitudeU32(b);
    const int32_t c = VlMathClz(B);
    const int64_t seed = DivTable[(B << c) >> 24];
    const int32_t shift = 33 - c;
    const int64_t q0 = (static_cast<int64_t>(a) * seed) >> shift;
    const int64_t residual = a - ((q0 * static_cast<int64_t>(B)) >> 21);
    // The seed ignores the divisor bits below the top byte and can be off by almost 1/128; one
    // correction squares that error to about 1/16384, apart from truncation.
    const int64_t q = q0 + ((residual * seed) >> shift);
    *out = Wrapping(b < 0 ? -q : q);
}

// Fixed-point counterpart of VlMathGaussJ_F with the same pivoting, but it has no error status: it
// returns b in each case, untouched when the arguments are rejected. A zero pivot gives a
// reciprocal of 0, so that unknown comes out as 0.
int32_t* VlMathGaussJ_Q(int32_t* a, uint32_t n, int32_t* b, int32_t m)
{
    if (a == nullptr || b == nullptr || n == 0 || n > kVlGaussJMaxSize || m < 0) {
        return b;
    }
    const int32_t size = static_cast<int32_t>(n);
    int32_t pivotColumns[kVlGaussJMaxSize];
    for (int32_t i = 0; i < size; ++i) {
        int32_t best = 0;
        int32_t pr = i;
        int32_t pc = i;
        VlMathFindMaxM(&best, &pr, &pc, a, size, size, i, i);
        if (pr != i) {
            SwapRows(a, size, i, pr);
            SwapRows(b, m, i, pr);
        }
        pivotColumns[i] = pc;
        if (pc != i) {
            SwapColumns(a, size, size, i, pc);
        }
        int32_t r = 0;
        VlMathDiv_Q(&r, kQ21One, a[i * size + i]);
        // Stored as exactly 1.0 instead of multiplied, because the truncated reciprocal could miss
        // it. Q21Product(f, 1.0) then equals f, so elimination clears the column to exact zero.
        a[i * size + i] = kQ21One;
        for (int32_t k = i + 1; k < size; ++k) {
            a[i * size + k] = Q21Product(a[i * size + k], r);
        }
        for (int32_t k = 0; k < m; ++k) {
            b[i * m + k] = Q21Product(b[i * m + k], r);
        }
        for (int32_t j = 0; j < size; ++j) {
            if (j == i) {
                continue;
            }
            const int32_t f = a[j * size + i];
            for (int32_t k = 0; k < size; ++k) {
                a[j * size + k] = static_cast<int32_t>(static_cast<uint32_t>(a[j * size + k]) -
                                                       static_cast<uint32_t>(Q21Product(f, a[i * size + k])));
            }
            for (int32_t k = 0; k < m; ++k) {
                b[j * m + k] = static_cast<int32_t>(static_cast<uint32_t>(b[j * m + k]) -
                                                    static_cast<uint32_t>(Q21Product(f, b[i * m + k])));
            }
        }
    }
    ASM_Permutate(b, size, m, pivotColumns);
    return b;
}

// Positive s shifts left and drops high bits; zero or negative s shifts right arithmetically.
// Distances are capped because shifting by 32 or more is undefined: far left gives 0, far right
// gives 0 or -1 depending on the sign.
void ShiftArray(int32_t* v, int32_t n, int32_t s)
{
    for (int32_t i = 0; i < n; ++i) {
        if (s >= 1) {
            v[i] = s >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v[i]) << s);
        } else {
            v[i] >>= (-s > 31 ? 31 : -s);
        }
    }
}

// Scales the vector by one power of two so its peak ends up with target leading zeros. A peak of 5
// has 29, so target 11 shifts left by 18 to 1310720. An all-zero vector stays zero for any shift.
void VlMathNormQ(int32_t* v, uint32_t n, int32_t target)
{
    uint32_t peak = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t mag = MagnitudeU32(v[i]);
        peak = mag > peak ? mag : peak;
    }
    ShiftArray(v, static_cast<int32_t>(n), VlMathClz(peak) - target);
}

void VlMathNormLE_Q(int32_t* a, uint32_t n, int32_t* b, int32_t m)
{
    uint32_t peak = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t mag = MagnitudeU32(a[i]);
        peak = mag > peak ? mag : peak;
    }
    // Matrix and right-hand side get the same shift, so the solution of the system keeps its
    // scale. Eleven leading zeros put the scanned peak between 0.5 and 1.0 in Q21.
    const int32_t s = VlMathClz(peak) - 11;
    ShiftArray(a, static_cast<int32_t>(n * n), s);
    ShiftArray(b, m, s);
}

// Multiplies two floats given as bit patterns, truncating instead of rounding. 1.5 * 1.5 has a
// significand product of 2.25, so the exponent field rises from 127 to 128 and the stored fraction
// is 0x100000, which reads as 1.125 * 2.
void VlMathMul_F(uint32_t* out, uint32_t a, uint32_t b)
{
    if (a == 0 || b == 0) {
        *out = 0;
        return;
    }
    const uint64_t sa = (a & 0x7FFFFFu) | 0x800000u;
    const uint64_t sb = (b & 0x7FFFFFu) | 0x800000u;
    const uint64_t p = sa * sb;  // 2^46 <= p < 2^48
    // Both fields carry the bias of 127, so one bias is taken off the sum.
    int32_t exponent = static_cast<int32_t>((a >> 23) & 0xFF) + static_cast<int32_t>((b >> 23) & 0xFF) - 127;
    uint32_t fraction = 0;
    if (p >= (uint64_t{1} << 47)) {
        ++exponent;
        fraction = static_cast<uint32_t>(p >> 24) & 0x7FFFFFu;
    } else {
        fraction = static_cast<uint32_t>(p >> 23) & 0x7FFFFFu;
    }
    *out = ((a ^ b) & 0x80000000u) | ((static_cast<uint32_t>(exponent) & 0xFFu) << 23) | fraction;
}

// Divides the significands through a table reciprocal and two residual corrections, then rebuilds
// the float. For 1 / 3 the quotient 1 / 1.5 is about 0.667, which is doubled to 1.333 while the
// exponent field drops from 126 to 125, giving 1.333 * 2^-2.
void VlMathDiv_F(float* out, float a, float b)
{
    const uint32_t ba = FloatBits(a);
    const uint32_t bb = FloatBits(b);
    if ((ba & 0x7FFFFFFFu) == 0 || (bb & 0x7FFFFFFFu) == 0) {
        *out = a / b;  // zero dividend or divisor: the IEEE result
        return;
    }
    const int64_t ma = (ba & 0x7FFFFFu) | 0x800000u;  // Q23, 1 <= ma < 2
    const int64_t mb = (bb & 0x7FFFFFu) | 0x800000u;
    const int64_t seed = DivTable_F[(mb >> 15) & 0xFF];  // about 1/mb, Q23
    int64_t q = (ma * seed) >> 23;
    for (int i = 0; i < 2; ++i) {
        const int64_t residual = ma - ((q * mb) >> 23);
        q += (residual * seed) >> 23;
    }
    int32_t exponent = static_cast<int32_t>((ba >> 23) & 0xFF) - static_cast<int32_t>((bb >> 23) & 0xFF) + 127;
    // The significand quotient lies between 0.5 and 2, so one doubling is enough to restore the
    // leading 1 at bit 23.
    if (q < (int64_t{1} << 23)) {
        q <<= 1;
        --exponent;
    }
    while (q >= (int64_t{1} << 24)) {
        q >>= 1;
        ++exponent;
    }
    const uint32_t bits = ((ba ^ bb) & 0x80000000u) | ((static_cast<uint32_t>(exponent) & 0xFFu) << 23) |
                          (static_cast<uint32_t>(q) & 0x7FFFFFu);
    *out = FloatFromBits(bits);
}

void VlMathFloatAdd(float* out, float a, float b)
{
    *out = a + b;
}

// Overwrites diagonal entries with value; nothing is multiplied. Period 0 selects every row,
// otherwise counting starts at row 1, so period 3 sets rows 1, 4, 7. Rows must not exceed cols for
// the index to stay on the diagonal.
void VlMathFloatDiagScale(float* m, int32_t rows, int32_t cols, uint32_t period, float value)
{
    for (int32_t i = 0; i < rows; ++i) {
        if (period == 0 || static_cast<uint32_t>(i) % period == 1) {
            m[i * cols + i] = value;
        }
    }
}

// A nonzero toMatrix copies v onto the diagonal; zero copies the diagonal into v. Off-diagonal
// entries are not touched.
void VlMathFloatDiagExtract(float* m, int32_t rows, int32_t cols, int32_t toMatrix, float* v)
{
    for (int32_t i = 0; i < rows; ++i) {
        if (toMatrix != 0) {
            m[i * cols + i] = v[i];
        } else {
            v[i] = m[i * cols + i];
        }
    }
}

// Takes the root of each element separately, not a matrix square root; negative elements become
// NaN.
void VlMathFloatMatrixSqrt(float* m, int32_t rows, int32_t cols)
{
    for (int32_t i = 0; i < rows * cols; ++i) {
        m[i] = static_cast<float>(std::sqrt(static_cast<double>(m[i])));
    }
}

// Squares each element in place; it is not the matrix product of m with itself.
void VlMathFloatMatrixSQuare(float* m, int32_t rows, int32_t cols)
{
    for (int32_t i = 0; i < rows * cols; ++i) {
        m[i] = m[i] * m[i];
    }
}

// Sample standard deviation with n - 1 in the divisor, accumulated in double to limit rounding.
// {1, 3} has mean 2 and squared deviations summing to 2, so the result is sqrt(2 / 1) = 1.414.
float VlMathFloatVecSTD(const float* v, int32_t n, float* std, float* mean)
{
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        sum += v[i];
    }
    // The small floor avoids dividing by zero: an empty vector gives mean 0 and deviation 0. The
    // same floor on n - 1 gives deviation 0 for a single finite value.
    const double count = n > 1e-7 ? static_cast<double>(n) : 1e-7;
    const double mu = sum / count;
    double dev = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double d = v[i] - mu;
        dev += d * d;
    }
    const double dof = n - 1 > 1e-7 ? static_cast<double>(n - 1) : 1e-7;
    *mean = static_cast<float>(mu);
    *std = static_cast<float>(std::sqrt(dev / dof));
    return *std;
}
