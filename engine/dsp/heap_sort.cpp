// The textbook heapsort: build a max-heap, then move the top to the end. The
// in-place form exchanges whole elements byte by byte; the index form moves
// indices and drops the held one into place after the sift.
#include "engine/dsp/heap_sort.h"

#include <cstring>

#include "engine/runtime/status.h"

namespace {

void SwapBytes(uint8_t* a, uint8_t* b, int32_t size)
{
    for (int32_t i = 0; i < size; ++i) {
        const uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

// Widening to size_t before multiplying keeps the byte offset from being computed in 32 bits. size
// must be positive, which both sorts check first.
uint8_t* Element(void* data, int32_t size, uint32_t i)
{
    return static_cast<uint8_t*>(data) + static_cast<size_t>(size) * i;
}

const uint8_t* Element(const void* data, int32_t size, uint32_t i)
{
    return static_cast<const uint8_t*>(data) + static_cast<size_t>(size) * i;
}

// Sift-down of element k within the heap 0..N.
void downheap(void* data, int32_t size, uint32_t N, uint32_t k, VlHeapCompare compare)
{
    // N is the last valid index, not a count. Children of k sit at 2k and 2k + 1, so node 0 has
    // itself and node 1 as children, and the real tree hangs below node 1. With N = 4, nodes 0 to
    // 2 have children.
    while (k <= N / 2) {
        uint32_t j = 2 * k;
        // The j < N test keeps j + 1 inside the heap when the last parent has a single child.
        if (j < N && compare(Element(data, size, j), Element(data, size, j + 1)) < 0) {
            ++j;
        }
        if (compare(Element(data, size, k), Element(data, size, j)) >= 0) {
            break;
        }
        if (j != k) {
            SwapBytes(Element(data, size, k), Element(data, size, j), size);
        }
        k = j;
    }
}

void downheapInd(int16_t* p, const void* data, int32_t size, uint32_t N, uint32_t k, VlHeapCompare compare)
{
    // The sifted index is held here while larger children move up, so each level costs one write
    // instead of a swap; the final store fills the gap that remains.
    const int16_t p0 = p[k];
    auto at = [&](int16_t index) { return Element(data, size, static_cast<uint16_t>(index)); };
    while (k <= N / 2) {
        uint32_t j = 2 * k;
        if (j < N && compare(at(p[j]), at(p[j + 1])) < 0) {
            ++j;
        }
        if (compare(at(p0), at(p[j])) >= 0) {
            break;
        }
        p[k] = p[j];
        k = j;
    }
    p[k] = p0;
}

}  // namespace

void Gsl_heapsort(void* data, uint32_t count, int32_t size, VlHeapCompare compare)
{
    if (count < 2 || data == nullptr || size <= 0 || compare == nullptr) {
        return;
    }
    uint32_t N = count - 1;
    // Starts at the last parent and works down to 0, so the subtrees below k are already heaps.
    // Testing before the decrement lets the unsigned k reach 0 without wrapping: five elements
    // give k = 2, 1, 0.
    for (uint32_t k = N / 2 + 1; k-- > 0;) {
        downheap(data, size, N, k, compare);
    }
    while (N > 0) {
        // The largest remaining element goes to its final place at N, and the shrunken heap no
        // longer includes it, which gives ascending order.
        SwapBytes(Element(data, size, 0), Element(data, size, N), size);
        --N;
        if (N > 0) {
            downheap(data, size, N, 0, compare);
        }
    }
}

// Leaves data untouched and fills p so that p[i] is the index of the element ranked i in ascending
// order. For 0 or 1 elements it returns before writing p.
int32_t Gsl_heapsort_index(int16_t* p, const void* data, uint32_t count, int32_t size, VlHeapCompare compare)
{
    if (count <= 1) {
        return VL_OK;
    }
    // Indices beyond 32767 cannot be held in int16.
    if (p == nullptr || data == nullptr || size <= 0 || compare == nullptr || count > 32768u) {
        return VL_ERR_ARGUMENT;
    }
    for (uint32_t i = 0; i < count; ++i) {
        p[i] = static_cast<int16_t>(i);
    }
    uint32_t N = count - 1;
    for (uint32_t k = N / 2 + 1; k-- > 0;) {
        downheapInd(p, data, size, N, k, compare);
    }
    // count is at least 2 here, so N starts at 1 or more and the decrement cannot wrap.
    for (;;) {
        const int16_t t = p[0];
        p[0] = p[N];
        p[N] = t;
        --N;
        if (N == 0) {
            break;
        }
        downheapInd(p, data, size, N, 0, compare);
    }
    return VL_OK;
}

int32_t cmp_dbl(const void* a, const void* b)
{
    double x;
    double y;
    // Copying the bytes means the elements need no particular alignment.
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    return x > y ? 1 : (x == y ? 0 : -1);
}

int32_t cmp_float(const void* a, const void* b)
{
    float x;
    float y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    return x > y ? 1 : (x == y ? 0 : -1);
}

int32_t cmp_int(const void* a, const void* b)
{
    int32_t x;
    int32_t y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
}
