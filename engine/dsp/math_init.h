// Start-up of the numeric kernels' tables (reciprocal, leading-zero, exponent,
// trigonometry). Called once by the runtime's system start before any kernel
// runs; never allocates after it returns.
#pragma once

#include <cstdint>

int32_t VlMathInit();
