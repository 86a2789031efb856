// Each step takes its blocks from a private copy of the pad cursor, always in
// the same order, so the sizes functions below describe it exactly.
#include "engine/dsp/kalman.h"

#include <cstring>

#include "engine/dsp/float_math.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Scratch space still free during one call. Successful takes move the cursor forward and shrink
// the remaining count, so a later block never overlaps an earlier one.
struct Pad {
    uint8_t* cursor;
    uint32_t remaining;
};

// A block of count floats, or false when the pad is short.
bool Take(float** block, uint32_t count, Pad* pad)
{
    // The byte count fits in 32 bits because callers check their sizes first: at the limit of
    // 1001, 1001 * 1001 * 4 is 4008004.
    return VlWorkPadAllocate(block, count * static_cast<uint32_t>(sizeof(float)), &pad->cursor, &pad->remaining) ==
           VL_OK;
}

// Taking int64_t lets signed and unsigned sizes share one check: a negative int32_t stays negative
// and a huge uint32_t stays huge, so both are rejected before any narrowing cast. Zero passes.
bool SizeValid(int64_t v)
{
    return v >= 0 && v <= kVlGaussJMaxSize;
}

}  // namespace

int32_t VlKalmanGain(float* K, const float* P, const float* H, const float* R, VlKalmanGainArgs args)
{
    if (K == nullptr || P == nullptr || H == nullptr || R == nullptr || args.padCursor == nullptr ||
        !SizeValid(args.n) || !SizeValid(args.m)) {
        return VL_ERR_ARGUMENT;
    }
    const int32_t n = static_cast<int32_t>(args.n);
    const int32_t m = args.m;
    // T1 and T3 each hold matrices of two shapes during the solve, so they are sized by the larger
    // dimension squared. T2 only ever holds the n x m product.
    const uint32_t big = static_cast<uint32_t>(n > m ? n : m);
    Pad pad = {.cursor = args.padCursor, .remaining = args.padRemaining};
    float* T1 = nullptr;
    float* T2 = nullptr;
    float* T3 = nullptr;
    if (!Take(&T1, big * big, &pad) || !Take(&T2, static_cast<uint32_t>(n * m), &pad) || !Take(&T3, big * big, &pad)) {
        return VL_ERR_FAILED;
    }
    VlMathFloatMatrixTranspose(T1, H, m, n);                 // H' (n x m)
    VlMathMMul_F(T2, P, T1, n, n, m);                        // P H' (n x m)
    VlMathMMul_F(T3, H, T2, m, n, m);                        // H P H' (m x m)
    VlMathFloatMatrixAdd(T3, T3, R, m, m);                   // S
    VlMathFloatMatrixTranspose(T1, T3, m, m);                // S'
    VlMathFloatMatrixTranspose(T3, T2, n, m);                // (P H')' (m x n)
    // K S = P H' is solved in transposed form, which avoids forming the inverse of S. With P = I,
    // H = [1 0] and R = 1, S is 2 and the right side is [1 0], so T3 becomes [0.5 0].
    const int32_t status = VlMathFloatGaussJ(T1, m, T3, n);  // S' X = (P H')', X = K'
    if (status != VL_OK) {
        return status;
    }
    // K is first written here, after the solver has succeeded, so an error return leaves the
    // caller's gain as it was.
    VlMathFloatMatrixTranspose(K, T3, m, n);
    return VL_OK;
}

uint32_t VlKalmanGain_MEMSIZE(uint32_t n, uint32_t m)
{
    const uint32_t big = n > m ? n : m;
    // Blocks are rounded one by one, not as a sum. For n = 3 and m = 2 that is 2 * 40 + 24 = 104
    // bytes, since 36 rounds up to 40.
    return 2 * VlWorkPadRound(4 * big * big) + VlWorkPadRound(4 * n * m);
}

int32_t VlKalmanCovarianceUpdate(float* P, const float* K, const float* H, int32_t n, VlKalmanCovarianceUpdateArgs args)
{
    if (P == nullptr || K == nullptr || H == nullptr || args.padCursor == nullptr || !SizeValid(n) ||
        !SizeValid(args.m)) {
        return VL_ERR_ARGUMENT;
    }
    const uint32_t nn = static_cast<uint32_t>(n * n);
    Pad pad = {.cursor = args.padCursor, .remaining = args.padRemaining};
    float* T1 = nullptr;
    float* T2 = nullptr;
    if (!Take(&T1, nn, &pad) || !Take(&T2, nn, &pad)) {
        return VL_ERR_FAILED;
    }
    VlMathMMul_F(T1, K, H, n, args.m, n);  // K H
    VlMathMMul_F(T2, T1, P, n, n, n);      // K H P
    // P is an input of the product above, so the full K H P must be ready in T2 before P is
    // overwritten.
    VlMathFloatMatrixSub(P, P, T2, n, n);
    return VL_OK;
}

