// The transform pair against a plain reference model of its passes (bit for
// bit, every size) and against FFTW's single-precision transform (accuracy).
#include "engine/dsp/fft.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

// ---- reference model: the passes written out plainly ----------------------
// 64-bit arithmetic truncated to 32 bits where the kernel's 32-bit words wrap;
// bit reversal by index arithmetic; twiddles from their angle, not the table.

int32_t W32(int64_t v)
{
    // The casts pass through unsigned types so the low 32 bits are kept modulo 2^32: 2^31 comes
    // back as -2^31.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
// Keeps the low 16 bits and does not saturate, so 32768 becomes -32768. Output stores in the model
// wrap through this.
int16_t W16(int64_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v)));
}

// The parts are 64 bits wide so that a sum or product is formed exactly first; the helpers then
// cut it to 32 bits at chosen points.
struct R {
    int64_t re, im;
};

R Rd(const ComplexS16& s)
{
    return R{s.re, s.im};
}
// The value wraps before the shift, and the arithmetic shift floors: -1 >> 2 stays -1 rather than
// becoming 0. That rounding is part of what the bit comparison checks.
R Sh(R v, int s)
{
    return R{W32(v.re) >> s, W32(v.im) >> s};
}
R Ad(R a, R b)
{
    return R{W32(a.re + b.re), W32(a.im + b.im)};
}
R Sb(R a, R b)
{
    return R{W32(a.re - b.re), W32(a.im - b.im)};
}
// Swaps the parts and negates one, without wrapping; the Ad or Sb that takes the result does the
// wrap.
R TimesI(R v, int sign)
{
    return sign > 0 ? R{-v.im, v.re} : R{v.im, -v.re};
}  // +-i
void Wr(ComplexS16& d, R v)
{
    d.re = W16(v.re);
    d.im = W16(v.im);
}

// Converts to Q14, rounding halves upwards: cos(pi/4) = 0.70711 gives 11585.
int64_t Round14(double v)
{
    return static_cast<int64_t>(std::floor(16384.0 * v + 0.5));
}

// sample times e^(dir*i*theta) with the three-multiplication formula
R Rotate(R x, double theta, int dir)
{
    // With t0 = cos - sin and t1 = sin, the sum t0 + 2 * t1 is cos + sin, so two table values
    // serve both directions. The result keeps its 14 fraction bits; the caller shifts them out.
    const int64_t t0 = Round14(std::cos(theta) - std::sin(theta));
    const int64_t t1 = Round14(std::sin(theta));
    if (dir < 0) {
        // Forward: re*(cos + sin) + (im - re)*sin reduces to re*cos + im*sin, and the same product
        // m completes the imaginary part as im*cos - re*sin.
        const int64_t m = W32(W32(x.im - x.re) * t1);
        return R{W32(W32(x.re * (t0 + 2 * t1)) + m), W32(W32(x.im * t0) + m)};
    }
    const int64_t m = W32(W32(x.re - x.im) * t1);
    return R{W32(W32(x.re * t0) + m), W32(W32(x.im * (t0 + 2 * t1)) + m)};
}

// Reverses the lowest bits of v: with bits = 3, 1 becomes 4 and 6 becomes 3. With bits = 0, as for
// a 4-point transform, the result is 0.
uint32_t BitReverse(uint32_t v, int bits)
{
    uint32_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((v >> b) & 1u) << (bits - 1 - b);
    return r;
}

