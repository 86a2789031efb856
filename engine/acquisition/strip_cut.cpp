// The cutter works in three steps: copy the channel's gates into rows (A),
// shift each migration segment so that every row stays at one code phase
// (B), then walk the measured code phase through B, weighting the two rows
// that bracket it in segments of one gate period.
#include "engine/acquisition/strip_cut.h"

#include <cmath>
#include <cstring>

#include "engine/acquisition/strip_common.h"

namespace {

constexpr double kGateMetres = 146.526123046875;              // half a chip
constexpr double kHzPerMetrePerSecond = -5.2550354685707275;  // L1 / c
// Smallest Doppler magnitude in Hz used by the cutter, the float value of 0.1 widened to double.
constexpr double kMinDoppler = static_cast<double>(0.1f);

// Integer division in C++ truncates towards zero, so negative values are rounded away from it by
// hand: -7 / 2 gives -(8 / 2) = -4. Needs a positive b.
int32_t FloorDiv(int32_t a, int32_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int32_t CeilDiv(int32_t a, int32_t b)
{
    return -FloorDiv(-a, b);
}

// Runs before the context is written, so a refused call leaves pad and output untouched. The
// channel's PRN 0 is refused here, while the measurement's PRN is not tested because 0 selects the
// unweighted cut. channelIndex is not among the arguments, so the caller must keep it in range.
int32_t CheckCut(void* workPad, uint32_t workPadBytes, const ComplexS8* output, const FmSnapChannel* channel,
                 const SVDataCoarse* measurement, const void* strip, int32_t gates, int32_t channels, int32_t snapMs,
                 int32_t block, int32_t msPerSample, int32_t spanMs)
{
    if (workPad == nullptr || output == nullptr || strip == nullptr || channel == nullptr || measurement == nullptr)
        return VL_ERR_STRIP_ARGUMENT;
    if (snapMs < VL_STRIP_MIN_MS || snapMs > VL_STRIP_MAX_MS) return VL_ERR_STRIP_ARGUMENT;
    if (workPadBytes < CutStripMngr_MemSize()) return VL_ERR_STRIP_ARGUMENT;
    if (gates <= 0 || gates > VL_STRIP_MAX_GATES) return VL_ERR_STRIP_ARGUMENT;
    if (block < 0 || block > 15) return VL_ERR_STRIP_ARGUMENT;
    if (channels < 1 || channels > 31) return VL_ERR_STRIP_ARGUMENT;
    if (msPerSample < 1 || msPerSample > 64) return VL_ERR_STRIP_ARGUMENT;
    if (spanMs != 1 && spanMs != 2 && spanMs != 4) return VL_ERR_STRIP_ARGUMENT;
    if (channel->prn > 37 || channel->prn == 0) return VL_ERR_STRIP_ARGUMENT;
    if (channel->codePhase <= 0.0 && channel->normalisation == 5) return VL_ERR_STRIP_ARGUMENT;
    if (channel->rangeMigration == 0) return VL_ERR_STRIP_ARGUMENT;  // a period of 0 moves nothing sensibly
    return 0;
}

void ExtractGates(CutStripContext& c, int32_t P, int32_t channelIndex)
{
    const int8_t* s = static_cast<const int8_t*>(c.strip);
    for (int32_t t = 0; t < P; ++t)
        for (int32_t j = 0; j < c.gates; ++j) {
            // Gates are stored in reverse: row 0 of A receives the last gate and row gates - 1 the
            // first. The row position computed in CutStripMngr depends on this.
            const int8_t* e = s + VlStripElementOffset(t, channelIndex, c.gates - 1 - j, c.channels, c.gates);
            // The strip's second byte goes into the first component and its first byte into the
            // second.
            c.a[j][t] = ComplexS8{e[1], e[0]};
        }
}

// Gate-move sample indices inside the block; -1 when they do not fit.
int32_t FindEvents(CutStripContext& c, int32_t P, int32_t offset)
{
    const int32_t E = c.msPerSample;
    const int32_t v = c.period;
    const int32_t w = c.block * E * P;
    const int32_t F = (c.block + 1) * E * P;
    // Moves at k * v on the migration clock, i.e. k * v - offset in the
    // strip; every k whose move falls inside (w, F) counts, whatever the
    // sign and size of the offset.
    int32_t kept = 0;
    // The range of k is deliberately one wider at the top; the strict test in the loop decides.
    // With 2 ms samples, 128 per block, block 1, period 100 and offset 0, the window is (256, 512)
    // and k = 2..6 leaves moves at 300, 400 and 500 ms.
    for (int32_t k = FloorDiv(w + offset, v); k <= FloorDiv(F + offset, v) + 1; ++k) {
        const int32_t t = k * v - offset;
        if (!(w < t && t < F)) continue;
        if (kept >= VL_CUT_MAX_EVENTS - 1) return -1;
        c.events[kept] = t;
        // Rounded up to the first sample at or after the move, then made relative to the block. In
        // the same example 300 ms gives 150 - 128 = 22.
        c.boundaries[kept] = CeilDiv(t, E) - w / E;
        ++kept;
    }
    return kept;
}

// Splits the block at the K - 1 boundaries and copies each segment with its own row shift. For a
// negative s the shifts rise 0, 1, 2, otherwise they fall 2, 1, 0 (K = 3), so the gates spread
// over gates + K - 1 rows.
void AlignRows(CutStripContext& c, int32_t P, int32_t K, int32_t s)
{
    // Rows that a segment does not reach must read as zero, not as data from an earlier cut in the
    // same pad.
    std::memset(c.b, 0, sizeof c.b);
    for (int32_t j = 1; j <= K; ++j) {
        int32_t from = j == 1 ? 0 : c.boundaries[j - 2];
        int32_t to = j == K ? P : c.boundaries[j - 1];
        if (from > P) from = P;
        if (to > P) to = P;
        const int32_t shift = s < 0 ? j - 1 : K - j;
        for (int32_t r = 0; r < c.gates; ++r) {
            int32_t dst = r + shift;
            if (dst >= VL_CUT_ROWS) dst = VL_CUT_ROWS - 1;
            for (int32_t t = from; t < to; ++t) c.b[dst][t] = c.a[r][t];
        }
    }
}

int8_t WeightedByte(int32_t a, int32_t b, int32_t w1, int32_t w2, int32_t H)
{
    const int32_t num = a * w1 + b * w2;
    // Rounds to nearest with halves away from zero, alike for both signs. With H = 1024, values
    // 100 and 50 and weights 768 and 256 give 87.5, so 88. Clamping comes before the cast so that
    // a large sum does not wrap.
    const int32_t q = num >= 0 ? (2 * num + H) / (2 * H) : -((-2 * num + H) / (2 * H));
    return static_cast<int8_t>(q < -128 ? -128 : (q > 127 ? 127 : q));
}

}  // namespace

uint32_t CutStripMngr_MemSize()
{
    return static_cast<uint32_t>(sizeof(CutStripContext));
}

int32_t VlCutBlockSamples(int32_t snapMs, int32_t spanMs)
{
    if (spanMs <= 0) return 0;
    // Up to 2560 ms the snap is one block; longer snaps are cut in blocks of 400 ms, for example
    // 200 samples at span 2.
    return snapMs <= 2560 ? snapMs / spanMs : 400 / spanMs;
}

// Fills a linear cross-fade between two rows, where w2 is the complement of w1 to H. A full
// segment falls from about two thirds of H to one third: for n = 128, H is 1024 and D is 192, so
// w1 starts near 683 and w2 near 341, and they swap by the end.
void CalcWeightingCutStrip(int32_t n, int32_t length, int32_t first, int32_t last, int32_t count, float* w1, float* w2,
                           int32_t m)
{
    (void)last;
    if (w1 == nullptr || w2 == nullptr || count <= 0) return;
    const int32_t twice = 2 * n > 1024 ? 2 * n : 1024;
    const float H = static_cast<float>(static_cast<int16_t>(twice));
    const float D = static_cast<float>(static_cast<int32_t>(1.5f * static_cast<float>(n)));
    const float N = static_cast<float>(n);
    if (m != 0) {
        const float step = N / (2.0f * static_cast<float>(m));
        // The entry segment begins part of the way through a gate, so its start is set to reach N
        // / 2 after length steps. With n = 128, length 10 and m = 20 the step is 3.2 and the ramp
        // goes from 96 towards 64.
        w1[first] = N / 2.0f + static_cast<float>(length) * step;
        for (int32_t k = first + 1; k < first + count; ++k) w1[k] = w1[k - 1] - step;
    } else {
        const float step = length != 0 ? N / (2.0f * static_cast<float>(length)) : 0.0f;
        w1[first] = N;
        for (int32_t k = first + 1; k < first + count; ++k) w1[k] = w1[k - 1] - step;
    }
    for (int32_t k = first; k < first + count; ++k) {
        // Scaling follows the ramp, because each ramp value is derived from the unscaled one
        // before it.
        w1[k] = H * w1[k] / D;
        w2[k] = H - w1[k];
    }
}

int32_t CutStripMngr(void* workPad, uint32_t workPadBytes, ComplexS8* output, const FmSnapChannel* channel,
                     const SVDataCoarse* measurement, const void* strip, int32_t gates, int32_t channels,
                     int32_t snapMs, int32_t block, int16_t migrationOffsetMs, int32_t msPerSample, int32_t spanMs,
                     int32_t channelIndex)
{
    const int32_t bad = CheckCut(workPad, workPadBytes, output, channel, measurement, strip, gates, channels, snapMs,
                                 block, msPerSample, spanMs);
    if (bad != 0) return bad;
    // The pad itself is used as the context, so it must be aligned for that type. Its old contents
    // are not cleared, hence the assignments that follow.
    CutStripContext& c = *static_cast<CutStripContext*>(workPad);
    c.gates = gates;
    c.channels = channels;
    c.snapMs = snapMs;
    c.spanMs = spanMs;
    c.block = block;
    c.msPerSample = msPerSample;
    c.strip = strip;
    c.output = output;
    const int32_t P = VlCutBlockSamples(snapMs, spanMs);
    const int32_t G = gates;
    ExtractGates(c, P, channelIndex);

    double D = static_cast<double>(measurement->doppler) + 1e-9;
    // The range rate is a divisor further down, so a Doppler near zero is pushed out to 0.1 Hz
    // with its sign kept; exactly zero becomes positive through the small addend.
    if (D >= 0.0 && D < kMinDoppler) D = kMinDoppler;
    if (D < 0.0 && D > -kMinDoppler) D = -kMinDoppler;
    c.doppler = D;
    c.codePhase = measurement->codePhase;
    // Half chips from the measured code phase up to the window, taken the
    // short way round the 1023-chip circle.
    double d = 2.0 * (channel->codePhase - static_cast<double>(measurement->codePhase));
    // Example with 10 gates: a window at 1022.5 chips and a measurement at 0.5 give 2044 half
    // chips, which wraps to -2.
    if (d > 1023.0 - G) d -= 2046.0;
    if (d < -(1023.0 - G)) d += 2046.0;
    // Fractional row of the measured code phase in the reversed order: d = 0 falls on row G - 1
    // and d = G - 1 on row 0.
    double x = G - d - 1.0;
    c.row = static_cast<float>(x);

    // Without a measurement there is no code phase to follow, so the middle row is copied as it
    // is, with no alignment or weighting.
    if (measurement->prn == 0 && measurement->snr < 1e-6f) {
        std::memcpy(output, c.a[G / 2], sizeof(ComplexS8) * static_cast<size_t>(P));
        return 0;
    }

    const int32_t v = channel->rangeMigration < 0 ? -channel->rangeMigration : channel->rangeMigration;
    const int32_t s = channel->rangeMigration < 0 ? -1 : 1;
    c.period = v;
    const int32_t events = FindEvents(c, P, migrationOffsetMs);
    if (events < 0) return VL_ERR_STRIP_ARGUMENT;
    const int32_t K = 1 + events;
    AlignRows(c, P, K, s);

    // The constant is negative, so a positive Doppler gives a negative range rate and takes the
    // second branch below.
    const double rangeRate = D / kHzPerMetrePerSecond;  // m/s
    const double R = kGateMetres / rangeRate;           // s per gate, signed
    int32_t row1, row2, M;
    double phi;
    // Picks the bracketing rows and the direction of travel. For x = 4.3 and a non-negative R the
    // rows are 4 and 5, with 0.7 of a gate left to the next whole row.
    if (R >= 0.0) {
        row1 = static_cast<int32_t>(std::floor(x));
        row2 = row1 + 1;
        M = 1;
        phi = std::trunc(x + 1.0) - x;
    } else {
        // K - 1 is the shift AlignRows gives the first segment when rangeMigration is positive, so
        // this branch relies on that sign going with a negative range rate. With x = 4.3 and K = 3
        // the position is 6.3, the rows are 7 and 6, and 0.3 of a gate remains.
        x += K - 1;
        row1 = static_cast<int32_t>(std::trunc(x + 1.0));
        row2 = row1 - 1;
        M = -1;
        phi = x - std::floor(x);
    }
    const double T = phi * kGateMetres / rangeRate;
    const double periodMs = std::fabs(R) * 1000.0;
    // Capped before the conversion, since a small range rate makes the gate period very long.
    const int32_t N = periodMs >= 32767.0 ? 32767 : static_cast<int32_t>(periodMs);
    const int32_t E = msPerSample;
    const int32_t m = N / E;

    int32_t segs = 0;
    auto add = [&](int32_t first, int32_t count, int32_t r1, int32_t r2) {
        c.segments[segs] = CutSegment{static_cast<int16_t>(first), static_cast<int16_t>(first + count - 1),
                                      static_cast<int16_t>(count), static_cast<int16_t>(r1), static_cast<int16_t>(r2)};
        ++segs;
    };
    const double tMs = std::fabs(1000.0 * T);
    const int32_t X = tMs <= 2.0 ? 2 : static_cast<int32_t>(tMs);
    // The next row crossing lies too far ahead to matter, so one segment with the starting pair
    // covers the whole block.
    if (tMs >= 32767.0 || X > (P > 512 ? P : 512)) {
        add(0, P, row1, row2);
        CalcWeightingCutStrip(P, N / E, 0, P - 1, P, c.w1, c.w2, 0);
    } else {
        // Samples until the first row crossing. When this is 0 there is no entry segment and the
        // walk starts directly with the next pair.
        int32_t J = X / E;
        if (J > P) J = P;
        if (J > 0) {
            add(0, J, row1, row2);
            CalcWeightingCutStrip(P, J, 0, J - 1, J, c.w1, c.w2, m);
        }
        // A gate period longer than the block leaves room for at most one more pair. The product
        // is formed in 64 bits before the comparison.
        if (static_cast<int64_t>(E) * P < N) {
            if (J < P) {
                add(J, P - J, row1 + M, row2 + M);
                CalcWeightingCutStrip(P, m, J, P - 1, P - J, c.w1, c.w2, 0);
            }
        } else {
            int32_t S = N / E;
            if (S < 1) S = 1;  // a gate period below one sample still advances
            int32_t r1 = row1, r2 = row2;
            for (int32_t first = J; first < P && segs < VL_CUT_MAX_EVENTS; first += S) {
                // The rows advance before the segment is added, because the starting pair belongs
                // to the entry segment.
                r1 += M;
                r2 += M;
                const int32_t count = first + S > P ? P - first : S;
                add(first, count, r1, r2);
                // The slope uses the full S even if the last segment is cut short by the block
                // end, so the ramp simply stops early.
                CalcWeightingCutStrip(P, S, first, first + count - 1, count, c.w1, c.w2, 0);
            }
        }
    }

    // Must equal the H that CalcWeightingCutStrip derives from n; the calls above pass P there for
    // this reason. A different value would change the output's gain.
    const int32_t H = 2 * P > 1024 ? 2 * P : 1024;
    const int32_t rows = G + K - 1;
    for (int32_t k = 0; k < segs; ++k) {
        CutSegment seg = c.segments[k];
        // When the walk leaves the rows that AlignRows filled, the segment falls back to the
        // middle pair, keeping its weights and its direction.
        if (seg.row1 < 0 || seg.row1 >= rows || seg.row2 < 0 || seg.row2 >= rows) {
            seg.row1 = static_cast<int16_t>(G / 2);
            seg.row2 = static_cast<int16_t>(G / 2 + M);
        }
        for (int32_t i = seg.first; i < seg.first + seg.count && i < P; ++i) {
            const int32_t w1 = static_cast<int32_t>(c.w1[i]);
            const int32_t w2 = static_cast<int32_t>(c.w2[i]);
            const ComplexS8 a = c.b[seg.row1][i];
            const ComplexS8 b = c.b[seg.row2][i];
            output[i] = ComplexS8{WeightedByte(a.re, b.re, w1, w2, H), WeightedByte(a.im, b.im, w1, w2, H)};
        }
    }
    return 0;
}

uint32_t OpenRangeMigrationOfGL_forSTC_MemSize()
{
    return 0x32400;
}
// Two lists of 128 int32 entries followed by the scratch matrix at 8 bytes per complex sample; the
// fixed size in the function above must match this layout.
static_assert(2 * 128 * 4 + VL_OPEN_RM_ROWS * VL_OPEN_RM_ROW_SAMPLES * 8 == 0x32400);

// Opens the migration of a 32-bit complex matrix in place: finds the moves inside the block,
// builds the shifted rows in the scratch area and copies them back. The error returns come before
// the first write to the matrix, so a failure leaves it unchanged. The matrix must have room for
// the additional rows, one per move.
int32_t OpenRangeMigrationOfGL_forSTC(void* area, uint32_t areaBytes, int32_t* matrix, int32_t sampleLimit,
                                      int32_t rowSamples, int32_t gates, int32_t block, int16_t period,
                                      int16_t migrationOffsetMs, int32_t* pMoves)
{
    if (area == nullptr || matrix == nullptr || pMoves == nullptr || areaBytes < 0x32400u) return -6;
    // Nothing to open counts as success, but *pMoves is not written on this path, so the caller
    // has to preset it.
    if (period == VL_NO_MIGRATION || period <= -32767) return 0;
    if (gates < 1 || gates > VL_OPEN_RM_ROWS || rowSamples < 0 || rowSamples > VL_OPEN_RM_ROW_SAMPLES) return -6;
    std::memset(area, 0, 0x32400u);
    int32_t* times = static_cast<int32_t*>(area);
    int32_t* indices = times + 128;
    int32_t* rows = indices + 128;
    const int32_t h = period < 0 ? -period : (period == 0 ? 1 : period);
    const int32_t s = period < 0 ? -1 : 1;
    int32_t n, lower;
    int32_t b = block;
    // Block -1 is handled as block 0 with the lower bound moved by the migration offset, which
    // changes which moves are admitted.
    if (block == -1) {
        b = 0;
        n = (migrationOffsetMs + 512) / h + 1;
        lower = 1 - migrationOffsetMs;
    } else {
        n = (block + 1) * 512 / h + 1;
        lower = block * 512 + 1;
    }
    int32_t taken = 0;
    for (int32_t j = 1; j <= n && j <= 128; ++j) {
        const int32_t t = b * 512 - migrationOffsetMs + j * h;
        times[j - 1] = t;
        if (lower <= t && t < (b + 1) * 512 && t <= b * 512 + sampleLimit + 1) {
            if (taken >= 14) return -6;
            // Two milliseconds per sample and 256 samples per 512-ms block, plus one: a move at
            // 100 ms in block 0 gives index 51. Negative results are held at 0.
            int32_t idx = t / 2 - 256 * b + 1;
            indices[taken++] = idx < 0 ? 0 : idx;
        }
    }
    const int32_t i = 1 + taken;
    // There is one segment more than there are moves, so 13 moves is the most that gets through,
    // although the list takes 14.
    if (i > 14) return -6;
    // The matrix holds 50 rows: the moves must leave room for the shifted rows.
    if (gates + i - 1 > VL_OPEN_RM_ROWS) return -6;
    *pMoves = s * (i - 1);
    const int32_t words = 2 * rowSamples;
    for (int32_t j = 1; j <= i; ++j) {
        int32_t from = j == 1 ? 0 : indices[j - 2];
        int32_t to = j == i ? rowSamples : indices[j - 1];
        if (from > rowSamples) from = rowSamples;
        if (to > rowSamples) to = rowSamples;
        // Same shift rule as in AlignRows. No clamp is needed on the target row, since the row
        // count was checked before the loop.
        const int32_t shift = s < 0 ? j - 1 : i - j;
        for (int32_t r = 0; r < gates; ++r) {
            const int32_t dst = r + shift;
            for (int32_t t = from; t < to; ++t) {
                rows[(dst * VL_OPEN_RM_ROW_SAMPLES + t) * 2] = matrix[(r * VL_OPEN_RM_ROW_SAMPLES + t) * 2];
                rows[(dst * VL_OPEN_RM_ROW_SAMPLES + t) * 2 + 1] = matrix[(r * VL_OPEN_RM_ROW_SAMPLES + t) * 2 + 1];
            }
        }
    }
    // Copies back the widened set of rows, limited to rowSamples per row; columns beyond that keep
    // their old contents.
    for (int32_t r = 0; r < gates + i - 1; ++r)
        std::memcpy(matrix + r * VL_OPEN_RM_ROW_SAMPLES * 2, rows + r * VL_OPEN_RM_ROW_SAMPLES * 2,
                    sizeof(int32_t) * static_cast<size_t>(words));
    return 0;
}