uint32_t VlKalmanCovarianceUpdate_MEMSIZE(int32_t n)
{
    const uint32_t bytes = 4 * static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
    // Does not depend on m, because K H is already n x n. The covariance prediction takes the same
    // two blocks, so this size fits it too.
    return 2 * VlWorkPadRound(bytes);
}

int32_t VlKalmanPredicitonCovariance(float* Pout, const float* P, const float* F, const float* Q,
                                     VlKalmanPredictionArgs args)
{
    if (Pout == nullptr || P == nullptr || F == nullptr || Q == nullptr || args.padCursor == nullptr ||
        !SizeValid(args.n)) {
        return VL_ERR_ARGUMENT;
    }
    const int32_t n = args.n;
    const uint32_t nn = static_cast<uint32_t>(n * n);
    Pad pad = {.cursor = args.padCursor, .remaining = args.padRemaining};
    float* T1 = nullptr;
    float* T2 = nullptr;
    if (!Take(&T1, nn, &pad) || !Take(&T2, nn, &pad)) {
        return VL_ERR_FAILED;
    }
    VlMathFloatMatrixTranspose(T1, F, n, n);  // F'
    VlMathMMul_F(T2, P, T1, n, n, n);         // P F'
    // F' in T1 is no longer needed once T2 holds P F', so T1 can take the final product. Pout is
    // written only after P has been read for the last time, which is what allows the two to be the
    // same array.
    VlMathMMul_F(T1, F, T2, n, n, n);         // F P F'
    VlMathFloatMatrixAdd(Pout, T1, Q, n, n);
    return VL_OK;
}

int32_t VlKalmanPredicitonState(float* xout, const float* F, const float* x, int32_t n)
{
    // The product is written straight to xout without scratch, so sharing the array with x would
    // overwrite inputs that later rows still need.
    if (xout == nullptr || F == nullptr || x == nullptr || xout == x) {
        return VL_ERR_ARGUMENT;
    }
    VlMathMMul_F(xout, F, x, n, n, 1);
    return VL_OK;
}

int32_t VlInvProduct(float* out, const float* H, uint32_t n, uint32_t m, VlInvProductArgs args)
{
    if (out == nullptr || H == nullptr || args.padCursor == nullptr || !SizeValid(n) || !SizeValid(m)) {
        return VL_ERR_ARGUMENT;
    }
    const uint32_t big = n > m ? n : m;
    Pad pad = {.cursor = args.padCursor, .remaining = args.padRemaining};
    float* T1 = nullptr;
    float* T2 = nullptr;
    float* T3 = nullptr;
    if (!Take(&T1, big * big, &pad) || !Take(&T2, big * big, &pad) || !Take(&T3, big * big, &pad)) {
        return VL_ERR_FAILED;
    }
    // Pad memory may hold leftovers of earlier work, so T3 is cleared before ones go on its
    // diagonal. The stride is cols, not big, so the identity fills the first n * n floats and the
    // inverse can be copied out in one piece.
    std::memset(T3, 0, sizeof(float) * big * big);
    const int32_t rows = static_cast<int32_t>(m);
    const int32_t cols = static_cast<int32_t>(n);
    VlMathFloatMatrixTranspose(T1, H, rows, cols);  // H' (n x m)
    VlMathMMul_F(T2, T1, H, cols, rows, cols);      // H' H (n x n)
    for (int32_t i = 0; i < cols; ++i) {
        T3[i * cols + i] = 1.0f;
    }
    // Solving against the identity turns T3 into the inverse. Any solver failure is reported as a
    // singular matrix, whereas the gain step passes the solver's own status on.
    if (VlMathFloatGaussJ(T2, cols, T3, cols) != VL_OK) {
        return VL_ERR_SINGULAR_FLOAT_MATRIX;
    }
    std::memcpy(out, T3, sizeof(float) * n * n);
    return VL_OK;
}
