// Start-up of the numeric kernels' tables (Q55 trigonometry and CORDIC, then
// the Q30 reciprocal, leading-zero and Q15 exponent tables). Called once by the
// runtime's system start before any kernel runs; the tables are read-only
// afterwards. Never allocates.
#pragma once

#include <cstdint>

// 0, or the first negative result of the trigonometry and fixed-point steps.
int32_t VlMathInit();