// dir = -1 forward, +1 inverse
std::vector<ComplexS16> Reference(const std::vector<ComplexS16>& in, int k, int dir)
{
    const uint32_t n = 1u << k;
    std::vector<ComplexS16> out(n);
    const int ji = dir;  // the j of the first passes: -i forward, +i inverse
    uint32_t span;
    // An even k opens with 4-point butterflies and an odd k with 8-point ones, which leaves a
    // power of four for the later passes: 32 points are 8 * 4.
    if (k % 2 == 0) {
        for (uint32_t p = 0; p < n / 4; ++p) {
            const uint32_t q = BitReverse(p, k - 2);
            R x[4];
            for (int m = 0; m < 4; ++m) x[m] = Rd(in[q + m * n / 4]);
            // The order of shifting and adding must stay as written. x[0] and x[2] are shifted
            // before they are added, x[1] and x[3] afterwards: parts 3 and 1 give 0 + 0 = 0 the
            // first way and 4 >> 2 = 1 the second.
            R a = Ad(Sh(x[0], 2), Sh(x[2], 2)), b = Sb(Sh(x[0], 2), Sh(x[2], 2));
            R c = Ad(x[1], x[3]), d = Sh(Sb(x[1], x[3]), 2);
            Wr(out[4 * p], Ad(a, Sh(c, 2)));
            Wr(out[4 * p + 2], Sb(a, Sh(c, 2)));
            Wr(out[4 * p + 1], Ad(b, TimesI(d, ji)));
            Wr(out[4 * p + 3], Sb(b, TimesI(d, ji)));
        }
        span = 4;
    } else {
        for (uint32_t p = 0; p < n / 8; ++p) {
            const uint32_t q = BitReverse(p, k - 3);
            R x[8];
            for (int m = 0; m < 8; ++m) x[m] = Rd(in[q + m * n / 8]);
            // e1 comes from taking x[4] >> 2 off the finished sum, not from a fresh subtraction of
            // x[4] >> 3. For a part of 7 these differ: 7 >> 2 is 1, while twice 7 >> 3 is 0. h2
            // and the outputs o[4] to o[7] are built in the same manner.
            R e0 = Ad(Sh(x[0], 3), Sh(x[4], 3)), e1 = Sb(e0, Sh(x[4], 2));
            R g = Ad(x[2], x[6]), f = Sb(x[2], x[6]);
            R h0 = Ad(e0, Sh(g, 3)), h2 = Sb(h0, Sh(g, 2));
            R em = Ad(e1, TimesI(Sh(f, 3), ji)), ep = Sb(e1, TimesI(Sh(f, 3), ji));
            R p1 = Ad(x[1], x[5]), q1 = Sb(x[1], x[5]), s1 = Ad(x[3], x[7]), r1 = Sb(x[3], x[7]);
            R A = Ad(p1, s1), B = Sb(p1, s1);
            // rotations by dir*pi/4 and dir*3pi/4 as exact products with 11585
            R v1 = Ad(q1, TimesI(r1, ji)), v3 = Sb(q1, TimesI(r1, ji));
            R R1, R3;
            if (dir < 0) {
                // Near full scale a part sum can reach about 262000, and times 11585 that passes
                // 2^31, so the product has to wrap at 32 bits.
                R1 = R{W32(11585 * W32(v1.re + v1.im)), W32(11585 * W32(v1.im - v1.re))};
                R3 = R{W32(11585 * W32(v3.im - v3.re)), W32(-W32(11585 * W32(v3.re + v3.im)))};
            } else {
                R1 = R{W32(11585 * W32(v1.re - v1.im)), W32(11585 * W32(v1.re + v1.im))};
                R3 = R{W32(-W32(11585 * W32(v3.re + v3.im))), W32(11585 * W32(v3.re - v3.im))};
            }
            // The shift by 17 drops the 14 fraction bits of 11585 and divides by 8. The later
            // shift by 16 is twice that amount, which turns the sum into the difference.
            R o0 = Ad(h0, Sh(A, 3)), o1 = Ad(em, Sh(R1, 17));
            R o2 = Ad(h2, TimesI(Sh(B, 3), ji)), o3 = Ad(ep, Sh(R3, 17));
            ComplexS16* o = &out[8 * p];
            Wr(o[0], o0);
            Wr(o[4], Sb(o0, Sh(A, 2)));
            Wr(o[1], o1);
            Wr(o[5], Sb(o1, Sh(R1, 16)));
            Wr(o[2], o2);
            Wr(o[6], Sb(o2, TimesI(Sh(B, 2), ji)));
            Wr(o[3], o3);
            Wr(o[7], Sb(o3, Sh(R3, 16)));
        }
        span = 8;
    }
    // Each pass joins four blocks of s points into one of 4 * s. For 4096 points s runs through 4,
    // 16, 64, 256 and 1024; for 4 or 8 points the loop does not run.
    for (uint32_t s = span; 4 * s <= n; s *= 4) {
        const double phi = 2.0 * std::numbers::pi / (4.0 * s);
        for (uint32_t g = 0; g < n; g += 4 * s) {
            for (uint32_t j = 0; j < s; ++j) {
                // Bit-reversed input leaves the two middle blocks exchanged, so the block at s
                // turns by 2j steps and the one at 2 * s by j steps.
                R pa = Rotate(Rd(out[g + s + j]), 2.0 * j * phi, dir);
                R pb = Rotate(Rd(out[g + 2 * s + j]), 1.0 * j * phi, dir);
                R pc = Rotate(Rd(out[g + 3 * s + j]), 3.0 * j * phi, dir);
                R x0 = Sh(Rd(out[g + j]), 2);
                // Rotated values are shifted by 16, 14 fraction bits plus a division by 4, while
                // x0 needs only the 2. Dividing by 4 in each pass brings the whole transform to
                // 1/n.
                R a = Ad(x0, Sh(pa, 16)), b = Sb(x0, Sh(pa, 16));
                R c = Sh(Ad(pb, pc), 16), d = Sh(Sb(pb, pc), 16);
                Wr(out[g + j], Ad(a, c));
                Wr(out[g + 2 * s + j], Sb(a, c));
                Wr(out[g + s + j], Ad(b, TimesI(d, ji)));
                Wr(out[g + 3 * s + j], Sb(b, TimesI(d, ji)));
            }
        }
    }
    return out;
}

