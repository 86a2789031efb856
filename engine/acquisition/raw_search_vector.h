// The search's 1024-point inverse transform: the column kernels' fastest form
// for this processor (AVX2 or SSE2 on x86, else the plain or NEON form), bit
// for bit the plain form's output. Uses the column kernels. Never allocates.
#pragma once

#include "engine/dsp/fixed_point.h"

// True when this build has an x86 vector form.
bool AcqIfft1024HasVector();
// dst[m] = (1/1024) sum src[n] e^(+2 pi i mn/1024), bit-identical to
// VlFftVectorIfftPlain; dst must not overlap src.
void AcqIfft1024(const ComplexS16* src, ComplexS16* dst);
