// Threshold tables hold what the receiver was tuned with; two of them are
// not monotonic (432 ms of the search table, 512 ms of the smear table) and
// are used as stored.
#include "engine/acquisition/strip_common.h"

#include "engine/runtime/work_pad.h"

namespace {

// The breakpoint and its threshold are kept in double here; Lookup narrows the chosen value to
// float when it returns it.
struct ThresholdRow {
    int32_t ms;
    double db;
};

// Rows must stay in ascending ms, because Lookup keeps the last row that matches and does not
// compare breakpoints with each other.
constexpr ThresholdRow kNcThreshold[] = {
    {16, 13.0},   {32, 9.5},      {64, 8.2},      {80, 7.08},     {128, 5.7},     {160, 5.2},  {220, 5.1},
    {240, 5.05},  {256, 5.0},     {320, 4.7},     {432, 4.1},     {440, 4.0},     {460, 3.83}, {480, 3.78},
    {500, 3.74},  {512, 3.7},     {520, 3.33},    {640, 3.1},     {800, 2.8},     {1024, 2.7}, {1536, 2.06},
    {2048, 1.86}, {2560, 1.5275}, {3072, 1.4035}, {3584, 1.3049}, {4096, 1.2238},
};
// Adding or dropping a row breaks the build until this count is changed with it.
static_assert(sizeof(kNcThreshold) / sizeof(kNcThreshold[0]) == 26);

// Two 16-ms blocks have a longer noise tail than three: at 10.5 dB one absent
// PRN in eight crossed in a 25-window sweep. 12.0 dB gives two blocks the
// false-alarm rate that three have at 10.5, which stays from 48 ms.
constexpr ThresholdRow kNcfixThreshold[] = {
    {16, 13.9},     {32, 12.0},     {48, 10.5},     {64, 9.3},      {128, 6.9},   {192, 5.8},
    {256, 5.3},     {432, 3.41},    {512, 3.7},     {1024, 2.63},   {1536, 2.18}, {2048, 2.1},
    {2560, 1.6775}, {3072, 1.5935}, {3584, 1.4749}, {4096, 1.3638}, {8192, 1.07},
};

constexpr ThresholdRow kAboveNoise[] = {
    {16, 8.0f},   {32, 7.0f},   {64, 5.9f},    {128, 4.45f}, {256, 3.3f},
    {512, 2.43f}, {1024, 2.0f}, {2048, 1.64f}, {8192, 0.8f},
};

constexpr ThresholdRow kSmear[] = {
    {16, 8.0},   {32, 7.5},   {64, 6.0},   {128, 4.7},  {256, 3.3},   {512, 4.5},
    {1024, 1.8}, {2048, 1.4}, {4096, 1.0}, {8192, 1.0}, {16384, 1.0}, {32768, 1.0},
};

// Scans the whole table and remembers the last row whose breakpoint does not exceed ms. Index 0 is
// the starting choice, so a length below the first breakpoint gets the first row. For 255 ms in
// the search table the 240 row is the last match, giving 5.05; at 256 the next row takes over with
// 5.0.
template <size_t N>
float Lookup(const ThresholdRow (&table)[N], int32_t ms)
{
    size_t chosen = 0;
    for (size_t i = 0; i < N; ++i)
        if (table[i].ms <= ms) chosen = i;
    return static_cast<float>(table[chosen].db);
}

// Settings of one pass. The order weakBelow, toleranceHz is the reverse of the parameter order of
// FindSmearedSVs2; both are uint8_t, so a swap at the call would compile silently.
struct SmearPass {
    uint8_t strongKind1;
    uint8_t strongKind0;
    uint8_t weakBelow;
    uint8_t toleranceHz;
    uint8_t victimMode;
};

// Order matters: each pass compacts the list before the next one starts, so a record removed early
// can no longer act as a strong one later. The lowest strong bound (18) lies above the highest
// weak bound (14), so with these rows no record is strong and weak at once.
constexpr SmearPass kSmearPasses[11] = {
    {40, 30, 5, 65, 0},  {40, 30, 8, 55, 0}, {40, 30, 12, 15, 0}, {37, 27, 6, 55, 0},
    {37, 27, 8, 15, 0},  {36, 26, 5, 55, 0}, {33, 25, 5, 15, 0},  {40, 30, 14, 55, 1},
    {34, 25, 13, 55, 1}, {30, 20, 12, 5, 1}, {28, 18, 6, 60, 0},
};

// Shared body of the two public checks, which differ in minChannels alone. The pointers and the
// channel count are tested before the loop reads the channels. PRN 0 passes here.
int32_t CheckStrip(int32_t minChannels, int32_t gates, const uint16_t* pCount, const SVDataCoarse* results,
                   FmSnapChannel* channels, int32_t channelCount, const void* strip, int32_t snapMs, int32_t bitAligned,
                   int32_t spanMs, const void* workArea, const NcfixProfile* profile)
{
    if (gates < 1 || gates > VL_STRIP_MAX_GATES) return -1;
    if (pCount == nullptr || results == nullptr || channels == nullptr) return -1;
    if (channelCount < minChannels || channelCount > 20) return -1;
    for (int32_t i = 0; i < channelCount; ++i) {
        if (channels[i].prn > 37) return -1;
        if (channels[i].bitEdgeOffset < -20 || channels[i].bitEdgeOffset > 20) {
            // The repair is kept although the call fails, so a repeated call gets past this
            // channel. With two bad channels the first call repairs the first one and the second
            // call the other.
            channels[i].bitEdgeOffset = 1;
            return -1;
        }
    }
    if (strip == nullptr) return -1;
    if (snapMs < VL_STRIP_MIN_MS || snapMs > VL_STRIP_MAX_MS) return -1;
    if (bitAligned != 0 && bitAligned != 1) return -1;
    if (spanMs != 1 && spanMs != 2 && spanMs != 4) return -1;
    if (workArea == nullptr || profile == nullptr) return -1;
    return 0;
}

// Doppler truncated to whole Hz, reduced into [0, alias).
int32_t AliasResidue(float doppler, int32_t alias)
{
    // The cast drops the fraction towards zero and % keeps the sign, hence the correction below:
    // -4 Hz with alias 500 gives -4, then 496.
    int32_t r = static_cast<int32_t>(doppler) % alias;
    if (r < 0) r += alias;
    return r;
}

}  // namespace

