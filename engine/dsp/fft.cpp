// Fixed-point FFT and IFFT. Divisions, in order: twiddle tables, sample
// arithmetic, first passes (radix 4 and radix 8), radix-4 passes, entry points
// (on x86 the radix-4 passes run in fft_x86's vector form, same values).
// All sample arithmetic is 32-bit with wrap-around, every stored part keeps the
// low 16 bits, every shift is arithmetic with no rounding term: those rules,
// with the tables, fix every output bit.
#include "engine/dsp/fft.h"

#include <cmath>

#include <numbers>
#include "engine/dsp/fft_x86.h"

namespace {

// ---- twiddle tables ------------------------------------------------------

FftTwiddle FftTwiddleOf(double theta)
{
    return FftTwiddle{
        .t0 = static_cast<int16_t>(std::floor(kFftTwiddleOne * (std::cos(theta) - std::sin(theta)) + 0.5)),
        .t1 = static_cast<int16_t>(std::floor(kFftTwiddleOne * std::sin(theta) + 0.5)),
    };
}

FftTrigTable FftBuildTable(uint32_t firstSpan)
{
    FftTrigTable t{};
    t.maxPoints = kFftMaxPoints;
    uint32_t n = 0;
    for (uint32_t s = firstSpan; 4 * s <= kFftMaxPoints; s *= 4) {
        const double phi = 2.0 * std::numbers::pi / (4.0 * s);
        for (uint32_t j = 0; j < s; ++j) {
            t.pairs[n++] = FftTwiddleOf(2.0 * j * phi);
            t.pairs[n++] = FftTwiddleOf(1.0 * j * phi);
            t.pairs[n++] = FftTwiddleOf(3.0 * j * phi);
        }
    }
    return t;
}

const FftTrigTable gTrigTable = FftBuildTable(4);
const FftTrigTable gTrigTable8 = FftBuildTable(8);

// ---- sample arithmetic ---------------------------------------------------

struct Cx {  // one sample at 32-bit precision
    int32_t re;
    int32_t im;
};

inline int32_t Add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Mul(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline Cx Load(const ComplexS16& s)
{
    return Cx{s.re, s.im};
}
inline void Store(ComplexS16& d, Cx v)
{
    d.re = static_cast<int16_t>(v.re);
    d.im = static_cast<int16_t>(v.im);
}
inline Cx Shr(Cx v, int s)
{
    return Cx{v.re >> s, v.im >> s};
}
inline Cx Plus(Cx a, Cx b)
{
    return Cx{Add(a.re, b.re), Add(a.im, b.im)};
}
inline Cx Minus(Cx a, Cx b)
{
    return Cx{Sub(a.re, b.re), Sub(a.im, b.im)};
}
// (I, Q) times -i is (Q, -I); times +i is (-Q, I).
inline Cx MinusI(Cx v)
{
    return Cx{v.im, Sub(0, v.re)};
}
inline Cx PlusI(Cx v)
{
    return Cx{Sub(0, v.im), v.re};
}

// Three-multiplication products at Q14 scale (the result carries 2^14).
inline Cx MulForward(Cx x, FftTwiddle t)
{  // x * e^(-i theta)
    const int32_t m = Mul(Sub(x.im, x.re), t.t1);
    return Cx{Add(Mul(x.re, t.t0 + 2 * t.t1), m), Add(Mul(x.im, t.t0), m)};
}
inline Cx MulInverse(Cx x, FftTwiddle t)
{  // x * e^(+i theta)
    const int32_t m = Mul(Sub(x.re, x.im), t.t1);
    return Cx{Add(Mul(x.re, t.t0), m), Add(Mul(x.im, t.t0 + 2 * t.t1), m)};
}

// ---- first passes --------------------------------------------------------

// Walks the bit-reversed base index as a reversed counter: toggle from the top
// bit down until a toggle sets a bit; a toggle that clears bit 0 ends the walk.
inline bool NextReversed(uint32_t& rev, uint32_t top)
{
    for (uint32_t bit = top; bit != 0; bit >>= 1) {
        rev ^= bit;
        if (rev & bit) return true;
    }
    return false;
}

template <bool kInverse>
void FirstPassRadix4(const ComplexS16* in, ComplexS16* out, uint32_t n)
{
    const uint32_t quarter = n / 4;
    uint32_t q = 0;
    for (uint32_t p = 0;; ++p) {
        const Cx x0 = Load(in[q]), x1 = Load(in[q + quarter]);
        const Cx x2 = Load(in[q + 2 * quarter]), x3 = Load(in[q + 3 * quarter]);
        const Cx a = Plus(Shr(x0, 2), Shr(x2, 2));
        const Cx b = Minus(Shr(x0, 2), Shr(x2, 2));
        const Cx c = Plus(x1, x3);
        const Cx d = Shr(Minus(x1, x3), 2);
        ComplexS16* o = out + 4 * p;
        Store(o[0], Plus(a, Shr(c, 2)));
        Store(o[2], Minus(a, Shr(c, 2)));
        Store(o[1], Plus(b, kInverse ? PlusI(d) : MinusI(d)));
        Store(o[3], Plus(b, kInverse ? MinusI(d) : PlusI(d)));
        if (!NextReversed(q, n / 8)) break;
    }
}

template <bool kInverse>
void FirstPassRadix8(const ComplexS16* in, ComplexS16* out, uint32_t n)
{
    const uint32_t eighth = n / 8;
    const int32_t r = T_Q14R_RAD8[0];
    // Forward rotations use -i, the inverse +i: J is "times -i" forward.
    auto J = [](Cx v) { return kInverse ? PlusI(v) : MinusI(v); };
    uint32_t q = 0;
    for (uint32_t p = 0;; ++p) {
        Cx x[8];
        for (uint32_t m = 0; m < 8; ++m) x[m] = Load(in[q + m * eighth]);
        const Cx e0 = Plus(Shr(x[0], 3), Shr(x[4], 3));
        const Cx e1 = Minus(e0, Shr(x[4], 2));
        const Cx g = Plus(x[2], x[6]);
        const Cx f = Minus(x[2], x[6]);
        const Cx h0 = Plus(e0, Shr(g, 3));
        const Cx h2 = Minus(h0, Shr(g, 2));
        const Cx eMinus = Plus(e1, J(Shr(f, 3)));
        const Cx ePlus = Minus(e1, J(Shr(f, 3)));
        const Cx p1 = Plus(x[1], x[5]), q1 = Minus(x[1], x[5]);
        const Cx s1 = Plus(x[3], x[7]), r1 = Minus(x[3], x[7]);
        const Cx A = Plus(p1, s1), B = Minus(p1, s1);
        Cx R1, R3;
        if (!kInverse) {
            const Cx u1 = Plus(q1, MinusI(r1));  // q1 - i r1, times e^(-i pi/4)
            R1 = Cx{Mul(r, Add(u1.re, u1.im)), Mul(r, Sub(u1.im, u1.re))};
            const Cx u3 = Plus(q1, PlusI(r1));  // q1 + i r1, times e^(-3i pi/4)
            R3 = Cx{Mul(r, Sub(u3.im, u3.re)), Sub(0, Mul(r, Add(u3.re, u3.im)))};
        } else {
            const Cx u1 = Plus(q1, PlusI(r1));  // q1 + i r1, times e^(+i pi/4)
            R1 = Cx{Mul(r, Sub(u1.re, u1.im)), Mul(r, Add(u1.re, u1.im))};
            const Cx u3 = Plus(q1, MinusI(r1));  // q1 - i r1, times e^(+3i pi/4)
            R3 = Cx{Sub(0, Mul(r, Add(u3.re, u3.im))), Mul(r, Sub(u3.re, u3.im))};
        }
        ComplexS16* o = out + 8 * p;
        const Cx o0 = Plus(h0, Shr(A, 3));
        const Cx o1 = Plus(eMinus, Shr(R1, 17));
        const Cx o2 = Plus(h2, J(Shr(B, 3)));
        const Cx o3 = Plus(ePlus, Shr(R3, 17));
        Store(o[0], o0);
        Store(o[4], Minus(o0, Shr(A, 2)));
        Store(o[1], o1);
        Store(o[5], Minus(o1, Shr(R1, 16)));
        Store(o[2], o2);
        Store(o[6], Minus(o2, J(Shr(B, 2))));
        Store(o[3], o3);
        Store(o[7], Minus(o3, Shr(R3, 16)));
        if (!NextReversed(q, n / 16)) break;
    }
}

// ---- radix-4 passes ------------------------------------------------------

template <bool kInverse>
void Radix4Passes(ComplexS16* out, uint32_t n, uint32_t firstSpan, const FftTwiddle* table)
{
    for (uint32_t s = firstSpan; 4 * s <= n; s *= 4) {
        for (uint32_t g = 0; g < n; g += 4 * s) {
            const FftTwiddle* t = table;  // every group rewinds to the pass's triples
            for (uint32_t j = 0; j < s; ++j, t += 3) {
                const Cx pa =
                    kInverse ? MulInverse(Load(out[g + s + j]), t[0]) : MulForward(Load(out[g + s + j]), t[0]);
                const Cx pb =
                    kInverse ? MulInverse(Load(out[g + 2 * s + j]), t[1]) : MulForward(Load(out[g + 2 * s + j]), t[1]);
                const Cx pc =
                    kInverse ? MulInverse(Load(out[g + 3 * s + j]), t[2]) : MulForward(Load(out[g + 3 * s + j]), t[2]);
                const Cx x0 = Shr(Load(out[g + j]), 2);
                const Cx a = Plus(x0, Shr(pa, 16));
                const Cx b = Minus(x0, Shr(pa, 16));
                const Cx c = Shr(Plus(pb, pc), 16);
                const Cx d = Shr(Minus(pb, pc), 16);
                Store(out[g + j], Plus(a, c));
                Store(out[g + 2 * s + j], Minus(a, c));
                Store(out[g + s + j], Plus(b, kInverse ? PlusI(d) : MinusI(d)));
                Store(out[g + 3 * s + j], Plus(b, kInverse ? MinusI(d) : PlusI(d)));
            }
        }
        table += 3 * s;
    }
}

template <bool kInverse>
int32_t Transform(const ComplexS16* in, ComplexS16* out, uint32_t log2Size, [[maybe_unused]] bool vector)
{
    const bool odd = (log2Size & 1) != 0;
    const FftTrigTable& table = odd ? gTrigTable8 : gTrigTable;
    if (log2Size >= 32 || (1u << log2Size) > table.maxPoints) return 1;
    // Below 4 points the first pass would still write a whole 4- or 8-point
    // butterfly past the caller's N samples: refuse, output untouched.
    if (log2Size < 2) return 1;
    const uint32_t n = 1u << log2Size;
    const uint32_t firstSpan = odd ? 8 : 4;
    if (odd) FirstPassRadix8<kInverse>(in, out, n);
#if defined(VL_FFT_X86)
    else if (vector && n >= 16)
        VlFftX86FirstPass4(in, out, n, kInverse);
#endif
    else
        FirstPassRadix4<kInverse>(in, out, n);
#if defined(VL_FFT_X86)
    if (vector) {
        VlFftX86Passes(out, n, firstSpan, kInverse);
        return 0;
    }
#endif
    Radix4Passes<kInverse>(out, n, firstSpan, table.pairs);
    return 0;
}

}  // namespace

const FftTrigTable& TRIG_TABLE = gTrigTable;
const FftTrigTable& TRIG_TABLE_8 = gTrigTable8;
const int16_t T_Q14R_RAD8[2] = {11585, 11585};

int32_t FFT(const ComplexS16* in, ComplexS16* out, uint32_t log2Size)
{
    return Transform<false>(in, out, log2Size, true);
}

int32_t IFFT(const ComplexS16* in, ComplexS16* out, uint32_t log2Size)
{
    return Transform<true>(in, out, log2Size, true);
}

int32_t VlFftPlain(const ComplexS16* in, ComplexS16* out, uint32_t log2Size, bool inverse)
{
    return inverse ? Transform<true>(in, out, log2Size, false) : Transform<false>(in, out, log2Size, false);
}

int32_t FFT10(const ComplexS16* in, ComplexS16* out)
{
    return FFT(in, out, 10);
}
