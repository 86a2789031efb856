// x86 vector form of the search's 1024-point inverse transform: the same
// split-radix scatter, leaves and halving combining passes as the plain form
// of the column kernels, the combining passes on SSE2 lanes with twiddles laid
// out for vector loads, bit for bit the plain form's output. Uses the column
// kernels' tables. Never allocates; its tables are built before main.
#pragma once

#include "engine/dsp/fixed_point.h"

// True when this build has the vector form (x86 with SSE2).
bool AcqIfft1024HasVector();
// dst[m] = (1/1024) sum src[n] e^(+2 pi i mn/1024), bit-identical to
// IFFT_1024_neon; dst must not overlap src. The plain form without SSE2.
void AcqIfft1024(const ComplexS16* src, ComplexS16* dst);
