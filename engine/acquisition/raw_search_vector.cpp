// The search's inverse transform is the column kernels' entry point, which
// picks the processor's vector form (AVX2 or SSE2 on x86).
#include "engine/acquisition/raw_search_vector.h"

#include "engine/dsp/fft_vector.h"
#include "engine/dsp/fft_vector_x86.h"

bool AcqIfft1024HasVector()
{
#if defined(VL_FFT_VECTOR_X86)
    return true;
#else
    return false;
#endif
}

void AcqIfft1024(const ComplexS16* src, ComplexS16* dst)
{
    IFFT_1024_neon(src, dst);
}
