// Lane code of the x86 inverse transform, written once for both vector widths:
// fft_vector_x86.cpp includes it in a namespace per width after defining V
// (the vector type), kLanes (16-bit lanes of V), VL_X86_FN (the functions'
// attributes) and the lane operations it calls. Holds no state; never
// included anywhere else.

// floor((x + y) / 2) exactly: the unsigned rounding average of the lanes with
// the sign bit and the low bits flipped; floor((x - y) / 2) is that less y.
VL_X86_FN V Half(V x, V y, V& diff)
{
    const V k = Set16(0x7FFF);
    const V h = Xor(Avg(Xor(x, k), Xor(y, k)), k);
    diff = Sub16(h, y);
    return h;
}

// Q15 dot products (re p.lo + im p.hi) >> 15 saturated, lo and hi the
// interleaved samples of the low and high unpack halves.
VL_X86_FN V Dot15(V lo, V hi, V plo, V phi)
{
    return Packs32(Srai32(Madd(lo, plo), 15), Srai32(Madd(hi, phi), 15));
}

// One split-radix combining butterfly (the plain form's order of halvings).
VL_X86_FN void Butterfly(V& z0r, V& z0i, V& z1r, V& z1i, V& z2r, V& z2i, V& z3r, V& z3i, V t1r, V t1i, V t2r, V t2i)
{
    V br, bi;
    const V ar = Half(t1r, t2r, br);
    const V ai = Half(t1i, t2i, bi);
    V o2r, o2i, o3r, o1i;
    const V o0r = Half(z0r, ar, o2r);
    const V o0i = Half(z0i, ai, o2i);
    const V o1r = Half(z1r, bi, o3r);  // Z1 - i b and Z1 + i b
    const V o3i = Half(z1i, br, o1i);
    z0r = o0r;
    z0i = o0i;
    z2r = o2r;
    z2i = o2i;
    z1r = o1r;
    z1i = o1i;
    z3r = o3r;
    z3i = o3i;
}

// Radix-2 butterfly `index` of stage `Len` of a leaf (stage inputs in order),
// its twiddle e^(-2 pi i q/16) fixed at compile time.
template <int32_t Len, int32_t Index>
VL_X86_FN void LeafButterfly(V* re, V* im)
{
    constexpr int32_t half = Len / 2;
    constexpr int32_t j = Index % half;
    constexpr int32_t at = Index / half * Len + j;
    constexpr int32_t q = j * (16 / Len);
    V& ur = re[at];
    V& ui = im[at];
    V& wr = re[at + half];
    V& wi = im[at + half];
    V d0, d1;
    if constexpr (q == 4) {  // times -i, exact: (u.re +- w.im, u.im -+ w.re)
        const V h0 = Half(ur, wi, d0);
        const V h1 = Half(ui, wr, d1);
        ur = h0;
        wr = d0;
        ui = d1;
        wi = h1;
    } else if constexpr (q == 0) {
        const V h0 = Half(ur, wr, d0);
        const V h1 = Half(ui, wi, d1);
        ur = h0;
        ui = h1;
        wr = d0;
        wi = d1;
    } else {
        const V lo = Unpacklo16(wr, wi), hi = Unpackhi16(wr, wi);
        const V a = Set32(PairWord(kLeafCos[q], kLeafSin[q])), b = Set32(PairWord(-kLeafSin[q], kLeafCos[q]));
        const V vr = Dot15(lo, hi, a, a), vi = Dot15(lo, hi, b, b);
        const V h0 = Half(ur, vr, d0);
        const V h1 = Half(ui, vi, d1);
        ur = h0;
        ui = h1;
        wr = d0;
        wi = d1;
    }
}

template <int32_t M, int32_t Len, int32_t... I>
VL_X86_FN void LeafStage(V* re, V* im, std::integer_sequence<int32_t, I...>)
{
    (LeafButterfly<Len, I>(re, im), ...);
}

