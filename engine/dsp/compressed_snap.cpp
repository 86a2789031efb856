// Compressed-snap helpers. Divisions: copies, rotation, migration undo,
// overflow check. Element (sample i, channel c, gate g) of a snap sits at
// ((i channels + c) gates + gates - 1 - g), as the compressor writes it.
#include "engine/dsp/compressed_snap.h"

#include <cmath>
#include <cstring>

#include "engine/dsp/sp_analysis.h"
#include "engine/dsp/sp_utils.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// These helpers work on two layouts. The copies and the rotation address the interleaved snap,
// where a channel's samples lie a fixed stride apart; the migration undo takes one channel's
// gate-major rows and borrows scratch from the caller's work pad. Both copy entry points validate
// shape and capacity first, because the element lookup under them checks nothing. The overflow
// check sees plain signed bytes and returns a verdict, not a status.
bool ShapeUsable(const void* dst, const ComplexS8* snap, int32_t gates, int32_t channels, int32_t samples,
                 int32_t channel)
{
    return dst != nullptr && snap != nullptr && gates > 0 && channels > 0 && samples > 0 && channel >= 0 &&
           channel < channels;
}

// Gates are stored last-first, hence the subtraction: with 5 gates and 3 channels, sample 1,
// channel 2, gate 0 is element (1 * 3 + 2) * 5 + 4 = 29.
inline const ComplexS8& At(const ComplexS8* snap, int32_t gates, int32_t channels, int32_t sample, int32_t channel,
                           int32_t gate)
{
    return snap[(static_cast<intptr_t>(sample) * channels + channel) * gates + gates - 1 - gate];
}

void CopyStrip(ComplexS8* dst, const ComplexS8* snap, int32_t gates, int32_t channels, int32_t samples, int32_t channel,
               int32_t gate)
{
    for (int32_t i = 0; i < samples; ++i) {
        const ComplexS8& s = At(snap, gates, channels, i, channel, gate);
        dst[i] = ComplexS8{s.im, s.re};
    }
}

}  // namespace

// ---- copies -------------------------------------------------------------------

int32_t SpCompressRawStripGet(ComplexS8* dst, int32_t dstCount, const ComplexS8* snap, int32_t gates, int32_t channels,
                              int32_t samples, int32_t channel, int32_t gate)
{
    if (!ShapeUsable(dst, snap, gates, channels, samples, channel) || gate < 0 || gate >= gates || dstCount < samples)
        return VL_ERR_ARGUMENT;
    CopyStrip(dst, snap, gates, channels, samples, channel, gate);
    return VL_OK;
}

int32_t SpCompressRawGet(ComplexS8* dst, int32_t dstCount, const ComplexS8* snap, int32_t gates, int32_t channels,
                         int32_t samples, int32_t channel)
{
    // The product is taken in 64 bits so that a large gates * samples can't wrap and pass the
    // capacity test.
    if (!ShapeUsable(dst, snap, gates, channels, samples, channel) ||
        static_cast<int64_t>(dstCount) < static_cast<int64_t>(gates) * samples)
        return VL_ERR_ARGUMENT;
    for (int32_t g = 0; g < gates; ++g)
        CopyStrip(dst + static_cast<intptr_t>(g) * samples, snap, gates, channels, samples, channel, g);
    return VL_OK;
}

// ---- rotation --------------------------------------------------------------------

int32_t SpCompressedSnapExponentMult(ComplexS8* snap, int32_t gates, int32_t channels, int32_t samples,
                                     const int32_t* freq, int32_t frac)
{
    if (snap == nullptr || freq == nullptr || gates <= 0 || channels <= 0 || samples <= 0) return VL_ERR_ARGUMENT;
    const int32_t stride = 2 * gates * channels;  // bytes from one sample to the next
    for (int32_t c = 0; c < channels; ++c) {
        for (int32_t g = 0; g < gates; ++g) {
            // g counts stored positions, not gate order, which makes no difference because every
            // gate of a channel turns by the same freq[c]. Rows rotated before a refusal stay
            // rotated.
            ComplexS8* row = snap + static_cast<intptr_t>(c) * gates + g;
            int32_t applied = 0;
            if (VlMathFixedExponentMult(row, &applied, row, VlMathFixedComplexS8Get, VlMathFixedComplexS8Set, stride,
                                        stride, samples, freq[c], frac) != VL_OK)
                return VL_ERR_FAILED;
        }
    }
    return VL_OK;
}

// ---- migration undo ----------------------------------------------------------------

int32_t SpCompressedSnapGLRevert(ComplexS8* rows, int32_t gates, int32_t samples, int32_t shift, float gatesPerSample,
                                 uint8_t** workPadCursor, uint32_t* workPadRemaining)
{
    if (rows == nullptr || gates <= 0 || samples <= 0 || workPadCursor == nullptr || workPadRemaining == nullptr ||
        !std::isfinite(gatesPerSample))
        return VL_ERR_ARGUMENT;
    // Allocation moves only these copies, so the caller's cursor and remaining count are unchanged
    // on return; that is how the scratch is given back.
    uint8_t* cursor = *workPadCursor;
    uint32_t remaining = *workPadRemaining;
    const uint64_t bytes = static_cast<uint64_t>(gates) * samples * sizeof(ComplexS8);
    ComplexS8* byTime = nullptr;
    if (bytes > UINT32_MAX || VlWorkPadAllocate(&byTime, static_cast<uint32_t>(bytes), &cursor, &remaining) != VL_OK)
        return VL_ERR_FAILED;
    if (SpTranspose(byTime, rows, samples, gates, sizeof(ComplexS8), nullptr, nullptr) != VL_OK) return VL_ERR_FAILED;
    for (int32_t t = 0; t < samples; ++t) {
        // Computed afresh from t, so rounding doesn't build up over the samples. At -0.25 per
        // sample, t = 5 gives -1.25, truncated to -1.
        const auto steps = static_cast<int64_t>(std::trunc(static_cast<double>(t) * gatesPerSample));
        // The remainder takes the sign of the sum: shift -3 with 9 steps back on 8 gates is -12 %
        // 8 = -4. Its magnitude stays below gates, so the narrowing loses nothing.
        const auto total = static_cast<int32_t>((shift + steps) % gates);
        uint8_t* rowCursor = cursor;  // each row's copy ends with its shift
        uint32_t rowRemaining = remaining;
        ComplexS8* row = byTime + static_cast<intptr_t>(t) * gates;
        const int32_t r = SpCircShift(row, row, gates, sizeof(ComplexS8), total, &rowCursor, &rowRemaining);
        if (r < 0) return r;
    }
    // The first write to rows happens here, so an earlier error return leaves them as they came.
    return SpTranspose(rows, byTime, gates, samples, sizeof(ComplexS8), nullptr, nullptr);
}

// ---- overflow check -------------------------------------------------------------------

int32_t SpCompressedSnapOverFlowCheck(const int8_t* s, int32_t a, int32_t b, int32_t c)
{
    if (s == nullptr || a <= 0 || b <= 0) return 0;
    const int64_t n = 2 * static_cast<int64_t>(a) * b;
    int64_t over = 0;
    for (int64_t i = 0; i < n; ++i) over += (s[i] > kCompressedOverflowLevel || s[i] < -kCompressedOverflowLevel);
    // The limit scales with a * c, not with the bytes scanned, and stays fractional in double: a =
    // 2, c = 8 gives 2.5, so three loud bytes are needed.
    return static_cast<double>(over) > static_cast<double>(a) * c * kCompressedOverflowShare ? 1 : 0;
}
