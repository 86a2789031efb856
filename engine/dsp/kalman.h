// Kalman steps of the tracking filter in single precision on flat row-major
// float arrays: gain, covariance update, covariance and state prediction, and
// the normal-matrix inverse of a least-squares problem. Built from the float
// kernels of float_math; scratch comes from a work pad passed by value inside
// the last argument, so it is released when a step returns. Never allocates;
// outputs are untouched on failure.
#pragma once

#include <cstdint>

// n states, m measurements: P (n x n), F (n x n), Q (n x n), H (m x n),
// R (m x m), K (n x m), x (n).
struct VlKalmanGainArgs {
    uint32_t n;
    int32_t m;
    uint8_t* padCursor;
    uint32_t padRemaining;
};
struct VlKalmanCovarianceUpdateArgs {
    int32_t m;
    uint8_t* padCursor;
    uint32_t padRemaining;
};
struct VlKalmanPredictionArgs {
    int32_t n;
    uint8_t* padCursor;
    uint32_t padRemaining;
};
struct VlInvProductArgs {
    uint8_t* padCursor;
    uint32_t padRemaining;
};

// K = P H' (H P H' + R)^-1. -3 when the pad is short, -106 when the innovation
// covariance is singular, -1 for a null pointer or a size above 1001.
int32_t VlKalmanGain(float* K, const float* P, const float* H, const float* R, VlKalmanGainArgs args);
uint32_t VlKalmanGain_MEMSIZE(uint32_t n, uint32_t m);
// P := P - K H P.
int32_t VlKalmanCovarianceUpdate(float* P, const float* K, const float* H, int32_t n,
                                 VlKalmanCovarianceUpdateArgs args);
uint32_t VlKalmanCovarianceUpdate_MEMSIZE(int32_t n);
// Pout = F P F' + Q; Pout may be P.
int32_t VlKalmanPredicitonCovariance(float* Pout, const float* P, const float* F, const float* Q,
                                     VlKalmanPredictionArgs args);
// xout = F x; xout must differ from x.
int32_t VlKalmanPredicitonState(float* xout, const float* F, const float* x, int32_t n);
// out (n x n) = (H' H)^-1 for H of m rows and n columns.
int32_t VlInvProduct(float* out, const float* H, uint32_t n, uint32_t m, VlInvProductArgs args);