// A fixed seed makes a run repeatable. The range is symmetric, so -32768 does not occur even at
// amplitude 32767.
std::vector<ComplexS16> RandomSamples(uint32_t n, int amplitude, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<ComplexS16> v(n);
    for (auto& s : v) {
        s.re = static_cast<int16_t>(d(rng));
        s.im = static_cast<int16_t>(d(rng));
    }
    return v;
}

// The length is taken from a, so b must hold at least as many samples.
bool Same(const std::vector<ComplexS16>& a, const std::vector<ComplexS16>& b)
{
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(ComplexS16)) == 0;
}

using Transform = int32_t (*)(const ComplexS16*, ComplexS16*, uint32_t);

}  // namespace

TEST(FftTables, HoldPublishedTwiddlesInPassOrder)
{
    EXPECT_EQ(TRIG_TABLE.maxPoints, 4096u);
    EXPECT_EQ(TRIG_TABLE_8.maxPoints, 4096u);
    // span 4: j = 1 gives angles pi/4, pi/8, 3pi/8; j = 2 starts with pi/2
    EXPECT_EQ(TRIG_TABLE.pairs[3].t0, 0);
    // Pairs hold t0 = cos - sin and t1 = sin in Q14, three to each j, so j = 1 starts at index 3.
    // At pi/4 the cosine and sine cancel and t0 is 0; at pi/2 t0 is -16384.
    EXPECT_EQ(TRIG_TABLE.pairs[3].t1, 11585);
    EXPECT_EQ(TRIG_TABLE.pairs[4].t0, 8867);
    EXPECT_EQ(TRIG_TABLE.pairs[4].t1, 6270);
    EXPECT_EQ(TRIG_TABLE.pairs[6].t0, -16384);
    EXPECT_EQ(TRIG_TABLE.pairs[6].t1, 16384);
    // span 8 of the odd table: j = 1 gives pi/8 first
    EXPECT_EQ(TRIG_TABLE_8.pairs[3].t0, 8867);
    EXPECT_EQ(TRIG_TABLE_8.pairs[3].t1, 6270);
    EXPECT_EQ(T_Q14R_RAD8[0], 11585);
}

TEST(Fft, MatchesReferenceModelBitForBitAtEverySize)
{
    for (uint32_t k = 2; k <= 12; ++k) {
        // 8000 is a moderate level, while 32767 drives the 32-bit and 16-bit wraps that the kernel
        // and the model must share.
        for (int amplitude : {8000, 32767}) {
            const auto in = RandomSamples(1u << k, amplitude, 17 + k);
            const auto keep = in;
            std::vector<ComplexS16> out(in.size());
            ASSERT_EQ(FFT(in.data(), out.data(), k), 0);
            EXPECT_TRUE(Same(out, Reference(in, static_cast<int>(k), -1))) << "FFT k=" << k;
            ASSERT_EQ(IFFT(in.data(), out.data(), k), 0);
            EXPECT_TRUE(Same(out, Reference(in, static_cast<int>(k), +1))) << "IFFT k=" << k;
            EXPECT_TRUE(Same(in, keep)) << "input written, k=" << k;
        }
    }
}

