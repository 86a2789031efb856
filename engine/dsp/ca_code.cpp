// C/A codes, phasor generators, windows and peak finders.
#include "engine/dsp/ca_code.h"

#include <cmath>
#include <numbers>

namespace {

// Copy of the taps for cacode_find, which keeps its own.
constexpr int16_t kFindTaps[kCaPrnCount][2] = {{2, 6},  {3, 7}, {4, 8}, {5, 9},  {1, 9}, {2, 10}, {1, 8}, {2, 9},
                                               {3, 10}, {2, 3}, {3, 4}, {5, 6},  {6, 7}, {7, 8},  {8, 9}, {9, 10},
                                               {1, 4},  {2, 5}, {3, 6}, {4, 7},  {5, 8}, {6, 9},  {1, 3}, {4, 6},
                                               {5, 7},  {6, 8}, {7, 9}, {8, 10}, {1, 6}, {2, 7},  {3, 8}, {4, 9}};

// The 769 entries cover three quarters of a 1024-step turn, so a cosine can be read as sine index
// + 256 without wrapping; PhasorAt's largest index, 512 + 256 = 768, is the last entry.
struct SinTable {
    int16_t v[kSinTableSize];
};
SinTable BuildSinTable()
{
    SinTable t{};
    for (int32_t k = 0; k < kSinTableSize; ++k)
        t.v[k] = static_cast<int16_t>(std::trunc(32766.0 * std::sin(2.0 * std::numbers::pi * k / 1024.0)));
    return t;
}
const SinTable gSin = BuildSinTable();

// Gold code: g[1..10] stages, chip = G1[10] ^ G2[ta] ^ G2[tb].
void GoldCode(int32_t ta, int32_t tb, int16_t* out)
{
    uint8_t g1[11], g2[11];
    // An all-ones start makes chip 0 equal to 1 ^ 1 ^ 1 = 1 for each tap pair; an all-zero
    // register would never leave zero. With taps 2 and 6 the output begins +1, +1, -1.
    for (int i = 1; i <= 10; ++i) g1[i] = g2[i] = 1;
    for (int32_t n = 0; n < kCaCodeChips; ++n) {
        const uint8_t chip = g1[10] ^ g2[ta] ^ g2[tb];
        out[n] = chip ? 1 : -1;
        // Both feedback bits are taken before the shift overwrites the stages they read.
        const uint8_t f1 = g1[3] ^ g1[10];
        const uint8_t f2 = g2[2] ^ g2[3] ^ g2[6] ^ g2[8] ^ g2[9] ^ g2[10];
        // Runs downward so each stage takes its neighbour's old value; upward, stage 1 would be
        // copied into them all.
        for (int i = 10; i > 1; --i) {
            g1[i] = g1[i - 1];
            g2[i] = g2[i - 1];
        }
        g1[1] = f1;
        g2[1] = f2;
    }
}

// Drops whole turns and folds the rest into -0.5..0.5, so 0.75 becomes -0.25 and the scaled step
// fits 16 bits. A NaN or infinite input comes out as NaN, which Generate_ExponentGen tests for.
float FoldedFraction(float v)
{
    float d = v - std::trunc(v);  // toward zero
    if (d > 0.5f) d -= 1.0f;
    if (d < -0.5f) d += 1.0f;
    return d;
}

ComplexS16 PhasorAt(int16_t phase, int32_t divisor)
{
    const int16_t* t = gSin.v;
    int32_t c, s;
    if (phase < 0) {
        // Adding 63 makes the shift round toward zero, mirroring the positive branch: -64 and -65
        // both give q = 1. Cosine is even and sine odd, so only the sine changes sign.
        const int32_t q = -((phase + 63) >> 6);
        c = t[256 + q];
        s = -t[q];
    } else {
        const int32_t q = phase >> 6;
        c = t[q + 256];
        s = t[q];
    }
    return ComplexS16{static_cast<int16_t>(c / divisor), static_cast<int16_t>(s / divisor)};
}

void PhasorRun(ComplexS16* out, int32_t step, int32_t n, int32_t divisor)
{
    int16_t phase = 0;
    for (int32_t i = 0; i < n; ++i) {
        out[i] = PhasorAt(phase, divisor);
        // The 16-bit wrap is the wrap of one full turn, 65536 phase units. A step of 16383 (d =
        // 0.25) reads sine entry 255 for out[1].
        phase = static_cast<int16_t>(phase + step);
    }
}

}  // namespace

// A tap change here must be repeated in kFindTaps, or the two code generators stop agreeing.
const int16_t tap1[kCaPrnCount] = {2, 3, 4, 5, 1, 2, 1, 2, 3, 2, 3, 5, 6, 7, 8, 9,
                                   1, 2, 3, 4, 5, 6, 1, 4, 5, 6, 7, 8, 1, 2, 3, 4};
const int16_t tap2[kCaPrnCount] = {6, 7, 8, 9, 9, 10, 8, 9, 10, 3, 4, 6,  7, 8, 9, 10,
                                   4, 5, 6, 7, 8, 9,  3, 6, 7,  8, 9, 10, 6, 7, 8, 9};
const int16_t (&sin_table)[kSinTableSize] = gSin.v;

int32_t Generate_Cacode1023(int32_t prn, int16_t* out)
{
    if (prn < 1 || prn > kCaPrnCount || out == nullptr) return -1;
    GoldCode(tap1[prn - 1], tap2[prn - 1], out);
    return 1;
}

int32_t cacode_find(int32_t prn, int16_t* out)
{
    if (prn < 1 || prn > kCaPrnCount || out == nullptr) return -1;
    GoldCode(kFindTaps[prn - 1][0], kFindTaps[prn - 1][1], out);
    return 1;
}

