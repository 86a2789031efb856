#include "engine/dsp/math_init.h"

int32_t VlMathInit()
{
    return 0;
}