TEST(Fft, RefusesSizesAboveTheTableAndLeavesOutput)
{
    // Both buffers have the full 8192 points that k = 13 stands for, one size above the table's
    // 4096. The fill of 7 and -7 shows whether the output was touched.
    std::vector<ComplexS16> in(8192), out(8192, ComplexS16{7, -7});
    EXPECT_EQ(FFT(in.data(), out.data(), 13), 1);
    EXPECT_EQ(IFFT(in.data(), out.data(), 13), 1);
    EXPECT_EQ(out[0].re, 7);
    EXPECT_EQ(out[8191].im, -7);
}

TEST(Fft, RefusesSizesBelowFourPointsAndLeavesOutput)
{
    // The first pass writes a whole 4- or 8-point butterfly: sizes 1 and 2
    // would run past the caller's buffer.
    for (uint32_t k = 0; k < 2; ++k) {
        // Eight samples hold even a full 8-point butterfly, so a stray write would show as a
        // changed sample and stay inside the buffer.
        const std::vector<ComplexS16> in(8, ComplexS16{100, -100});
        std::vector<ComplexS16> out(8, ComplexS16{7, -7});
        EXPECT_EQ(FFT(in.data(), out.data(), k), 1) << "k=" << k;
        EXPECT_EQ(IFFT(in.data(), out.data(), k), 1) << "k=" << k;
        for (const ComplexS16& s : out) {
            EXPECT_EQ(s.re, 7) << "k=" << k;
            EXPECT_EQ(s.im, -7) << "k=" << k;
        }
    }
}

TEST(Fft, FftTenIsTheForwardTransformOf1024Points)
{
    const auto in = RandomSamples(1024, 8000, 5);
    std::vector<ComplexS16> a(1024), b(1024);
    EXPECT_EQ(FFT10(in.data(), a.data()), 0);
    EXPECT_EQ(FFT(in.data(), b.data(), 10), 0);
    EXPECT_TRUE(Same(a, b));
}

TEST(Fft, ConstantInputGoesToBinZero)
{
    for (uint32_t k : {2u, 3u, 10u, 12u}) {
        std::vector<ComplexS16> in(1u << k, ComplexS16{4000, -2000}), out(in.size());
        ASSERT_EQ(FFT(in.data(), out.data(), k), 0);
        // The 1/n scaling turns the sum of n equal samples back into the sample itself, at every
        // size.
        EXPECT_NEAR(out[0].re, 4000, 8);
        EXPECT_NEAR(out[0].im, -2000, 8);
        for (size_t m = 1; m < out.size(); ++m) {
            ASSERT_LE(std::abs(out[m].re), 4) << k << " " << m;  // flooring bias only
            ASSERT_LE(std::abs(out[m].im), 4) << k << " " << m;
        }
    }
}

TEST(Fft, ImpulseGivesRotatingPhasorBothDirections)
{
    std::vector<ComplexS16> in(16, ComplexS16{0, 0}), fwd(16), inv(16);
    // With the impulse at index 1, bin m is 8192/16 = 512 times a phasor at angle 2*pi*m/16,
    // clockwise for the forward transform and anticlockwise for the inverse. A swapped direction
    // shows in the sign of the imaginary part.
    in[1] = ComplexS16{8192, 0};
    ASSERT_EQ(FFT(in.data(), fwd.data(), 4), 0);
    ASSERT_EQ(IFFT(in.data(), inv.data(), 4), 0);
    for (int m = 0; m < 16; ++m) {
        const double a = 2.0 * std::numbers::pi * m / 16.0;
        EXPECT_NEAR(fwd[m].re, 512 * std::cos(a), 2.0) << m;
        EXPECT_NEAR(fwd[m].im, -512 * std::sin(a), 2.0) << m;
        EXPECT_NEAR(inv[m].re, 512 * std::cos(a), 2.0) << m;
        EXPECT_NEAR(inv[m].im, 512 * std::sin(a), 2.0) << m;
    }
}

