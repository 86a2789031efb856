// One satellite at a time (STC_C2): unpack S samples of every gate per
// chunk, wipe the expected bits off, scale once per call into 16 bits, a
// 2F-point FFT per gate, powers summed over chunks (fewer than 16 gates) or
// taken from the single chunk. The peak search flattens interferer columns;
// the noise is the map's mean outside the peak's rows and bins.
#include "engine/acquisition/strip_c.h"

#include <cmath>
#include <cstring>

#include "engine/acquisition/strip_common.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/dsp/fft.h"
#include "engine/dsp/sp_utils.h"
#include "engine/runtime/log.h"
#include "engine/runtime/work_pad.h"

namespace {

// Doppler in hertz for one metre per second at the GPS L1 carrier, 1575.42 MHz over the speed of
// light, negative because a growing range lowers the received frequency. Dividing a Doppler by it
// gives the range rate, and a further division by 293 (metres per chip) gives the code rate in
// chips per second.
constexpr double kHzPerMetrePerSecond = -5.2550354685707275;
// With this many gates a satellite's gates span more than one hardware channel, which changes both
// the sample stride and the scaling of the first rows.
constexpr int32_t kDoubleGate = 30;
constexpr int32_t kHwGates = 15;
constexpr int32_t kMaxSamples = VL_STRIP_MAX_MS;  // bit sequence entries (one per strip sample)

// Working set of one satellite at span 2 or 4. The chunk geometry below is set once per call by
// STC_C, while samples, power, bits and agcShift are rebuilt for each satellite by STC_C2.
struct StcCContext {
    VlFixedComplex samples[VL_STRIP_MAX_GATES][VL_STC_C_ROW_SAMPLES];
    int32_t power[VL_STRIP_MAX_GATES][VL_STC_C_ROW_SAMPLES];
    ComplexS16 fftIn[VL_STC_C_ROW_SAMPLES];
    ComplexS16 fftOut[VL_STC_C_ROW_SAMPLES];
    // Codes as the wipe reads them: 255 negates the sample, 0 erases it, other values leave it as
    // it is.
    uint8_t bits[kMaxSamples];
    int32_t agcShift;  // -1 until the first chunk sets it
    int32_t halfFft;   // F
    int32_t log2Fft;
    int32_t chunks;
    int32_t chunkMs;
    int32_t chunkSamples;  // S
    int32_t samplesPerBit;
    float threshold;
};

// Diagnostic cut of the power map. The cells are copied before the peak search, because the search
// flattens columns and the noise pass zeroes the peak's rows and bins.
struct ProfileBlock {
    int32_t cells[VL_PROFILE_GATES][VL_PROFILE_BINS];
    float noise;
    int32_t agcShift;
};

struct Geometry {
    int32_t gates;
    int32_t stripChannels;
    int32_t snapMs;
    int32_t span;
    const int8_t* strip;
    NcfixProfile* profile;
    int16_t migrationOffset;
};

// The sum is formed in 64 bits and capped at the top only, so b must not be negative. The cap
// matters even for a single bin: re = im = -32768 gives a power of 2147483648, one more than
// INT32_MAX.
int32_t SatAdd(int32_t a, int64_t b)
{
    const int64_t s = static_cast<int64_t>(a) + b;
    return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

int16_t Clamp16(int32_t v)
{
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

float Parabolic(int32_t l, int32_t p, int32_t r)
{
    return VlStcParabolicOffset(l, p, r);
}

// Unpacks S samples of every gate from sample `from`; returns the count of
// components above the overflow level (after the double-gate scaling).
int32_t Uncompress_SV_C2(StcCContext& c, const Geometry& g, const FmSnapChannel& ch, int32_t channel, int32_t from)
{
    const int32_t G = g.gates;
    const bool dbl = G >= kDoubleGate;
    // Bytes from one time sample to the next of the same gate. A complex sample takes two bytes,
    // so a time sample holds 2 x channels x gates bytes, with 15 gates per strip channel in the
    // double-gate layout.
    const int32_t stride = dbl ? 2 * g.stripChannels * kHwGates : 2 * g.stripChannels * G;
    const int8_t* base = g.strip + 2 * static_cast<intptr_t>(channel) * G;
    // Shift that brings the first 15 rows of a double-gate satellite onto the scale of the other
    // rows. Without it the two halves would enter one power map with different gains.
    const int32_t d = ch.normalisation - ch.normalisation2;
    const int32_t level = g.profile->track.overFlow;
    int32_t over = 0;
    for (int32_t j = 0; j < G; ++j) {
        // Gates lie in the strip in reverse order: row 0 reads the last pair of the channel and
        // row G - 1 the first. The code-phase formula in STC_C2 relies on this order.
        const int8_t* e0 = base + 2 * (G - 1 - j);
        for (int32_t i = 0; i < c.chunkSamples; ++i) {
            const int8_t* e = e0 + static_cast<intptr_t>(from + i) * stride;
            // The imaginary part is stored first, the real part second.
            int32_t re = e[1], im = e[0];
            if (dbl && j < kHwGates) {
                if (d >= 0) {
                    re = static_cast<int32_t>(static_cast<uint32_t>(re) << d);
                    im = static_cast<int32_t>(static_cast<uint32_t>(im) << d);
                } else {
                    // Right shift with rounding: for d = -2 a value of 7 becomes (7 + 2) >> 2 = 2.
                    re = (re + (1 << (-d - 1))) >> -d;
                    im = (im + (1 << (-d - 1))) >> -d;
                }
            }
            // Real and imaginary parts count separately, so one sample can add two to the total
            // that STC_C2 compares with its limit.
            if ((re < 0 ? -re : re) > level) ++over;
            if ((im < 0 ? -im : im) > level) ++over;
            c.samples[j][i] = VlFixedComplex{re, im};
        }
    }
    return over;
}

// Removes the expected data bits so that the FFT can integrate across bit edges without opposite
// bits cancelling. Samples whose bit is unknown carry code 0 and drop out of the sum instead of
// adding noise.
void Mult_by_Data_Bits2(StcCContext& c, int32_t gates, int32_t from)
{
    for (int32_t i = 0; i < c.chunkSamples; ++i) {
        const uint8_t b = c.bits[from + i];
        for (int32_t j = 0; j < gates; ++j) {
            VlFixedComplex& x = c.samples[j][i];
            if (b == 255) {
                x.re = -x.re;
                x.im = -x.im;
            } else if (b == 0) {
                x.re = x.im = 0;
            }
        }
    }
}

// Scales the rows into 16 bits (the shift fixed on the first chunk), FFTs
// each and adds its powers into the map.
void TransformChunk(StcCContext& c, int32_t gates)
{
    const int32_t n = 2 * c.halfFft;
    // The gain is measured once per satellite, on the first chunk that gets here, since the powers
    // of later chunks can be added to the map only on the same scale.
    if (c.agcShift < 0) {
        int64_t peak = 0;
        for (int32_t j = 0; j < gates; ++j)
            for (int32_t i = 0; i < c.halfFft && i < c.chunkSamples; ++i) {
                const int64_t re = std::llabs(static_cast<int64_t>(c.samples[j][i].re) << 14);
                const int64_t im = std::llabs(static_cast<int64_t>(c.samples[j][i].im) << 14);
                if (re > peak) peak = re;
                if (im > peak) peak = im;
            }
        // Rounded log2 of the peak, less the 14 bits of headroom. A peak sample of 100 gives
        // round(20.64) - 14 = 7, and 100 << 14 >> 7 = 12800. The rounding keeps the measured peak
        // below about 2^14.5 = 23170, inside 16 bits. A silent chunk gives a negative number,
        // raised to 0.
        const int32_t a = static_cast<int32_t>(std::floor(std::log2(static_cast<double>(peak) + 1.0) + 0.5)) - 14;
        c.agcShift = a > 0 ? a : 0;
    }
    for (int32_t j = 0; j < gates; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            if (i < c.chunkSamples) {
                // The clamp is needed because the gain looked at no more than the first F samples
                // of the first chunk; a stronger sample elsewhere can exceed 16 bits.
                const int64_t re = (static_cast<int64_t>(c.samples[j][i].re) << 14) >> c.agcShift;
                const int64_t im = (static_cast<int64_t>(c.samples[j][i].im) << 14) >> c.agcShift;
                c.fftIn[i] = ComplexS16{Clamp16(static_cast<int32_t>(re)), Clamp16(static_cast<int32_t>(im))};
            } else {
                // Zero padding up to 2F points gives finer bins than the chunk length alone: 200
                // samples go into a 512-point FFT.
                c.fftIn[i] = ComplexS16{0, 0};
            }
        }
        FFT(c.fftIn, c.fftOut, static_cast<uint32_t>(c.log2Fft));
        for (int32_t i = 0; i < n; ++i) {
            const int64_t p = static_cast<int64_t>(c.fftOut[i].re) * c.fftOut[i].re +
                              static_cast<int64_t>(c.fftOut[i].im) * c.fftOut[i].im;
            c.power[j][i] = SatAdd(c.power[j][i], p);
        }
    }
}

struct PeakC {
    int32_t row;
    int32_t bin;
    int32_t value;
};

// True for a cross, not a box: the peak's row and its two neighbours over their full length, and
// the peak's bin with two bins on both sides over all rows. Distances wrap, so with 15 rows and
// the peak in row 0, rows 14, 0 and 1 are near. With three rows or fewer every cell is near, and
// callers must handle an empty noise set.
bool NearPeak(int32_t r, int32_t b, const PeakC& p, int32_t rows, int32_t bins)
{
    const int32_t dr = (r - p.row + rows) % rows;
    const int32_t db = (b - p.bin + bins) % bins;
    return dr <= 1 || dr == rows - 1 || db <= 2 || db >= bins - 2;
}

// Finds the strongest cell and the mean outside its cross. The comparison is strict, so of equal
// peaks the first in row order wins, and an all-zero map returns row 0, bin 0, value 0.
PeakC FindMax_C(const StcCContext& c, int32_t gates, float* pMean)
{
    const int32_t n = 2 * c.halfFft;
    PeakC p{0, 0, 0};
    for (int32_t j = 0; j < gates; ++j)
        for (int32_t i = 0; i < n; ++i)
            if (c.power[j][i] > p.value) p = PeakC{j, i, c.power[j][i]};
    int64_t sum = 0;
    int32_t cells = 0;
    for (int32_t j = 0; j < gates; ++j)
        for (int32_t i = 0; i < n; ++i) {
            if (NearPeak(j, i, p, gates, n)) continue;
            // Cells are summed in units of 1024 and scaled back afterwards, so the fraction is
            // dropped: 5000 counts as 4096 and anything below 1024 as 0.
            sum += c.power[j][i] / 1024;
            ++cells;
        }
    *pMean = cells > 0 ? static_cast<float>(static_cast<double>(sum) * 1024.0 / cells) : 0.0f;
    return p;
}

// Averages the positive cells outside the peak's cross and zeroes the cross in the map as it goes.
// Interpolation around the peak must therefore be done before this call. The fallback of 1 keeps
// the later signal-to-noise division defined when no cell is left.
float NoiseClaculate_C(StcCContext& c, int32_t gates, const PeakC& p)
{
    const int32_t n = 2 * c.halfFft;
    double sum = 0.0;
    int32_t cells = 0;
    for (int32_t j = 0; j < gates; ++j)
        for (int32_t i = 0; i < n; ++i) {
            if (NearPeak(j, i, p, gates, n)) {
                c.power[j][i] = 0;
                continue;
            }
            if (c.power[j][i] > 0) {
                sum += c.power[j][i];
                ++cells;
            }
        }
    return cells > 0 ? static_cast<float>(sum / cells) : 1.0f;
}

// The 9 x 61 block around the middle gate and zero frequency.
void TakeProfileBlock(const StcCContext& c, int32_t gates, ProfileBlock& block)
{
    const int32_t n = 2 * c.halfFft;
    // For 15 gates the middle is row 7 and the block takes rows 3 to 11. For 5 gates it would take
    // rows -2 to 6, and the four rows outside the map are filled with zeros.
    const int32_t middle = (gates - 1) / 2;
    for (int32_t r = 0; r < VL_PROFILE_GATES; ++r) {
        const int32_t row = middle - 4 + r;
        for (int32_t b = 0; b < VL_PROFILE_BINS; ++b) {
            // Negative frequencies sit at the end of the FFT output: with n = 512, column 0 reads
            // bin 482, column 30 bin 0 and column 60 bin 30.
            const int32_t bin = ((b - 30) % n + n) % n;
            block.cells[r][b] = (row >= 0 && row < gates) ? c.power[row][bin] : 0;
        }
    }
    block.agcShift = c.agcShift;
}

// 0 done (with or without a result), -2049 refused geometry. *pOverflow set
// when too many strip samples were clipped.
int32_t STC_C2(StcCContext& c, const Geometry& g, const FmSnapChannel& ch, int32_t channel, SVDataCoarse* results,
               uint16_t* pCount, bool* pOverflow, ProfileBlock* block)
{
    const int32_t G = g.gates;
    if (g.span == 0) return VL_ERR_STRIP_ARGUMENT;
    if (G >= VL_STC_C_SUM_GATES && c.chunks > 1) return VL_ERR_STRIP_ARGUMENT;
    // The bit sequence covers the whole capture, not one chunk; the wipe picks its part through
    // the chunk's first sample.
    const int32_t samples = g.snapMs / g.span;
    Collect_Data_Bits_C(c.bits, samples, ch.bitEdgeOffset, ch.expectedBits,
                        ch.expectedBitCount < VL_SNAP_EXPECTED_BITS ? ch.expectedBitCount : VL_SNAP_EXPECTED_BITS,
                        g.span, c.samplesPerBit, g.snapMs);
    std::memset(c.power, 0, sizeof c.power);
    c.agcShift = -1;
    // The allowance is given per 64 ms with the division truncated: two chunks of 400 ms allow 2 x
    // 6 times the hysteresis value.
    const int64_t limit = static_cast<int64_t>(c.chunks) * g.profile->track.overFlowHysteresis * (c.chunkMs / 64);
    int64_t over = 0;
    for (int32_t k = 0; k < c.chunks; ++k) {
        std::memset(c.samples, 0, sizeof c.samples);
        over += Uncompress_SV_C2(c, g, ch, channel, k * c.chunkSamples);
        Mult_by_Data_Bits2(c, G, k * c.chunkSamples);
        // The clipped count can only grow, so once it reaches the limit the transforms are
        // skipped. The map is then incomplete, and the overflow return below must come before
        // anything reads it.
        if (over < limit) TransformChunk(c, G);
    }
    if (over >= limit) {
        *pOverflow = true;
        return 0;
    }
    if (block != nullptr) TakeProfileBlock(c, G, *block);

    const float theta = c.threshold;
    // A configured depth that reaches the detection threshold is replaced by one 0.5 dB below it.
    const float depth = g.profile->track.stcCDepth >= theta ? theta - 0.5f : g.profile->track.stcCDepth;
    const int32_t n = 2 * c.halfFft;
    PeakC p{};
    bool clean = false;
    // Search and flattening alternate: after an interferer has been flattened the strongest cell
    // may be elsewhere, so peak and mean are taken afresh. If no round ends without an interferer,
    // the satellite gets no result, though the return value is still 0.
    for (int32_t it = 0; it < g.profile->track.nIterations; ++it) {
        float mean = 0.0f;
        p = FindMax_C(c, G, &mean);
        const double byMean = mean * std::pow(10.0, depth / 10.0);
        const double byPeak = p.value * std::pow(10.0, -depth / 10.0);
        // The interference level is the lower of the mean raised by the depth and the peak lowered
        // by it. With a depth of 10 dB, a mean of 2000 and a peak of 100000, these are 20000 and
        // 10000, so 10000 is used.
        const double level = byMean < byPeak ? byMean : byPeak;
        const InterferenceQuery q{.rows = G,
                                  .rowLength = n,
                                  .peakRow = p.row,
                                  .peakColumn = p.bin,
                                  .threshold = static_cast<int32_t>(level > INT32_MAX ? INT32_MAX : level),
                                  .countLimit = g.profile->track.nPoints};
        // The map is stored with full-width rows of which the first n cells are in use, so the row
        // stride is passed separately from the row length.
        if (FindInterfearence(&c.power[0][0], &q, VL_STC_C_ROW_SAMPLES) == 0) {
            clean = true;
            break;
        }
    }
    if (!clean) return 0;
    // Keeps the logarithm below finite when the map is all zero.
    if (p.value == 0) p.value = 1;
    // Interpolation over rows needs a neighbour on both sides, so an edge row gets no correction.
    // Bins are cyclic, and their neighbours wrap around instead.
    const float dr =
        (p.row > 0 && p.row < G - 1) ? Parabolic(c.power[p.row - 1][p.bin], p.value, c.power[p.row + 1][p.bin]) : 0.0f;
    const float dd = Parabolic(c.power[p.row][(p.bin + n - 1) % n], p.value, c.power[p.row][(p.bin + 1) % n]);
    const float noise = NoiseClaculate_C(c, G, p);
    if (block != nullptr) block->noise = noise;
    const float snr = 10.0f * std::log10(static_cast<float>(p.value) / noise);
    // Bin to hertz at a sample rate of 1000 / span. With span 2 and n = 512, bin 500 is 488.28 Hz,
    // which is above the 250 Hz half rate and so stands for -11.72 Hz.
    float f = (static_cast<float>(p.bin) + dd) * 1000.0f / static_cast<float>(g.span) / static_cast<float>(n);
    if (f > 500.0f / static_cast<float>(g.span)) f -= 1000.0f / static_cast<float>(g.span);
    const float D = f + ch.doppler;
    // Rows are half a chip apart, and the last row sits at the channel's own code phase. For 15
    // gates a peak in row 7 lies 7 x 0.5 = 3.5 chips below it.
    double phi = ch.codePhase - (G - (p.row + dr) - 1) * 0.5;
    if (ch.rangeMigration != VL_NO_MIGRATION) {
        float kappa = 0.0f;
        RangeMigrationCorrectionII(ch.rangeMigration, g.migrationOffset, g.snapMs, 0, &kappa);
        phi -= kappa;
    }
    // Takes off half the code drift over the capture, since the peak reflects its middle. The
    // constant is negative, so a positive Doppler raises the phase: 1000 Hz over 512 ms drifts
    // 0.333 chips, and 0.166 is added.
    phi -= (g.snapMs * 0.001 * D / kHzPerMetrePerSecond / 293.0) * 0.5;
    phi = std::fmod(phi, 1023.0);
    // fmod keeps the sign of its argument, so a negative phase needs one code period added.
    if (phi < 0.0) phi += 1023.0;
    // Written as a negated comparison so that a result that is not a number is rejected as well.
    if (!(snr > theta)) return 0;
    // A peak in the first or last row may be the flank of one outside the searched gates, so it is
    // not reported.
    if (p.row == 0 || p.row == G - 1) return 0;
    if (*pCount < 3)
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_SP,
               "svid = %i, number_of_rangegates = %i, max_range_index = %i, pow2SnapLength = %i, "
               "max_doppler_index = %i\n",
               static_cast<int>(ch.prn), static_cast<int>(G), static_cast<int>(p.row), static_cast<int>(c.halfFft),
               static_cast<int>(p.bin));
    // Hits are packed from the front, so a result's index is not its channel index. The count
    // moves only on this path, and STC_C compares it before and after the call to tell a hit from
    // a miss.
    SVDataCoarse& r = results[*pCount];
    r.prn = static_cast<uint8_t>(ch.prn);
    r.status = snr > theta + 2.0f ? VL_MEASURE_FOUND : VL_MEASURE_WEAK;
    r.codePhase = static_cast<float>(phi);
    // A phase just below 1023 can round up to 1023 when narrowed to float, which would leave the
    // range 0 to 1023.
    if (r.codePhase >= 1023.0f) r.codePhase = 0.0f;
    r.doppler = D;
    r.snr = snr;
    r.integrationMs = 0;
    ++*pCount;
    return 0;
}

// Every channel with a satellite lies inside one time sample of the strip.
bool VlStcStripHolds(const FmSnapChannel* channels, int32_t channelCount, int32_t gates, int32_t stripChannels)
{
    // One past the last channel with a satellite, so trailing empty channels need no room in the
    // double-gate layout. Two satellites of 30 gates need 60 gates, that is four strip channels of
    // 15.
    int32_t used = 0;
    for (int32_t i = 0; i < channelCount; ++i)
        if ((channels[i].prn & 0xFFu) != 0) used = i + 1;
    if (gates >= kDoubleGate) return used * gates <= stripChannels * kHwGates;
    return stripChannels >= channelCount;
}

// Mirrors the three blocks STC_C carves for spans 2 and 4, with the same sizes. A change to one
// must be made in the other, or the reserved pad no longer fits.
uint32_t CarveBytes(int32_t channels)
{
    return VlWorkPadRound(sizeof(StcCContext)) + VlWorkPadRound(static_cast<uint32_t>(channels + 2)) +
           VlWorkPadRound(sizeof(ProfileBlock));
}

// ---- span 1: chunk by chunk, re-aligned after the chip's gate moves ----------

constexpr int32_t kSpanOneRows = VL_STRIP_MAX_GATES + 13;  // gates plus the most moves re-aligned
constexpr int32_t kSpanOneFft = 1024;                      // 2F of a 400- or 512-ms chunk at 1 ms
constexpr int32_t kSpanOneMaxMoves = 13;

struct SpanOneWork {
    VlFixedComplex rows[kSpanOneRows][VL_STC_C_ROW_SAMPLES];     // one chunk, re-aligned
    VlFixedComplex aligned[kSpanOneRows][VL_STC_C_ROW_SAMPLES];  // scratch of the re-alignment
    int32_t sum[kSpanOneRows][kSpanOneFft];                      // first chunk plus the later ones
    int32_t chunk[kSpanOneRows][kSpanOneFft];                    // the current chunk's map
    ComplexS16 fftIn[kSpanOneFft];
    ComplexS16 fftOut[kSpanOneFft];
    int16_t scratch[2 * VL_STC_C_ROW_SAMPLES];
    uint8_t bits[kMaxSamples];
};

// Chunk plan and thresholds, fixed once per call by SpStcC and shared by its satellites.
struct SpanOneSetup {
    int32_t chunks;
    int32_t chunkMs;
    int32_t S;
    int32_t log2Fft;
    float thetaOne;  // single-chunk report
    float theta;     // final
    float thetaStatus;
    bool migration;
    int32_t overflowLimit;
};

struct SpanOneGeometry {
    int32_t gates;
    int32_t stripChannels;
    int32_t snapMs;
    const int8_t* strip;
    NcfixProfile* profile;
    int16_t bitEdgeShift;
    int16_t migrationOffset;
    int16_t migrationFlag;
};

// Outcome of one map search. While clean is false the numeric fields are zero and edge is false,
// so callers check clean before they use a value.
struct SearchHit {
    float codeGates;  // peak row plus interpolation, counted in the start frame
    float doppler;
    float snr;
    bool edge;
    bool clean;
};

// Peak search of one map (steps of STC_C2 without its code-phase drift):
// interference columns flattened, noise outside the peak's rows and bins.
SearchHit SatelliteSearch(int32_t (*map)[kSpanOneFft], int32_t rows, int32_t n, const FmSnapChannel& ch,
                          const NcfixProfile* profile, float theta)
{
    SearchHit h{0.0f, 0.0f, 0.0f, false, false};
    const float depth = profile->track.stcCDepth >= theta ? theta - 0.5f : profile->track.stcCDepth;
    PeakC p{0, 0, 0};
    // Each round may flatten a column in the caller's map, so the map can differ after the call.
    // The noise pass further down only reads it.
    for (int32_t it = 0; it < profile->track.nIterations && !h.clean; ++it) {
        p = PeakC{0, 0, 0};
        for (int32_t j = 0; j < rows; ++j)
            for (int32_t i = 0; i < n; ++i)
                if (map[j][i] > p.value) p = PeakC{j, i, map[j][i]};
        int64_t sum = 0;
        int32_t cells = 0;
        for (int32_t j = 0; j < rows; ++j)
            for (int32_t i = 0; i < n; ++i)
                if (!NearPeak(j, i, p, rows, n)) {
                    sum += map[j][i] / 1024;
                    ++cells;
                }
        const double mean = cells > 0 ? static_cast<double>(sum) * 1024.0 / cells : 0.0;
        const double byMean = mean * std::pow(10.0, depth / 10.0);
        const double byPeak = p.value * std::pow(10.0, -depth / 10.0);
        const double level = byMean < byPeak ? byMean : byPeak;
        const InterferenceQuery q{.rows = rows,
                                  .rowLength = n,
                                  .peakRow = p.row,
                                  .peakColumn = p.bin,
                                  .threshold = static_cast<int32_t>(level > INT32_MAX ? INT32_MAX : level),
                                  .countLimit = profile->track.nPoints};
        h.clean = FindInterfearence(&map[0][0], &q, kSpanOneFft) == 0;
    }
    if (!h.clean) return h;
    if (p.value == 0) p.value = 1;
    const float dr =
        (p.row > 0 && p.row < rows - 1) ? Parabolic(map[p.row - 1][p.bin], p.value, map[p.row + 1][p.bin]) : 0.0f;
    const float dd = Parabolic(map[p.row][(p.bin + n - 1) % n], p.value, map[p.row][(p.bin + 1) % n]);
    double noise = 0.0;
    int32_t cells = 0;
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < n; ++i)
            if (!NearPeak(j, i, p, rows, n) && map[j][i] > 0) {
                noise += map[j][i];
                ++cells;
            }
    noise = cells > 0 ? noise / cells : 1.0;
    h.snr = 10.0f * std::log10(static_cast<float>(p.value / noise));
    float f = (static_cast<float>(p.bin) + dd) * 1000.0f / static_cast<float>(n);
    if (f > 500.0f) f -= 1000.0f;
    h.doppler = f + ch.doppler;
    // Counted in rows of the map that was searched. For a chunk map the caller still has to take
    // off the frame offset; the summed map already sits in the start frame.
    h.codeGates = static_cast<float>(p.row) + dr;
    h.edge = p.row == 0 || p.row == rows - 1;
    return h;
}