// The plain leaf's halving radix-2 stages on M = 8 or 16 elements.
template <int32_t M>
VL_X86_FN void Leaf(V* re, V* im)
{
    LeafStage<M, 2>(re, im, std::make_integer_sequence<int32_t, M / 2>{});
    LeafStage<M, 4>(re, im, std::make_integer_sequence<int32_t, M / 2>{});
    LeafStage<M, 8>(re, im, std::make_integer_sequence<int32_t, M / 2>{});
    if constexpr (M == 16) LeafStage<M, 16>(re, im, std::make_integer_sequence<int32_t, M / 2>{});
}

// Rows r[0..7] (lanes = units) to r[l] = the eight elements of unit l (of
// units l and l + 8 in the two halves of a 256-bit vector).
VL_X86_FN void Transpose8(V* r)
{
    const V b0 = Unpacklo16(r[0], r[1]), b1 = Unpackhi16(r[0], r[1]);
    const V b2 = Unpacklo16(r[2], r[3]), b3 = Unpackhi16(r[2], r[3]);
    const V b4 = Unpacklo16(r[4], r[5]), b5 = Unpackhi16(r[4], r[5]);
    const V b6 = Unpacklo16(r[6], r[7]), b7 = Unpackhi16(r[6], r[7]);
    const V c0 = Unpacklo32(b0, b2), c1 = Unpackhi32(b0, b2);
    const V c2 = Unpacklo32(b1, b3), c3 = Unpackhi32(b1, b3);
    const V c4 = Unpacklo32(b4, b6), c5 = Unpackhi32(b4, b6);
    const V c6 = Unpacklo32(b5, b7), c7 = Unpackhi32(b5, b7);
    r[0] = Unpacklo64(c0, c4);
    r[1] = Unpackhi64(c0, c4);
    r[2] = Unpacklo64(c1, c5);
    r[3] = Unpackhi64(c1, c5);
    r[4] = Unpacklo64(c2, c6);
    r[5] = Unpackhi64(c2, c6);
    r[6] = Unpacklo64(c3, c7);
    r[7] = Unpackhi64(c3, c7);
}

VL_X86_FN void StoreUnits(V* re, V* im, int32_t elements, const int16_t* at, int16_t* outRe, int16_t* outIm)
{
    for (int32_t e0 = 0; e0 < elements; e0 += 8) {
        Transpose8(re + e0);
        Transpose8(im + e0);
        for (int32_t l = 0; l < 8; ++l) StoreRows(re[e0 + l], im[e0 + l], at + l, outRe + e0, outIm + e0);
    }
}

// Element e of group g of a kind: kLanes adjacent samples of its row.
VL_X86_FN const ComplexS16* ElementAt(const UnitKind& k, int32_t g, int32_t e, const ComplexS16* src,
                                      const ComplexS16* aroundZero)
{
    const int32_t first = k.stride * k.row[e] + k.column0[g];
    return k.row[e] == 0 ? aroundZero + first : src + first;
}

// kLanes 32-point sub-transforms: three leaves and the 32-point pass.
VL_X86_FN void Units32(const UnitKind& k, int32_t g, const ComplexS16* src, const ComplexS16* aroundZero,
                       const int32_t (*tw32)[4], int16_t* outRe, int16_t* outIm)
{
    V re[32], im[32];
    for (int32_t e = 0; e < 32; ++e) Gather(ElementAt(k, g, e, src, aroundZero), re[e], im[e]);
    Leaf<16>(re, im);
    Leaf<8>(re + 16, im + 16);
    Leaf<8>(re + 24, im + 24);
    for (int32_t i = 0; i < 8; ++i) {
        const V lo2 = Unpacklo16(re[16 + i], im[16 + i]), hi2 = Unpackhi16(re[16 + i], im[16 + i]);
        const V lo3 = Unpacklo16(re[24 + i], im[24 + i]), hi3 = Unpackhi16(re[24 + i], im[24 + i]);
        const V w0 = Set32(tw32[i][0]), w1 = Set32(tw32[i][1]), w2 = Set32(tw32[i][2]), w3 = Set32(tw32[i][3]);
        Butterfly(re[i], im[i], re[8 + i], im[8 + i], re[16 + i], im[16 + i], re[24 + i], im[24 + i],
                  Dot15(lo2, hi2, w0, w0), Dot15(lo2, hi2, w1, w1), Dot15(lo3, hi3, w2, w2), Dot15(lo3, hi3, w3, w3));
    }
    StoreUnits(re, im, 32, k.at[g], outRe, outIm);
}