void Generate_Sec(int32_t t1, int32_t t2, int16_t* out)
{
    if (t1 < 1 || t1 > 10 || t2 < 1 || t2 > 10) return;
    uint8_t g[11];
    for (int i = 1; i <= 10; ++i) g[i] = 1;
    for (int32_t n = 0; n < kCaCodeChips; ++n) {
        out[n] = g[10] ? 1 : -1;
        // Equal taps feed back 0, so after the ten seed ones the output stays at -1.
        const uint8_t f = g[t1] ^ g[t2];
        for (int i = 10; i > 1; --i) g[i] = g[i - 1];
        g[1] = f;
    }
}

void generate_exponent(ComplexS16* out, float a, float b, int32_t n)
{
    if (n <= 0) return;
    const float d = FoldedFraction((b - (a + 0.5f) * 0.125f) / static_cast<float>(n));
    PhasorRun(out, static_cast<int32_t>(d * 65534.0f), n, 1);
}

int32_t Generate_ExponentGen(ComplexS16* out, float x, float a, int32_t n)
{
    if (n <= 0) return 0;
    const float d = FoldedFraction(-((x - 0.5f) * 1.015625f / a) / static_cast<float>(n));
    // a = 0 (or a non-finite x) gives no phase step: NaN has no integer.
    if (!std::isfinite(d)) return kExponentGenRefused;
    const int32_t step = static_cast<int32_t>(d * 65534.0f);
    // Divisor 32 brings the 32766 peak down to 1023.
    PhasorRun(out, step, n, 32);
    return step;
}

template <typename Out>
void RecursiveRotation(int32_t c, int32_t s, int32_t n, Out* out)
{
    int32_t x = c, y = s;
    for (int32_t k = 0; k < n; ++k) {
        // The sum wraps as unsigned, but each product is signed and must fit 32 bits, as it does
        // for a step of length up to 16384. With c = 16384 and s = 0, xn is 2^28, giving 64 out
        // and 16384 carried on.
        const int32_t xn = static_cast<int32_t>(static_cast<uint32_t>(c * x) - static_cast<uint32_t>(s * y));
        const int32_t yn = static_cast<int32_t>(static_cast<uint32_t>(c * y) + static_cast<uint32_t>(s * x));
        // Q6 bytes; the 16-bit form holds the same byte values
        out[k] = Out{static_cast<int8_t>(xn >> 22), static_cast<int8_t>(yn >> 22)};
        // The bits dropped here feed the next pass, so rounding error builds up with k.
        x = xn >> 14;  // renormalise to Q14
        y = yn >> 14;
    }
}

void Generate_Exp(int32_t c, int32_t s, int32_t n, ComplexS8* out)
{
    RecursiveRotation(c, s, n, out);
}

void Generate_Exp_Optimized(int32_t c, int32_t s, int32_t n, ComplexS16* out)
{
    RecursiveRotation(c, s, n, out);
}

void load_interpol_win(int16_t* w)
{
    static constexpr int16_t kHalf[16] = {32767, 31736, 30691, 29630, 28553, 27458, 26343, 25209,
                                          24052, 22870, 21662, 20424, 19153, 17845, 16494, 15095};
    // Symmetric, with the peak at both ends (w[0] = w[31] = 32767) and the lowest value, 15095, at
    // w[15] and w[16].
    for (int k = 0; k < 16; ++k) w[k] = w[31 - k] = kHalf[k];
}

void window_gen(const ComplexS16* x, const int16_t* w, ComplexS16* out, int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
        out[k] = ComplexS16{static_cast<int16_t>((x[k].re * w[k]) >> 15), static_cast<int16_t>((x[k].im * w[k]) >> 15)};
}

void find_max_abs_c(const ComplexS16* x, int32_t* maxOut, int16_t* indexOut, int32_t n)
{
    int32_t best = 0;
    int16_t index = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t p =
            static_cast<int32_t>(static_cast<uint32_t>(x[k].re * x[k].re) + static_cast<uint32_t>(x[k].im * x[k].im));
        // All-zero input yields the last index, and n <= 0 yields 0 and 0. The index is 16-bit, so
        // n must not exceed 32768.
        if (p >= best) {
            best = p;
            index = static_cast<int16_t>(k);
        }
    }
    *maxOut = best;
    *indexOut = index;
}

int32_t max_msb_abs_c(const int16_t* x, int32_t n)
{
    uint32_t env = 0;
    // The OR shares its top bit with the largest magnitude but may exceed it: 5 and 2 give 7.
    for (int32_t k = 0; k < n; ++k) env |= static_cast<uint16_t>(x[k] < 0 ? -x[k] : x[k]);
    return (env & 0x8000u) ? 32767 : static_cast<int32_t>(env);
}

int32_t scale_vector_new2(int16_t* x, int32_t n, int32_t mode, int32_t target)
{
    const int32_t env = max_msb_abs_c(x, n);
    int32_t s = 0;
    if (env != 0 && env < target)
        while ((env << s) < target) ++s;
    // Other modes only measure. The shifted envelope stays below twice the target, so targets up
    // to 16384 cannot overflow the samples.
    if (mode == 32767 && n > 0)
        for (int32_t k = 0; k < n; ++k) x[k] = static_cast<int16_t>(static_cast<uint16_t>(x[k]) << s);
    return s;
}

int32_t scale_vector_new(int16_t* x, int32_t n, int32_t mode)
{
    return scale_vector_new2(x, n, mode, 8192);
}