// Integer division rounded down for a positive b, where the language's own division rounds toward
// zero: -1 by 100 gives -1, and -101 by 100 gives -2.
int32_t FloorDivC(int32_t a, int32_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Undoes the chip's gate moves inside one chunk (rows of S samples): the
// segment after the j-th move shifts by j rows, toward higher rows for a
// negative period. Returns the signed move count, or -6 for more than the
// matrix holds.
int32_t GlueLogicCodeTrackingRevert(SpanOneWork& w, int32_t gates, int32_t S, int32_t chunkStartMs, int16_t period,
                                    int16_t migrationOffset, int32_t* pMoves)
{
    // The period is a divisor here and must not be zero; SpStcC skips such channels when migration
    // is on.
    const int32_t v = period < 0 ? -period : period;
    const int32_t s = period < 0 ? -1 : 1;
    int32_t bounds[kSpanOneMaxMoves + 1];
    int32_t moves = 0;
    const int32_t from = chunkStartMs, to = chunkStartMs + S;
    // Lists the gate moves strictly inside the chunk as offsets from its start. For a chunk from
    // 400 to 800 ms, a period of 150 and no offset, the candidates are 300, 450, 600, 750 and 900;
    // the kept ones become 50, 200 and 350. A move exactly on a chunk boundary splits nothing.
    for (int32_t k = FloorDivC(from + migrationOffset, v); k <= FloorDivC(to + migrationOffset, v) + 1; ++k) {
        const int32_t t = k * v - migrationOffset;
        if (!(from < t && t < to)) continue;
        if (moves >= kSpanOneMaxMoves) return -6;
        bounds[moves++] = t - from;
    }
    std::memset(w.aligned, 0, sizeof(VlFixedComplex) * static_cast<size_t>(gates + moves) * VL_STC_C_ROW_SAMPLES);
    const int32_t K = moves + 1;
    for (int32_t j = 1; j <= K; ++j) {
        const int32_t a = j == 1 ? 0 : bounds[j - 2];
        const int32_t b = j == K ? S : bounds[j - 1];
        // With three moves the four segments shift by 0, 1, 2, 3 rows for a negative period and by
        // 3, 2, 1, 0 for a positive one. No shift is negative, so the result fits in gates + moves
        // rows, but for a positive period the start frame begins at row 3.
        const int32_t shift = s < 0 ? j - 1 : K - j;
        for (int32_t r = 0; r < gates; ++r)
            for (int32_t i = a; i < b; ++i) w.aligned[r + shift][i] = w.rows[r][i];
    }
    std::memcpy(w.rows, w.aligned, sizeof(VlFixedComplex) * static_cast<size_t>(gates + moves) * VL_STC_C_ROW_SAMPLES);
    *pMoves = s * moves;
    return 0;
}

// Drift of the code (chips) over ms at Doppler D.
double CodeDrift(double ms, double doppler)
{
    return ms * 0.001 * doppler / kHzPerMetrePerSecond / 293.0;
}

// Searches one satellite at span 1. Each chunk is re-aligned, transformed and searched on its own;
// a strong enough chunk ends the work at once. Otherwise the chunk maps are added, shifted for the
// code drift, and the sum is searched at the end.
int32_t SingleSatelliteProcessAdaptive(const SpanOneGeometry& g, const SpanOneSetup& st, FmSnapChannel& ch,
                                       int32_t channel, SVDataCoarse* result, uint8_t* padCursor, uint32_t padRemaining)
{
    SpanOneWork* w = nullptr;
    // Cursor and remaining size are parameters passed by value, so the caller's copies do not move
    // and the next satellite reuses the same bytes.
    const int32_t rc = VlWorkPadAllocate(&w, sizeof(SpanOneWork), &padCursor, &padRemaining);
    if (rc != 0) return rc;
    const int32_t G = g.gates;
    const int32_t n = 1 << st.log2Fft;
    Collect_Data_Bits_C(w->bits, g.snapMs, ch.bitEdgeOffset - g.bitEdgeShift, ch.expectedBits,
                        ch.expectedBitCount < VL_SNAP_EXPECTED_BITS ? ch.expectedBitCount : VL_SNAP_EXPECTED_BITS, 1,
                        20, g.snapMs);
    std::memset(w->sum, 0, sizeof w->sum);
    const bool dbl = G >= kDoubleGate;
    const int32_t stride = dbl ? 2 * g.stripChannels * kHwGates : 2 * g.stripChannels * G;
    const int8_t* base = g.strip + 2 * static_cast<intptr_t>(channel) * G;
    const int32_t d = ch.normalisation - ch.normalisation2;
    int32_t agc = INT32_MIN;  // fixed on the first chunk so that chunk maps add on one scale
    int32_t rowShift = 0;
    int32_t sumRows = 0;
    float firstDoppler = ch.doppler;
    int32_t over = 0;
    for (int32_t k = 0; k < st.chunks; ++k) {
        for (int32_t j = 0; j < G; ++j) {
            const int8_t* e0 = base + 2 * (G - 1 - j);
            for (int32_t i = 0; i < st.S; ++i) {
                const int8_t* e = e0 + static_cast<intptr_t>(k * st.S + i) * stride;
                int32_t re = e[1], im = e[0];
                if (dbl && j < kHwGates) {
                    re = d >= 0 ? re * (1 << d) : (re + (1 << (-d - 1))) >> -d;
                    im = d >= 0 ? im * (1 << d) : (im + (1 << (-d - 1))) >> -d;
                    if ((re < 0 ? -re : re) > g.profile->track.overFlow) ++over;
                    if ((im < 0 ? -im : im) > g.profile->track.overFlow) ++over;
                }
                w->rows[j][i] = VlFixedComplex{re, im};
            }
        }
        // The limit grows with the chunks read so far. A break keeps the sum of the earlier
        // chunks, which is still searched below.
        if (over >= st.overflowLimit * (k + 1)) break;
        int32_t moves = 0;
        if (st.migration) {
            const int32_t m =
                GlueLogicCodeTrackingRevert(*w, G, st.S, k * st.chunkMs, ch.rangeMigration, g.migrationOffset, &moves);
            if (m != 0) return m;
        }
        // Re-alignment adds one row per move, so chunks of the same satellite can have different
        // row counts.
        const int32_t rows = G + (moves < 0 ? -moves : moves);
        // 16-bit samples, one gain for the whole call.
        if (agc == INT32_MIN) {
            int32_t peak = 0;
            for (int32_t j = 0; j < rows; ++j)
                for (int32_t i = 0; i < st.S; ++i) {
                    const int32_t a = std::abs(w->rows[j][i].re), b = std::abs(w->rows[j][i].im);
                    if (a > peak) peak = a;
                    if (b > peak) peak = b;
                }
            // Counts the bits of the peak and shifts it to fill 15 of them: 100 needs 7 bits, so
            // the gain is 8 and the peak becomes 25600. A peak of 32768 or more gives a negative
            // gain, applied as a right shift. Later chunks may be stronger, hence the clamp.
            int32_t bitsUsed = 0;
            while ((peak >> bitsUsed) != 0) ++bitsUsed;
            agc = 15 - bitsUsed;
        }
        std::memset(w->chunk, 0, sizeof w->chunk);
        for (int32_t j = 0; j < rows; ++j) {
            for (int32_t i = 0; i < n; ++i) {
                if (i < st.S) {
                    // The bits can be wiped after the re-alignment because that step moves samples
                    // between rows and leaves their time index alone.
                    const uint8_t bit = w->bits[k * st.S + i];
                    int32_t re = agc >= 0 ? w->rows[j][i].re * (1 << agc) : w->rows[j][i].re >> -agc;
                    int32_t im = agc >= 0 ? w->rows[j][i].im * (1 << agc) : w->rows[j][i].im >> -agc;
                    if (bit == 255) {
                        re = -re;
                        im = -im;
                    } else if (bit == 0) {
                        re = im = 0;
                    }
                    w->fftIn[i] = ComplexS16{Clamp16(re), Clamp16(im)};
                } else {
                    w->fftIn[i] = ComplexS16{0, 0};
                }
            }
            FFT(w->fftIn, w->fftOut, static_cast<uint32_t>(st.log2Fft));
            for (int32_t i = 0; i < n; ++i)
                w->chunk[j][i] = SatAdd(0, static_cast<int64_t>(w->fftOut[i].re) * w->fftOut[i].re +
                                               static_cast<int64_t>(w->fftOut[i].im) * w->fftOut[i].im);
        }
        // The frame of the re-aligned rows: the start's for a negative period,
        // offset by the moves for a positive one.
        const int32_t frame = moves > 0 ? moves : 0;
        // The copy must come before the search, which may flatten columns in the chunk map.
        if (k == 0) std::memcpy(w->sum, w->chunk, sizeof w->sum);
        const SearchHit hit = SatelliteSearch(w->chunk, rows, n, ch, g.profile, st.thetaOne);
        // Early exit on a single chunk. In the two-chunk plan thetaOne is 5 dB above theta, so a
        // hit reported here is also above the 2 dB margin for a found status.
        if (hit.clean && !hit.edge && hit.snr > st.thetaOne) {
            // Removes the row offset of the re-aligned frame and the drift up to the middle of
            // chunk k. For k = 1 and S = 400 that is the drift over 600 ms.
            double phi =
                ch.codePhase - (G - (hit.codeGates - frame) - 1) * 0.5 - CodeDrift((k + 0.5) * st.S, hit.doppler);
            if (st.migration && g.migrationFlag == 1) {
                const int32_t v = ch.rangeMigration < 0 ? -ch.rangeMigration : ch.rangeMigration;
                // Moves that were due before the capture began count half a chip each, signed like
                // the period: an offset of 450 with a period of 200 makes two moves, so one chip
                // is subtracted for a positive period and added for a negative one.
                phi -= static_cast<int16_t>(g.migrationOffset / v) * 0.5 * (ch.rangeMigration < 0 ? -1.0 : 1.0);
            }
            phi = std::fmod(phi, 1023.0);
            if (phi < 0.0) phi += 1023.0;
            *result = SVDataCoarse{};
            result->kind = VL_MEASURE_KIND_COHERENT;
            result->prn = static_cast<uint8_t>(ch.prn);
            result->codePhase = static_cast<float>(phi) >= 1023.0f ? 0.0f : static_cast<float>(phi);
            result->doppler = hit.doppler;
            result->snr = hit.snr;
            result->status = hit.snr > st.theta + 2.0f ? VL_MEASURE_FOUND : VL_MEASURE_WEAK;
            return 0;
        }
        if (k == 0) {
            // The sum keeps the rows from the start frame upward, so for a positive period the
            // extra rows below it are dropped and the gate count remains.
            sumRows = rows - frame;
            if (hit.clean) firstDoppler = hit.doppler;
            float rho = 0.0f;
            RangeMigrationRateCalculate(&rho, firstDoppler);
            // The rate is turned into rows per chunk with two rows to a chip. The rounding is
            // symmetric around zero: 0.6 gives a rowShift of -1 and -0.6 gives 1.
            const float r = 2.0f * static_cast<float>(st.chunkMs) * rho;
            rowShift = -static_cast<int32_t>(r >= 0.0f ? std::floor(r + 0.5f) : -std::floor(-r + 0.5f));
            // Chunk 0's rows in the start frame.
            if (frame > 0) {
                // Source and destination rows overlap, so memmove is required. The rows freed at
                // the end are cleared, or they would hold a second copy of old powers.
                std::memmove(&w->sum[0][0], &w->sum[frame][0], sizeof(int32_t) * kSpanOneFft * (rows - frame));
                std::memset(&w->sum[rows - frame][0], 0, sizeof(int32_t) * kSpanOneFft * frame);
            }
            continue;
        }
        if (hit.edge) continue;
        // The code drifts by rowShift rows per chunk: chunk k goes back by k of them.
        const int32_t shift = k * rowShift;
        for (int32_t j = 0; j < sumRows; ++j) {
            // With k = 2, rowShift = -1 and frame = 1, sum row 5 takes chunk row 5 + 1 + 2 = 8.
            // Rows that fall outside the chunk map are skipped, so sum rows near the edge may
            // collect fewer chunks.
            const int32_t src = j + frame - shift;
            if (src < 0 || src >= rows) continue;
            for (int32_t i = 0; i < n; ++i) w->sum[j][i] = SatAdd(w->sum[j][i], w->chunk[src][i]);
        }
    }
    if (sumRows == 0) return VL_ERR_NOT_DETECTED;  // the first chunk overflowed
    const SearchHit hit = SatelliteSearch(w->sum, sumRows, n, ch, g.profile, st.theta);
    // The summed map is accepted down to 1.5 dB below theta. In the two-chunk plan thetaStatus is
    // lowered by the same amount, so a hit is called found above theta + 0.5 and weak below that.
    if (!hit.clean || hit.edge || hit.snr < st.theta - 1.5f) return VL_ERR_NOT_DETECTED;
    // The sum sits in the first chunk's frame: its peak is the code phase in
    // the middle of the first chunk.
    double phi = ch.codePhase - (G - hit.codeGates - 1) * 0.5 - CodeDrift(0.5 * st.chunkMs, hit.doppler);
    if (st.migration && g.migrationFlag == 1) {
        const int32_t v = ch.rangeMigration < 0 ? -ch.rangeMigration : ch.rangeMigration;
        phi -= static_cast<int16_t>(g.migrationOffset / v) * 0.5 * (ch.rangeMigration < 0 ? -1.0 : 1.0);
    }
    phi = std::fmod(phi, 1023.0);
    if (phi < 0.0) phi += 1023.0;
    *result = SVDataCoarse{};
    result->kind = VL_MEASURE_KIND_COHERENT;
    result->prn = static_cast<uint8_t>(ch.prn);
    result->codePhase = static_cast<float>(phi) >= 1023.0f ? 0.0f : static_cast<float>(phi);
    result->doppler = hit.doppler;
    result->snr = hit.snr;
    result->status = hit.snr > st.thetaStatus + 2.0f ? VL_MEASURE_FOUND : VL_MEASURE_WEAK;
    return 0;
}

int32_t SpStcC(int32_t gates, uint16_t* pCount, SVDataCoarse* results, FmSnapChannel* channels, int32_t channelCount,
               int32_t stripChannels, const void* strip, int32_t snapMs, uint8_t* padCursor, uint32_t padRemaining,
               NcfixProfile* profile, int16_t bitEdgeShift, int16_t migrationOffsetMs, int16_t migrationFlag)
{
    if (gates < 1 || gates > 49 || channelCount < 1 || channelCount > 19) return -1;
    if (pCount == nullptr || results == nullptr || channels == nullptr || strip == nullptr || profile == nullptr ||
        padCursor == nullptr)
        return -1;
    for (int32_t i = 0; i < channelCount; ++i) {
        if (channels[i].prn > 37) return -1;
        if (channels[i].bitEdgeOffset < -20 || channels[i].bitEdgeOffset > 20) {
            // This writes to the caller's channel record even though the call is refused.
            channels[i].bitEdgeOffset = 1;
            return -1;
        }
    }
    if (snapMs < VL_STRIP_MIN_MS || snapMs > VL_STRIP_MAX_MS) return -1;
    if (!VlStcStripHolds(channels, channelCount, gates, stripChannels)) return -1;
    SpanOneSetup st{};
    if (snapMs <= 512) {
        st.chunks = 1;
        st.chunkMs = snapMs;
    } else {
        // Long captures are cut into 400-ms chunks and the remainder is not used: 1000 ms gives
        // two chunks and leaves the last 200 ms out.
        st.chunks = snapMs / 400;
        st.chunkMs = 400;
    }
    // Medium captures with enough expected bits and fewer than 16 gates are split into halves,
    // which allows the early exit on one half: 500 ms becomes two chunks of 250 ms.
    if (snapMs >= 256 && snapMs <= 512 && channels[0].expectedBitCount > 10 && gates < 16) {
        st.chunks = 2;
        st.chunkMs = snapMs / 2;
        st.theta = C_Threshold(2 * snapMs);
        st.thetaOne = st.theta + 5.0f;
        st.thetaStatus = st.theta - 1.5f;
    } else {
        st.theta = st.thetaOne = C_Threshold(st.chunks * st.chunkMs);
        st.thetaStatus = 0.0f;
    }
    st.S = st.chunkMs;
    // Nearest power of two to twice the chunk: 400 samples give 1024 points, 250 give 512.
    // Rounding to the nearest leaves at least about 1.4 x S points, so the chunk's samples fit.
    st.log2Fft = static_cast<int32_t>(std::floor(std::log2(2.0 * st.S) + 0.5));
    if ((1 << st.log2Fft) > kSpanOneFft || st.S > VL_STC_C_ROW_SAMPLES) return -1;
    // The first channel decides for the whole call. When it has a migration period, channels
    // without one are skipped in the loop below, since their period could not serve as a divisor.
    st.migration = channels[0].rangeMigration != VL_NO_MIGRATION && channels[0].rangeMigration != 0;
    st.overflowLimit = st.chunkMs * profile->track.overFlowHysteresis / 64;
    const SpanOneGeometry g{.gates = gates,
                            .stripChannels = stripChannels,
                            .snapMs = snapMs,
                            .strip = static_cast<const int8_t*>(strip),
                            .profile = profile,
                            .bitEdgeShift = bitEdgeShift,
                            .migrationOffset = migrationOffsetMs,
                            .migrationFlag = migrationFlag};
    *pCount = 0;
    for (int32_t i = 0; i < channelCount; ++i) {
        results[i].status = VL_MEASURE_NOT_FOUND;
        results[i].kind = VL_MEASURE_KIND_OTHER;
    }
    for (int32_t i = 0; i < channelCount; ++i) {
        FmSnapChannel& ch = channels[i];
        if ((ch.prn & 0xFFu) == 0) continue;
        if (st.migration && (ch.rangeMigration == 0 || ch.rangeMigration == VL_NO_MIGRATION)) continue;
        const int32_t rc = SingleSatelliteProcessAdaptive(g, st, ch, i, &results[*pCount], padCursor, padRemaining);
        // A satellite that was not detected takes no result slot and the search goes on; other
        // negative codes end the call.
        if (rc == VL_ERR_NOT_DETECTED) continue;
        if (rc < 0) return rc;
        ++*pCount;
    }
    return 0;
}

}  // namespace

