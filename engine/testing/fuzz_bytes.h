// Fuzz-target support: spreads a fuzz input's bytes over a capture buffer
// larger than the input, as the targets' "repeated to fill" inputs say, by
// whole runs of the input instead of a division per byte (which, traced by
// the fuzzer's instrumentation, took a large part of a run). Header only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// out[i] = src[(i + shift) % length] for i < count; zeros when length is 0.
inline void VlFuzzFillRepeated(uint8_t* out, size_t count, const uint8_t* src, size_t length, size_t shift = 0)
{
    if (length == 0) {
        std::memset(out, 0, count);
        return;
    }
    size_t from = shift % length;
    for (size_t i = 0; i < count;) {
        const size_t run = std::min(length - from, count - i);
        std::memcpy(out + i, src + from, run);
        i += run;
        from = 0;
    }
}
