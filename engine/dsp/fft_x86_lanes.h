// Lane code of the x86 FFT passes, written once for both vector widths:
// fft_x86.cpp includes it in a namespace per width after defining V, kJ (j a
// step), VL_X86_FN and the lane operations it calls. Holds no state; never
// included anywhere else.

struct Lanes {  // kJ samples as 32-bit parts
    V re;
    V im;
};

VL_X86_FN Lanes Split(V v, int shift)
{  // parts of interleaved samples, >> shift
    return Lanes{Srai32(Slli32(v, 16), 16 + shift), Srai32(v, 16 + shift)};
}
VL_X86_FN V Join(Lanes v)
{  // low 16 bits of each part, interleaved
    return Or(And(v.re, Set32(0xFFFF)), Slli32(v.im, 16));
}
VL_X86_FN Lanes Plus(Lanes a, Lanes b)
{
    return Lanes{Add32(a.re, b.re), Add32(a.im, b.im)};
}
VL_X86_FN Lanes Minus(Lanes a, Lanes b)
{
    return Lanes{Sub32(a.re, b.re), Sub32(a.im, b.im)};
}
VL_X86_FN Lanes Shr(Lanes a, int s)
{
    return Lanes{Srai32(a.re, s), Srai32(a.im, s)};
}
// a + (-i) d and a + (+i) d
VL_X86_FN Lanes PlusMinusI(Lanes a, Lanes d)
{
    return Lanes{Add32(a.re, d.im), Sub32(a.im, d.re)};
}
VL_X86_FN Lanes PlusPlusI(Lanes a, Lanes d)
{
    return Lanes{Sub32(a.re, d.im), Add32(a.im, d.re)};
}

// One radix-4 pass of span s (a multiple of kJ) over n samples; table: the
// pass's twiddle words.
VL_X86_FN void Pass(ComplexS16* out, uint32_t n, uint32_t s, const int32_t* table, bool inverse)
{
    for (uint32_t g = 0; g < n; g += 4 * s) {
        const int32_t* w = table;
        for (uint32_t j = 0; j < s; j += kJ, w += 6 * kJ) {
            ComplexS16* z = out + g + j;
            const V v1 = Load(z + s), v2 = Load(z + 2 * s), v3 = Load(z + 3 * s);
            const Lanes pa{Madd(v1, Twiddle(w, 0)), Madd(v1, Twiddle(w, 1))};
            const Lanes pb{Madd(v2, Twiddle(w, 2)), Madd(v2, Twiddle(w, 3))};
            const Lanes pc{Madd(v3, Twiddle(w, 4)), Madd(v3, Twiddle(w, 5))};
            const Lanes x0 = Split(Load(z), 2);
            const Lanes a = Plus(x0, Shr(pa, 16)), b = Minus(x0, Shr(pa, 16));
            const Lanes c = Shr(Plus(pb, pc), 16), d = Shr(Minus(pb, pc), 16);
            Store(z, Join(Plus(a, c)));
            Store(z + 2 * s, Join(Minus(a, c)));
            Store(z + s, Join(inverse ? PlusPlusI(b, d) : PlusMinusI(b, d)));
            Store(z + 3 * s, Join(inverse ? PlusMinusI(b, d) : PlusPlusI(b, d)));
        }
    }
}