TEST(Fft, ForwardThenInverseGivesInputOverN)
{
    // Both directions divide by N, so the round trip gives x/N and not x: 16000 comes back as
    // about 1000.
    const uint32_t k = 4;  // N = 16 keeps x/N well above the rounding
    const auto in = RandomSamples(16, 16000, 9);
    std::vector<ComplexS16> f(16), back(16);
    FFT(in.data(), f.data(), k);
    IFFT(f.data(), back.data(), k);
    for (int m = 0; m < 16; ++m) {
        EXPECT_NEAR(back[m].re, in[m].re / 16.0, 4.0);  // two passes of flooring each way
        EXPECT_NEAR(back[m].im, in[m].im / 16.0, 4.0);
    }
}

// ---- against FFTW -------------------------------------------------------
// Reached through dlopen so that the kernel library's tests need no extra link.

namespace {
using FftwPlan = void*;
// The function pointers point into the loaded library, so lib has to stay open while they are
// used. A missing library or symbol leaves its pointer null, which the test asserts on.
struct Fftw {
    void* lib = nullptr;
    FftwPlan (*plan)(int, float (*)[2], float (*)[2], int, unsigned) = nullptr;
    void (*execute)(FftwPlan) = nullptr;
    void (*destroy)(FftwPlan) = nullptr;
};
Fftw LoadFftw()
{
    Fftw f;
    f.lib = dlopen("libfftw3f.so.3", RTLD_NOW);
    if (!f.lib) return f;
    f.plan = reinterpret_cast<decltype(f.plan)>(dlsym(f.lib, "fftwf_plan_dft_1d"));
    f.execute = reinterpret_cast<decltype(f.execute)>(dlsym(f.lib, "fftwf_execute"));
    f.destroy = reinterpret_cast<decltype(f.destroy)>(dlsym(f.lib, "fftwf_destroy_plan"));
    return f;
}
}  // namespace

TEST(Fft, AgreesWithFftwWithinTheStatedError)
{
    Fftw fftw = LoadFftw();
    ASSERT_TRUE(fftw.plan && fftw.execute && fftw.destroy) << "libfftw3f is missing (scripts/setup installs it)";
    // Flooring shifts: a few units per pass for inputs of +-8000.
    struct Case {
        uint32_t k;
        double maxError;
    };
    // Bounds on the worst error of one part, in output units; they widen with the number of
    // passes.
    const Case cases[] = {{2, 2.5}, {3, 3}, {4, 4},  {5, 5},   {6, 5},  {7, 6},
                          {8, 7},   {9, 8}, {10, 8}, {11, 10}, {12, 10}};
    for (const Case& c : cases) {
        const int n = 1 << c.k;
        for (int dir : {-1, +1}) {
            const auto in = RandomSamples(n, 8000, 100 + c.k);
            std::vector<ComplexS16> out(n);
            (dir < 0 ? FFT : IFFT)(in.data(), out.data(), c.k);
            std::vector<float> x(2 * n), y(2 * n);
            for (int i = 0; i < n; ++i) {
                x[2 * i] = in[i].re;
                x[2 * i + 1] = in[i].im;
            }
            auto* px = reinterpret_cast<float(*)[2]>(x.data());
            auto* py = reinterpret_cast<float(*)[2]>(y.data());
            // dir doubles as FFTW's sign argument, -1 forward and +1 backward. Planning with
            // FFTW_ESTIMATE leaves the arrays alone, so x can be filled beforehand.
            FftwPlan p = fftw.plan(n, px, py, dir, 1u << 6 /* FFTW_ESTIMATE */);
            fftw.execute(p);
            fftw.destroy(p);
            double worst = 0, bias = 0;
            for (int i = 0; i < n; ++i) {
                // FFTW does not normalise, so its result is divided by n to match the fixed-point
                // scaling.
                const double er = out[i].re - y[2 * i] / n, ei = out[i].im - y[2 * i + 1] / n;
                worst = std::max({worst, std::abs(er), std::abs(ei)});
                bias += er + ei;
            }
            EXPECT_LE(worst, c.maxError) << "k=" << c.k << " dir=" << dir;
            // Shifts that floor pull the mean error below zero. A kernel that rounded to nearest
            // could meet the error bound and still fail here.
            EXPECT_LT(bias / (2 * n), 0.0) << "flooring bias, k=" << c.k;
        }
    }
}
