// Almanac pages. Divisions: classification, words, the page decoder.
#include "engine/acquisition/almanac_pages.h"

#include <cstring>

#include "engine/runtime/gps_time.h"

namespace {

constexpr uint32_t kDataIdLnav = 1;  // IS-GPS-200 data ID of the LNAV pages

// A week broadcast modulo 256 as the full week nearest the engine clock's;
// left as sent when the clock is not set.
uint16_t VlAlmanacFullWeek(uint32_t week8)
{
    AgpsTime now{};
    if (VlTimeSystemGet(&now) != 0 || now.week == 0) return static_cast<uint16_t>(week8);
    const int32_t reference = now.week;
    const int32_t w = static_cast<int32_t>(week8);
    // Adding half of 256 before the division rounds to the nearest cycle. With the clock at week
    // 2400, a sent 100 gives k = 9 and week 2404, while 255 gives k = 8 and week 2303. A clock
    // week below the sent value keeps k at 0.
    const int32_t k = reference >= w ? (reference - w + 128) / 256 : 0;
    return static_cast<uint16_t>(w + 256 * k);
}

}  // namespace

int32_t IsAlmanacData(AlmanacPageId in, AlmanacPageId* pOut)
{
    if (pOut == nullptr) return 0;
    if (in.svId == 0) {
        *pOut = {};
        return 0;
    }
    // The output is left unchanged here, whereas SV id 0 above clears it.
    if (in.page > 24) return 0;
    // An id outside the listed ones, such as 57, keeps kind 0 but still returns 1; the page
    // decoder then matches none of its branches and writes no record.
    uint8_t kind = 0;
    if (in.svId <= 32) {
        kind = in.svId;
    } else if (in.svId == 51) {
        kind = 'a';
    } else if (in.svId == 63) {
        kind = 'b';
    } else if (in.svId == 56) {
        kind = 'c';
    }
    pOut->svId = kind;
    pOut->page = in.page;
    return 1;
}

int32_t SvBuildRawDataAlmanac(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, const uint8_t* pConfidences,
                              int16_t* pPosition, int32_t count)
{
    if (pUnit == nullptr || pThresholds == nullptr || pConfidences == nullptr || pPosition == nullptr) {
        return VL_LNAV_ERR_ARGUMENT;
    }
    bool failed = false;
    // The position moves on for each word, good or bad, so it ends 240 further whatever fails. A
    // HOW at 30 puts the words at 60 to 270.
    for (int32_t i = 0; i < 8; ++i) {
        *pPosition = static_cast<int16_t>(*pPosition + 30);
        const int32_t p = *pPosition;
        uint32_t word = 0;
        // The range test comes first so that no word is built from flags outside the buffer. With
        // 300 flags the last usable position is 270; a word out of range is stored as 0.
        if (p < 0 || p + 30 > count || Build30bitWord(pUnit, pThresholds, p, &word, 0, pConfidences, 1) != 0) {
            failed = true;
        }
        pUnit->words[2 + i] = word;
    }
    return failed ? VL_LNAV_ERR_SUBFRAME : 0;
}

