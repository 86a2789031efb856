// Heap sorts with a comparison function: in place on fixed-size elements, and
// an index variant that leaves the data alone and orders 16-bit indices.
// Ascending under the comparator, not stable. Uses nothing below it; never
// allocates, never recurses, reports no errors.
#pragma once

#include <cstdint>

// Negative when the element at a orders before the one at b, 0 when equal.
using VlHeapCompare = int32_t (*)(const void* a, const void* b);

// Sorts count elements of size bytes in place; count < 2 does nothing.
void Gsl_heapsort(void* data, uint32_t count, int32_t size, VlHeapCompare compare);
// Fills p with 0..count-1 ordered so that data[p[0]], data[p[1]], ... ascend.
// Indices are int16, so count is at most 32768. count <= 1 leaves p untouched.
int32_t Gsl_heapsort_index(int16_t* p, const void* data, uint32_t count, int32_t size, VlHeapCompare compare);

// 1 when *a > *b, 0 when equal, -1 otherwise (so any NaN pair gives -1).
int32_t cmp_dbl(const void* a, const void* b);
int32_t cmp_float(const void* a, const void* b);
// *a - *b as a 32-bit difference (wraps for operands more than 2^31 apart).
int32_t cmp_int(const void* a, const void* b);
