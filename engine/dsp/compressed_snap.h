// Helpers over compressed snaps (the raw-snap compressor's output in the
// chip's strip layout: sample, then channel, then gate last-first, each
// element a ComplexS8 with the two bytes as the strip holds them): strip and
// channel copies with the bytes swapped, per-channel phasor rotation, undoing
// the code-phase migration, and the overflow check. Uses the fixed-point
// rotation, the transpose and circular shift. Never allocates beyond the pad.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t kCompressedOverflowLevel = 100;     // a byte above this in magnitude is near full scale
constexpr double kCompressedOverflowShare = 0.15625;  // of a * c bytes

// The samples of one gate of one channel, the two bytes of each swapped, to
// dst[0 .. samples - 1]. 0; -1 for null pointers, a size <= 0, an index outside
// its count or dstCount < samples (nothing written then).
int32_t SpCompressRawStripGet(ComplexS8* dst, int32_t dstCount, const ComplexS8* snap, int32_t gates, int32_t channels,
                              int32_t samples, int32_t channel, int32_t gate);
// Every gate of one channel, gate g (in gate order) to dst + g samples, bytes
// swapped. 0; -1 as above, or dstCount < gates * samples.
int32_t SpCompressRawGet(ComplexS8* dst, int32_t dstCount, const ComplexS8* snap, int32_t gates, int32_t channels,
                         int32_t samples, int32_t channel);
// Each gate row of channel c (its samples, a strip stride apart) rotated in
// place by VlMathFixedExponentMult with freq[c] (0 .. 2^frac, one turn) at frac
// (8 or more) through the ComplexS8 accessors. 0; -1 for null pointers or a
// size <= 0; -3 when a rotation refuses its frequency or fraction.
int32_t SpCompressedSnapExponentMult(ComplexS8* snap, int32_t gates, int32_t channels, int32_t samples,
                                     const int32_t* freq, int32_t frac);
// Undoes the code-phase migration of one channel's gate-major rows (gates rows
// of samples ComplexS8): transposes them to one row of gates per sample, shifts
// row t circularly by shift elements and by one more at every whole element
// that t * gatesPerSample passes (trunc toward zero, either sign), transposes
// back. Scratch: gates * samples + gates elements from the pad, given back on
// return. 0; -1 for bad arguments; -3 for a short pad.
int32_t SpCompressedSnapGLRevert(ComplexS8* rows, int32_t gates, int32_t samples, int32_t shift, float gatesPerSample,
                                 uint8_t** workPadCursor, uint32_t* workPadRemaining);
// 1 when more than a * c * 0.15625 of the 2 a b bytes at s exceed 100 in
// magnitude, else 0 (also for a null s or sizes <= 0).
int32_t SpCompressedSnapOverFlowCheck(const int8_t* s, int32_t a, int32_t b, int32_t c);