uint32_t VlStcCMemSizeFor(int32_t channels, int32_t spanMs)
{
    // Span 1 carves one satellite's work at a time; spans 2 and 4 the
    // context, the channel flags and a profile block.
    return spanMs == 1 ? VlWorkPadRound(sizeof(SpanOneWork)) : CarveBytes(channels);
}

// The larger of the two layouts at the maximum channel count, so one reserved pad serves whichever
// span is asked for.
uint32_t STC_MemSize()
{
    const uint32_t one = VlStcCMemSizeFor(VL_STC_C_MAX_CHANNELS, 1);
    const uint32_t two = VlStcCMemSizeFor(VL_STC_C_MAX_CHANNELS, 2);
    return one > two ? one : two;
}

int32_t STC_C_MemSize()
{
    return static_cast<int32_t>(STC_MemSize());
}

// Spreads the expected bits over the strip's samples. Samples before the first bit edge and after
// the last known bit stay 0, which the wipe treats as unknown and erases.
void Collect_Data_Bits_C(uint8_t* out, int32_t samples, int32_t edgeMs, const uint8_t* bits, int32_t bitCount,
                         int32_t spanMs, int32_t samplesPerBit, int32_t snapMs)
{
    std::memset(out, 0, static_cast<size_t>(samples));
    int32_t pos = 0;
    int32_t firstFill = samplesPerBit;
    if (edgeMs >= 0) {
        pos = edgeMs / spanMs;
    } else {
        // A negative edge means the first bit began before the capture, so only its rest is laid
        // down. With span 2, ten samples per bit and an edge of -7 ms, (1 + 7) / 2 = 4 samples are
        // gone and 6 remain. A rest of 0 skips the bit.
        firstFill = samplesPerBit - (spanMs / 2 - edgeMs) / spanMs;
    }
    // Bits last 20 ms, and one more than the whole bits of the capture allows for a partial first
    // bit: 512 ms takes at most 26.
    const int32_t maxBits = snapMs / 20 + 1;
    for (int32_t b = 0; b < bitCount && b < maxBits && pos < samples; ++b) {
        const int32_t fill = b == 0 ? firstFill : samplesPerBit;
        for (int32_t i = 0; i < fill && pos < samples; ++i) out[pos++] = bits[b];
    }
}

