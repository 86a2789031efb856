// Sample unpacking and the per-column multiply-accumulate of the non-coherent
// search (unpack with rotation, spectrum multiply, inverse transform, magnitude
// accumulation). No outside library does these; on ARM and x86 the plain forms
// are the reference of the NEON and SSE2/AVX2 forms ("X" against "PLAIN_X").
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/dsp/fft_vector.h"
#include "engine/dsp/fft_vector_x86.h"
#include "engine/dsp/sample_unpack.h"
#include "engine/dsp/snap_compress.h"

namespace {

// The cast keeps the low 8 bits of each 32-bit draw, so every packed bit pattern can occur.
std::vector<uint8_t> Bytes(size_t n) {
    std::mt19937 rng(2);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The amplitude must fit int16_t, as the casts would not preserve a larger draw.
std::vector<ComplexS16> Samples(size_t n, int amplitude) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<ComplexS16> v(n);
    for (auto& s : v) s = ComplexS16{static_cast<int16_t>(d(rng)), static_cast<int16_t>(d(rng))};
    return v;
}

void BM_UnpackCol4To16(benchmark::State& state) {  // one Packed4Complex column
    const auto m = Bytes(1024);
    std::vector<ComplexS16> out(1024);
    for (auto _ : state) {
        SIMD_UnpackCol4To16_neon_asm(m.data(), out.data(), 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are unpacked complex samples in all three unpack benchmarks, which makes their rates
    // comparable although the packed sizes differ.
    state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_UnpackRows1Bit(benchmark::State& state) {  // 8 rows of 512 samples
    // 1024 bytes are 8192 bits; over 8 x 512 = 4096 complex samples that is 2 bits for each.
    const auto raw = Bytes(1024);
    std::vector<ComplexS16> out(4096);
    for (auto _ : state) {
        unpack_rows_1BitIII(raw.data(), out.data(), 0, 512);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}

void BM_UnpackRawMillisecond1Bit(benchmark::State& state) {  // compressor unpack, 1 ms
    // 256 bytes hold 2048 bits, again 2 for each of the 1024 complex samples.
    const auto raw = Bytes(256);
    std::vector<ComplexS16> out(1024);
    for (auto _ : state) {
        Unpack_nByte_1bit_To_16bit(raw.data(), out.data(), 1024, 5);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}

// One column of the search's inner loop.
template <void (*Ifft)(const ComplexS16*, ComplexS16*), int32_t (*Mult)(ComplexS16*, const ComplexS16*, int32_t),
          void (*AddCol)(int16_t*, const ComplexS16*)>
void BM_ColumnMac(benchmark::State& state) {
    const auto m = Bytes(1024);
    const auto spectrum = Samples(1024, 4000);
    // The column starts at element 32 of 1088, which leaves 32 elements of room on either side of
    // its 1024.
    std::vector<ComplexS16> work(1024 + 64), out(1024);
    std::vector<int16_t> acc(1024, 0);
    for (auto _ : state) {
        // Mult works in place on this buffer, so the column is unpacked anew in each iteration.
        // The PLAIN_ variant runs this same unpack kernel: its time is part of both figures and
        // pulls their ratio towards 1.
        SIMD_UnpackCol16_neon(m.data(), work.data() + 32, 0, 11, 17);
        Mult(work.data() + 32, spectrum.data(), 1024);
        Ifft(work.data() + 32, out.data());
        AddCol(acc.data(), out.data());
        benchmark::DoNotOptimize(acc.data());
        benchmark::ClobberMemory();
    }
}

// Gives IFFT_1024_neon the exact void signature that the Ifft template parameter asks for; a
// function pointer passed as a template argument is not converted from another return type.
void IfftEntry(const ComplexS16* s, ComplexS16* d) { IFFT_1024_neon(s, d); }

}  // namespace

BENCHMARK(BM_UnpackCol4To16)->Name("UnpackCol4To16");
BENCHMARK(BM_UnpackRows1Bit)->Name("UnpackRows1Bit");
BENCHMARK(BM_UnpackRawMillisecond1Bit)->Name("UnpackRawMs1Bit");
BENCHMARK(BM_ColumnMac<IfftEntry, CmplxMult_16Bitx16Bit_result_16Bit_neon, AddCol_16Util1024_neon>)
    ->Name("ColumnMac");
#if defined(__ARM_NEON) || defined(VL_FFT_VECTOR_X86)
BENCHMARK(BM_ColumnMac<VlFftVectorIfftPlain, VlFftVectorMultPlain, VlFftVectorAddColPlain>)->Name("PLAIN_ColumnMac");
#endif
BENCHMARK_MAIN();
