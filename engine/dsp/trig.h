// Angle functions: the guarded double arctangent of the navigation code, the
// short 32-bit CORDIC arctangents of the bit detector, and sine, cosine,
// tangent and arctangent computed in Q55 (2^55 = 1.0) from tables built by
// VlMathTrigInit at start. Uses fixed_point and float_math. Never allocates;
// the CORDIC forms use only shifts, additions and table reads.
#pragma once

#include <cstdint>

// Q55 tables, read-only outside start-up.
extern const int64_t (&pValTable)[64];          // node angles k*(pi/2)/63, accumulated
extern const int64_t (&pSinTable)[64];          // sin of the node angles
extern const int64_t (&pAngleScaleTable)[41];   // j * 2 pi, accumulated
extern const int64_t (&pQuarterScaleTable)[4];  // k * pi/2
extern const int64_t (&pAtanCordicTable)[40];   // atan(2^-j)
extern const uint32_t (&pAtanTaylorTable)[3];   // Q33 of 1/3, 1/5, 1/7

// atan2(y, x) in (-pi, pi]; 0.0 when both |y| and |x| are below 1e-9.
double VlMathAtan2(double y, double x);

// atan(y/x) for x > 0 by n CORDIC steps (n <= 40), radians with frac (0..29)
// fractional bits, clamped to +-pi/2.
int32_t VlMathTrigFixedAtanCordic(int32_t x, int32_t y, int32_t n, int32_t frac);
// Four-quadrant angle of (x, y), radians with frac fractional bits, about [-pi, pi].
int32_t VlMathTrigFixedAtan2Cordic(int32_t x, int32_t y, int32_t n, int32_t frac);

int32_t VlMathTrigIsInitialized();  // 1 once VlMathTrigInit has run
int32_t VlMathTrigInit();

// Q55 forms. Sine, cosine and tangent hold for |x| up to 40 * 2 pi and return
// NaN beyond it or for a non-finite x.
double VlMathTrigSin(double x);
double VlMathTrigCos(double x);
double VlMathTrigTan(double x);
double VlMathTrigAtan(double x);
double VlMathTrigAtan2(double y, double x);