float NC_Threshold(int32_t ms)
{
    return Lookup(kNcThreshold, ms);
}
float NC_Threshold4NCFIX(int32_t ms)
{
    return Lookup(kNcfixThreshold, ms);
}
float NCFIX_Threshold_dBAboveNoise(int32_t ms)
{
    return Lookup(kAboveNoise, ms);
}
float NC_Smear_Threshold_Define(int32_t ms)
{
    return Lookup(kSmear, ms);
}
float C_Threshold(int32_t ms)
{
    return ms < 1200 ? 11.5f : 8.25f;
}

int32_t Test_STC_Parameter_Validity(int32_t gates, const uint16_t* pCount, const SVDataCoarse* results,
                                    FmSnapChannel* channels, int32_t channelCount, const void* strip, int32_t snapMs,
                                    int32_t bitAligned, int32_t spanMs, const void* workArea,
                                    const NcfixProfile* profile)
{
    return CheckStrip(2, gates, pCount, results, channels, channelCount, strip, snapMs, bitAligned, spanMs, workArea,
                      profile);
}

int32_t Test_STC_C_Parameter_Validity(int32_t gates, const uint16_t* pCount, const SVDataCoarse* results,
                                      FmSnapChannel* channels, int32_t channelCount, const void* strip, int32_t snapMs,
                                      int32_t bitAligned, int32_t spanMs, const void* workArea,
                                      const NcfixProfile* profile)
{
    return CheckStrip(1, gates, pCount, results, channels, channelCount, strip, snapMs, bitAligned, spanMs, workArea,
                      profile);
}

int32_t FindInterfearence(int32_t* map, const InterferenceQuery* query, int32_t rowStride)
{
    if (map == nullptr || query == nullptr) return 0;
    const int32_t rows = query->rows;
    // With no rows the count is 0, so the answer is the same comparison, 0 > countLimit, made
    // without touching a cell.
    if (rows <= 0) return query->countLimit < 0 ? 1 : 0;
    const int32_t r = query->peakRow;
    const int32_t c = query->peakColumn;
    // At an edge row the missing neighbour is replaced by the edge row itself, so two of the three
    // references may name the same cell.
    const int32_t below = r > 0 ? r - 1 : 0;
    const int32_t above = r + 1 < rows ? r + 1 : rows - 1;
    auto at = [&](int32_t row) -> int32_t& { return map[static_cast<intptr_t>(row) * rowStride + c]; };
    // All three values are read before the first write; reading later would save a 1 for a cell
    // shared at the edge.
    const int32_t savedBelow = at(below), savedPeak = at(r), savedAbove = at(above);
    // The peak and its neighbours are masked so that, for a level of 1 or more, a normal peak with
    // its skirts does not count towards the interference.
    at(below) = 1;
    at(r) = 1;
    at(above) = 1;
    int32_t count = 0;
    for (int32_t row = 0; row < rows; ++row)
        if (at(row) > query->threshold) ++count;
    if (count > query->countLimit) {
        // The column is overwritten whole, so the three saved values are dropped on this path.
        for (int32_t row = 0; row < rows; ++row) at(row) = 1;
        return 1;
    }
    // Restore in reverse order so overlapping neighbours (edge rows) end right.
    at(above) = savedAbove;
    at(r) = savedPeak;
    at(below) = savedBelow;
    return 0;
}