// kLanes lone 16-point leaves.
VL_X86_FN void Units16(const UnitKind& k, int32_t g, const ComplexS16* src, const ComplexS16* aroundZero,
                       int16_t* outRe, int16_t* outIm)
{
    V re[16], im[16];
    for (int32_t e = 0; e < 16; ++e) Gather(ElementAt(k, g, e, src, aroundZero), re[e], im[e]);
    Leaf<16>(re, im);
    StoreUnits(re, im, 16, k.at[g], outRe, outIm);
}

// One combining pass of n >= 64 points along k, kLanes k a step; the last
// pass writes the interleaved output.
template <bool kLast>
VL_X86_FN void CombinePass(int16_t* re, int16_t* im, int32_t n, const int32_t* tw, ComplexS16* dst)
{
    const int32_t q = n / 4;
    for (int32_t k = 0; k < q; k += kLanes, tw += 4 * kLanes) {
        const V* w = reinterpret_cast<const V*>(tw);
        V z0r = Load(re + k), z0i = Load(im + k), z1r = Load(re + k + q), z1i = Load(im + k + q);
        V z2r = Load(re + k + 2 * q), z2i = Load(im + k + 2 * q);
        V z3r = Load(re + k + 3 * q), z3i = Load(im + k + 3 * q);
        const V lo2 = Unpacklo16(z2r, z2i), hi2 = Unpackhi16(z2r, z2i);
        const V lo3 = Unpacklo16(z3r, z3i), hi3 = Unpackhi16(z3r, z3i);
        Butterfly(z0r, z0i, z1r, z1i, z2r, z2i, z3r, z3i, Dot15(lo2, hi2, w[0], w[1]), Dot15(lo2, hi2, w[2], w[3]),
                  Dot15(lo3, hi3, w[4], w[5]), Dot15(lo3, hi3, w[6], w[7]));
        if constexpr (kLast) {
            StoreInterleaved(dst + k, z0r, z0i);
            StoreInterleaved(dst + k + q, z1r, z1i);
            StoreInterleaved(dst + k + 2 * q, z2r, z2i);
            StoreInterleaved(dst + k + 3 * q, z3r, z3i);
        } else {
            Store(re + k, z0r);
            Store(im + k, z0i);
            Store(re + k + q, z1r);
            Store(im + k + q, z1i);
            Store(re + k + 2 * q, z2r);
            Store(im + k + 2 * q, z2i);
            Store(re + k + 3 * q, z3r);
            Store(im + k + 3 * q, z3i);
        }
    }
}

// The whole transform: small transforms by groups, then the passes in order.
VL_X86_FN void Transform(const Plan& p, const LP& lp, const ComplexS16* src, ComplexS16* dst)
{
    alignas(32) int16_t re[kFftVectorPoints];
    alignas(32) int16_t im[kFftVectorPoints];
    ComplexS16 around[64];  // samples -32..31, wrapped
    std::memcpy(around, src + kFftVectorPoints - 32, 32 * sizeof(ComplexS16));
    std::memcpy(around + 32, src, 32 * sizeof(ComplexS16));
    for (int32_t g = 0; g < lp.u32.groups; ++g) Units32(lp.u32, g, src, around + 32, p.tw32, re, im);
    for (int32_t g = 0; g < lp.u16.groups; ++g) Units16(lp.u16, g, src, around + 32, re, im);
    for (int32_t i = 0; i + 1 < p.ncomb; ++i) {
        const Combine& c = p.combines[i];
        CombinePass<false>(re + c.at, im + c.at, c.n, lp.twiddles + c.table, nullptr);
    }
    const Combine& c = p.combines[p.ncomb - 1];  // the 1024-point pass
    CombinePass<true>(re, im, c.n, lp.twiddles + c.table, dst);
}