// The flags become bits in unit 0 of the work area, the bits become words 3 to 10, and the SV id
// in word 3 picks the record to fill. One bad word rejects the page before any aiding record is
// touched, though the HOW position has already moved.
int32_t SpSvExtractAlmanac(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, const uint8_t* pFlags,
                           const uint8_t* pConfidences, int32_t count, AlmanacData* pAlmanac, int16_t* pHowPosition,
                           uint8_t* pContents, VlAgpsIonosphere* pIono, UtcParameters* pUtc, Page25Record* pPage25)
{
    if (pWork == nullptr || pThresholds == nullptr || pFlags == nullptr || pConfidences == nullptr ||
        pAlmanac == nullptr || pHowPosition == nullptr || pContents == nullptr || pIono == nullptr || pUtc == nullptr ||
        pPage25 == nullptr || count < 1 || count > VL_SVDATA_MAX_BITS) {
        return VL_LNAV_ERR_ARGUMENT;
    }
    *pContents = 0;
    SvDataUnit* pUnit = &pWork->units[0];
    SvDataBuildActualBits(pUnit, pFlags, count);
    if (SvBuildRawDataAlmanac(pUnit, pThresholds, pConfidences, pHowPosition, count) != 0) {
        return VL_LNAV_ERR_SUBFRAME;
    }
    const uint32_t* w = pUnit->words;  // w[n - 1] is word n
    // Data bits count from 1 at the start of a word, so f(6, 1, 24) is the whole data part of word
    // 6.
    auto f = [w](int32_t word, int32_t first, int32_t last) { return VlLnavField(w[word - 1], first, last); };
    // Pages of another data ID are not LNAV pages of this layout.
    if (f(3, 1, 2) != kDataIdLnav) return 0;

    AlmanacPageId id{};
    // The page number is passed as 0, so here the classification can only refuse SV id 0.
    if (IsAlmanacData({static_cast<uint8_t>(f(3, 3, 8)), 0}, &id) == 0) return 0;

    if (id.svId == 'c') {
        // The 8-bit casts supply the sign: a field of 255 becomes -1.
        pIono->alpha0 = static_cast<int8_t>(f(3, 9, 16));
        pIono->alpha1 = static_cast<int8_t>(f(3, 17, 24));
        pIono->alpha2 = static_cast<int8_t>(f(4, 1, 8));
        pIono->alpha3 = static_cast<int8_t>(f(4, 9, 16));
        pIono->beta0 = static_cast<int8_t>(f(4, 17, 24));
        pIono->beta1 = static_cast<int8_t>(f(5, 1, 8));
        pIono->beta2 = static_cast<int8_t>(f(5, 9, 16));
        pIono->beta3 = static_cast<int8_t>(f(5, 17, 24));
        pIono->toa = static_cast<uint8_t>(f(8, 9, 16));
        // The ionosphere record takes its time and week from the same bits of word 8 as the UTC
        // record. Only this week is widened; wnt below stays modulo 256.
        pIono->week = VlAlmanacFullWeek(f(8, 17, 24));
        *pContents = VL_ALMANAC_FLAG_IONO;
        pUtc->a1 = SignExtend(f(6, 1, 24), 23);
        // The 32-bit value is split, with the upper 24 bits in word 7 and the lower 8 at the start
        // of word 8; the cast then gives the sign.
        pUtc->a0 = static_cast<int32_t>((f(7, 1, 24) << 8) | f(8, 1, 8));
        pUtc->tot = static_cast<uint8_t>(f(8, 9, 16));
        pUtc->wnt = static_cast<uint8_t>(f(8, 17, 24));
        pUtc->deltaTls = static_cast<int8_t>(f(9, 1, 8));
        pUtc->wnLsf = static_cast<uint8_t>(f(9, 9, 16));
        pUtc->dn = static_cast<uint8_t>(f(9, 17, 24));
        pUtc->deltaTlsf = static_cast<int8_t>(f(10, 1, 8));
        *pContents = VL_ALMANAC_FLAG_UTC;
        return 0;
    }
    if (id.svId >= 1 && id.svId <= 32) {
        // These pages carry no week number, so pAlmanac->week is left alone; the 'a' page below
        // sets it.
        pAlmanac->prn = id.svId;
        pAlmanac->e = static_cast<uint16_t>(f(3, 9, 24));
        pAlmanac->toa = static_cast<uint8_t>(f(4, 1, 8));
        pAlmanac->deltaI = SignExtend(f(4, 9, 24), 15);
        pAlmanac->omegaDot = SignExtend(f(5, 1, 16), 15);
        pAlmanac->health = static_cast<uint8_t>(f(5, 17, 24));
        pAlmanac->sqrtA = f(6, 1, 24);
        pAlmanac->omega0 = SignExtend(f(7, 1, 24), 23);
        pAlmanac->omega = SignExtend(f(8, 1, 24), 23);
        pAlmanac->m0 = SignExtend(f(9, 1, 24), 23);
        // An 11-bit value in two parts: d1-d8 are the upper eight bits and d20-d22 the lower
        // three, so the sign is bit 10. af1 lies between them in d9-d19.
        pAlmanac->af0 = SignExtend((f(10, 1, 8) << 3) | f(10, 20, 22), 10);
        pAlmanac->af1 = static_cast<int16_t>(SignExtend(f(10, 9, 19), 10));
        return 0;
    }
    if (id.svId == 'b') {
        // Configurations: four-bit fields from word 3 d9 on, SV 1..32.
        for (int32_t sv = 0; sv < 32; ++sv) {
            // SV 1 starts at bit 8, which is word 3 d9; SV 5 at bit 24, word 4 d1; SV 32 at bit
            // 132, word 8 d13. Offsets and word length are multiples of four, so no field crosses
            // a word.
            const int32_t bit = 8 + 4 * sv;  // 0-based data bit from word 3 d1
            const int32_t word = 3 + bit / 24;
            const int32_t d = bit % 24 + 1;
            pPage25->config[sv] = static_cast<uint8_t>(f(word, d, d + 3) & 7u);
        }
        // Health of SV 25..32: word 8 d19-d24, word 9 four, word 10 three.
        pPage25->health[24] = static_cast<uint8_t>(f(8, 19, 24));
        for (int32_t i = 0; i < 4; ++i) pPage25->health[25 + i] = static_cast<uint8_t>(f(9, 1 + 6 * i, 6 + 6 * i));
        for (int32_t i = 0; i < 3; ++i) pPage25->health[29 + i] = static_cast<uint8_t>(f(10, 1 + 6 * i, 6 + 6 * i));
        pPage25->valid = 1;
        pPage25->state = 2;
        return 0;
    }
    if (id.svId == 'a') {
        pAlmanac->week = VlAlmanacFullWeek(f(3, 17, 24));
        pAlmanac->toa = static_cast<uint8_t>(f(3, 9, 16));
        for (int32_t sv = 0; sv < 24; ++sv) {
            const int32_t word = 4 + sv / 4;
            const int32_t d = 1 + 6 * (sv % 4);
            pPage25->health[sv] = static_cast<uint8_t>(f(word, d, d + 5));
        }
        // State 1 means that subframe 4's page was the last one read before this. Reading this
        // page again turns 1 into 3.
        pPage25->state = pPage25->state == 2 ? 1 : 3;
    }
    return 0;
}