int32_t FindSmearedSVs2(SVDataCoarse* results, uint16_t* pCount, int32_t spanMs, uint8_t strongKind1,
                        uint8_t strongKind0, uint8_t toleranceHz, uint8_t weakBelow, uint8_t victimMode,
                        uint8_t* padCursor, uint32_t padRemaining)
{
    const int32_t n = *pCount;
    uint8_t* victim = nullptr;
    uint8_t* strong = nullptr;
    // Cursor and remaining size are local copies that move on from the first array to the second.
    // The caller's values stay put, so the next pass reuses the same bytes.
    if (VlWorkPadAllocate(&victim, static_cast<uint32_t>(n), &padCursor, &padRemaining) != 0) return -3;
    if (VlWorkPadAllocate(&strong, static_cast<uint32_t>(n), &padCursor, &padRemaining) != 0) return -3;
    // Dopplers are compared modulo this spacing: 1000, 500 or 250 Hz for spans of 1, 2 or 4 ms.
    const int32_t alias = 1000 / spanMs;
    for (int32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = results[i];
        // Mode 0 spares kind 1 and mode 1 spares kind 0 as victims. The mode has no influence on
        // which records count as strong.
        const bool skip = (victimMode == 0 && m.kind == 1) || (victimMode == 1 && m.kind == 0);
        victim[i] = (m.snr < static_cast<float>(weakBelow) && !skip) ? 1 : 0;
        const float bound = static_cast<float>(m.kind != 0 ? strongKind1 : strongKind0);
        // Both comparisons are strict, and the flags are fixed before any PRN is changed, so
        // marking a record does not alter the rest of this pass.
        strong[i] = m.snr > bound ? 1 : 0;
    }
    for (int32_t s = 0; s < n; ++s) {
        if (!strong[s]) continue;
        const int32_t rs = AliasResidue(results[s].doppler, alias);
        for (int32_t v = 0; v < n; ++v) {
            if (!victim[v] || v == s) continue;
            int32_t diff = rs - AliasResidue(results[v].doppler, alias);
            if (diff < 0) diff = -diff;
            // Distance round the alias circle: residues 498 and 3 with alias 500 differ by 495,
            // but the short way is 5.
            const int32_t folded = diff < alias - diff ? diff : alias - diff;
            // Records are marked here and removed later, so the indices of the flag arrays stay
            // valid while the pairs are compared.
            if (folded <= toleranceHz) results[v].prn = VL_SMEARED_PRN;
        }
    }
    // Compacts in place and keeps the order. Since kept never exceeds i, no unread record is
    // overwritten. A record that already carried the mark on entry is dropped too.
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (results[i].prn == VL_SMEARED_PRN) continue;
        if (kept != i) {
            CopySTCMeasure(&results[i], &results[kept], 1);
            // Marks the vacated place, so the leftover copy beyond the new count cannot be taken
            // for a satellite.
            results[i].prn = VL_SMEARED_PRN;
        }
        ++kept;
    }
    *pCount = static_cast<uint16_t>(kept);
    return 0;
}

int32_t SpFindSmearedSVs(SVDataCoarse* results, uint16_t* pCount, int32_t spanMs, const void* unused,
                         uint8_t* padCursor, uint32_t padRemaining)
{
    (void)unused;
    if (results == nullptr || pCount == nullptr || spanMs == 0) return -1;
    for (const SmearPass& pass : kSmearPasses) {
        const int32_t rc = FindSmearedSVs2(results, pCount, spanMs, pass.strongKind1, pass.strongKind0,
                                           pass.toleranceHz, pass.weakBelow, pass.victimMode, padCursor, padRemaining);
        // Stops at the first failing pass; the count and list then stay as the earlier passes left
        // them.
        if (rc < 0) return rc;
    }
    return 0;
}

float mod_float(float x, float m)
{
    // Written as a negation so that a NaN m is caught as well; for such an m, zero or a negative
    // one the loops below could not finish their work.
    if (!(m > 0.0f)) return x;
    while (x >= m) x -= m;
    while (x < 0.0f) x += m;
    return x;
}

int32_t copyVec(const int32_t* source, int32_t* destination, int32_t count)
{
    // The destination is tested first, so two null pointers give -6, while a null source alone
    // copies nothing and returns 0.
    if (destination == nullptr) return -6;
    if (source == nullptr) return 0;
    for (int32_t i = 0; i < count; ++i) destination[i] = source[i];
    return 0;
}

int32_t CopySTCMeasure(const SVDataCoarse* source, SVDataCoarse* destination, int32_t count)
{
    if (source == nullptr || destination == nullptr) return 0;
    // Fields are copied one by one, so others such as integrationMs and rankWord1 keep the
    // destination's values. Going upwards makes an overlapping move to a lower index work.
    for (int32_t i = 0; i < count; ++i) {
        destination[i].kind = source[i].kind;
        destination[i].prn = source[i].prn;
        destination[i].status = source[i].status;
        destination[i].codePhase = source[i].codePhase;
        destination[i].doppler = source[i].doppler;
        destination[i].snr = source[i].snr;
    }
    return 0;
}
