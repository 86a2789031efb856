#include "engine/dsp/math_init.h"

#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"

int32_t VlMathInit()
{
    // Trigonometry first, then the fixed-point tables; the first failure ends it.
    const int32_t status = VlMathTrigInit();
    if (status < 0) {
        return status;
    }
    return VlMathFixedInit();
}