int32_t STC_C(int32_t gates, uint16_t* pCount, SVDataCoarse* results, FmSnapChannel* channels, int32_t channelCount,
              int32_t stripChannels, const void* strip, int32_t snapMs, int32_t spanMs, uint8_t* padCursor,
              uint32_t padRemaining, NcfixProfile* profile, int16_t bitEdgeShift, int16_t migrationOffsetMs,
              int16_t migrationFlag, int16_t block, StcDiagnosticProfile* diagnostic)
{
    (void)block;
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_SP, "STC_C\n");
    // Span 1 has its own search with gate re-alignment. It carves a different work block and does
    // not fill the diagnostic record.
    if (spanMs == 1)
        return SpStcC(gates, pCount, results, channels, channelCount, stripChannels, strip, snapMs, padCursor,
                      padRemaining, profile, bitEdgeShift, migrationOffsetMs, migrationFlag);
    StcCContext* c = nullptr;
    uint8_t* flags = nullptr;
    ProfileBlock* pb = nullptr;
    // The carving order and sizes match CarveBytes. The context comes first because the parameter
    // check below is handed its pointer.
    int32_t rc = VlWorkPadAllocate(&c, sizeof(StcCContext), &padCursor, &padRemaining);
    if (rc != 0) return rc;
    if (channelCount < 0 || channelCount > VL_STC_C_MAX_CHANNELS) return -1;
    rc = VlWorkPadAllocate(&flags, static_cast<uint32_t>(channelCount + 2), &padCursor, &padRemaining);
    if (rc != 0) return rc;
    rc = VlWorkPadAllocate(&pb, sizeof(ProfileBlock), &padCursor, &padRemaining);
    if (rc != 0) return rc;
    if (Test_STC_C_Parameter_Validity(gates, pCount, results, channels, channelCount, strip, snapMs, 1, spanMs, c,
                                      profile) != 0)
        return -1;
    // From 30 gates on the sample stride counts hardware channels of 15 gates.
    if (!VlStcStripHolds(channels, channelCount, gates, stripChannels)) return -1;
    // Samples in one 20-ms data bit at the given span.
    c->samplesPerBit = spanMs == 2 ? 10 : (spanMs == 4 ? 5 : 20);
    if (snapMs <= 512) {
        c->chunks = 1;
        c->chunkMs = snapMs;
    } else {
        c->chunks = snapMs / 400;
        c->chunkMs = 400;
    }
    c->chunkSamples = c->chunkMs / spanMs;
    // With 400-ms chunks at span 2 there are 200 samples; log2(400) = 8.64 rounds to 9, giving 512
    // points and F = 256.
    c->log2Fft = static_cast<int32_t>(std::floor(std::log2(2.0 * c->chunkSamples) + 0.5));
    c->halfFft = (1 << c->log2Fft) / 2;
    if (2 * c->halfFft > VL_STC_C_ROW_SAMPLES || c->chunkSamples > VL_STC_C_ROW_SAMPLES) return -1;
    *pCount = 0;
    // The call needs at least one satellite, and the first one found must have expected bits.
    int32_t first = -1;
    for (int32_t i = 0; i < channelCount; ++i)
        if ((channels[i].prn & 0xFFu) != 0) {
            first = i;
            break;
        }
    if (first < 0 || channels[first].expectedBitCount == 0) return -1;
    c->threshold = C_Threshold(c->chunkMs * c->chunks);
    for (int32_t i = 0; i < channelCount; ++i) {
        results[i].status = VL_MEASURE_NOT_FOUND;
        results[i].kind = VL_MEASURE_KIND_OTHER;
    }
    std::memset(flags, 0, static_cast<size_t>(channelCount + 2));
    const Geometry g{.gates = gates,
                     .stripChannels = stripChannels,
                     .snapMs = snapMs,
                     .span = spanMs,
                     .strip = static_cast<const int8_t*>(strip),
                     .profile = profile,
                     .migrationOffset = migrationOffsetMs};
    if (diagnostic != nullptr) diagnostic->count = 0;
    rc = 0;
    for (int32_t i = 0; i < channelCount; ++i) {
        FmSnapChannel& ch = channels[i];
        if ((ch.prn & 0xFFu) == 0) continue;
        // The edge is shifted for this search only. Restoring it keeps the caller's record
        // unchanged, so that repeated calls do not add up the shift.
        const int16_t saved = ch.bitEdgeOffset;
        ch.bitEdgeOffset = static_cast<int16_t>(ch.bitEdgeOffset - bitEdgeShift);
        const uint16_t before = *pCount;
        bool overflow = false;
        rc = STC_C2(*c, g, ch, i, results, pCount, &overflow, diagnostic != nullptr ? pb : nullptr);
        ch.bitEdgeOffset = saved;
        if (overflow) flags[i] = 1;
        // The diagnostic record collects the maps of satellites that were searched without a hit
        // and without clipping, until its slots are full.
        if (rc == 0 && *pCount == before && !overflow && diagnostic != nullptr &&
            diagnostic->count < VL_PROFILE_SATELLITES) {
            const int32_t slot = diagnostic->count++;
            std::memcpy(diagnostic->maps[slot], pb->cells, sizeof pb->cells);
            diagnostic->channelIndex[slot] = static_cast<uint8_t>(i);
            diagnostic->normalisationDiff[slot] = static_cast<int8_t>(ch.normalisation - pb->agcShift);
            if (slot == 0) {
                diagnostic->noise = pb->noise;
                diagnostic->firstNormalisationDiff = diagnostic->normalisationDiff[0];
            }
        }
    }
    // Second pass over the packed hits. A result does not hold its channel index, so the channel
    // is found again by PRN to get its migration period, and the first match is used.
    for (int32_t k = 0; k < *pCount; ++k) {
        SVDataCoarse& r = results[k];
        if (r.status == VL_MEASURE_NOT_FOUND) continue;
        float kappa = 0.0f;
        for (int32_t i = 0; i < channelCount; ++i)
            if ((channels[i].prn & 0xFFu) == r.prn) {
                const int32_t period = channels[i].rangeMigration;
                const int32_t v = period < 0 ? -period : period;
                if (migrationFlag == 1 && v != 0 && period != VL_NO_MIGRATION)
                    kappa = static_cast<float>(static_cast<int16_t>(migrationOffsetMs / v)) * 0.5f *
                            (period < 0 ? -1.0f : 1.0f);
                break;
            }
        float phi = r.codePhase - kappa;
        if (phi < 0.0f) phi += 1023.0f;
        if (phi >= 1023.0f) phi -= 1023.0f;
        r.codePhase = phi;
        // Set on hits only; the other entries keep the kind they were given before the search.
        r.kind = VL_MEASURE_KIND_COHERENT;
    }
    if (diagnostic != nullptr) {
        diagnostic->gates = gates;
        diagnostic->chunkMs = c->chunkMs;
        diagnostic->fftSize = 2 * c->halfFft;
        diagnostic->chunks = c->chunks;
        diagnostic->bins = VL_PROFILE_BINS;
        diagnostic->rows = VL_PROFILE_GATES;
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_SP, "[chunkLength_msec:%d][fftSize:%d][satCount:%d][nChunks:%d]\n",
               static_cast<int>(c->chunkMs), static_cast<int>(2 * c->halfFft), static_cast<int>(diagnostic->count),
               static_cast<int>(c->chunks));
    }
    return rc;
}
