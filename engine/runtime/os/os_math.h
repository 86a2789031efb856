// OS layer of the runtime's math services: the one place they call the C
// math library (fabs, floor, fmod) and convert doubles to 64-bit integers.
// Pure and reentrant; keeps no state. Used only by the system module's
// VlMath functions. Each returns 0, or -1 for a null output.
#pragma once

#include <cstdint>

int32_t VlOsMathAbs(double x, double* pResult);
int32_t VlOsMathFloor(double x, double* pResult);
int32_t VlOsMathMod(double x, double y, double* pResult);  // fmod: the sign of x
// Truncated toward zero; a NaN gives 0, values beyond the range its nearest
// end (a plain conversion would be undefined there).
int32_t VlOsMathDoubleToS64(double x, int64_t* pResult);
