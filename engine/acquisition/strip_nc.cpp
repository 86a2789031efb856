// Layout of the work area: area a (0..3) at word a * 2 * 6400, its backup
// right behind it. In an area, row 0 holds the block's input samples, row 1
// its spectrum and row 2 + k the summed powers of gate k; rows are n words.
// Span 2/4 uses area 0 only; span 1 fills one area per bit-phase hypothesis
// (0, 5, 10, 15 ms) and keeps each hypothesis's own sums.
#include "engine/acquisition/strip_nc.h"

#include <cmath>
#include <cstring>

#include "engine/acquisition/strip_common.h"
#include "engine/dsp/complex_kernels.h"
#include "engine/dsp/fft.h"
#include "engine/dsp/sample_unpack.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"

namespace {

// A Doppler divided by this gives the range rate: +100 Hz is about -19 m/s, a shrinking range, so
// the code phase and the gate index fall with time.
constexpr double kHzPerMetrePerSecond = -5.2550354685707275;  // L1 / c, sign: approach raises Doppler
// The rounded length enters the start gate and the reported code phase; StcNC_FineRangeMigration
// uses the exact one for its drift.
constexpr double kMetresPerChip = 293.0;
constexpr double kMetresPerChipExact = 293.0522561094819;
// From this many gates on, one satellite's gates span two adjacent hardware channels of kHwGates
// each.
constexpr int32_t kDoubleGate = 30;
constexpr int32_t kHwGates = 15;

// Filled once by RunSetup and then passed around as const; the pointers refer to the caller's
// strip, work area and profile, and nothing here is owned.
struct NcRun {
    int32_t gates;
    int32_t n;
    int32_t log2n;
    int32_t samplesPerBlock;
    int32_t span;
    int32_t blocks;
    int32_t hypotheses;  // 1, or 4 at span 1
    int32_t bitAligned;
    int32_t bitOffset;    // e_b
    int32_t strideBytes;  // one time sample of the strip
    const int8_t* strip;
    int32_t* work;
    NcfixProfile* profile;
    float noisePerBlock;  // N_b
    int16_t migrationOffset;
    int16_t flag;
    int32_t timeSamples;
};

int32_t* Area(const NcRun& run, int32_t a)
{
    return run.work + static_cast<intptr_t>(a) * 2 * VL_STCNC_AREA_WORDS;
}
int32_t* Backup(const NcRun& run, int32_t a)
{
    return Area(run, a) + VL_STCNC_AREA_WORDS;
}
// Skips the sample row and the spectrum row, which every gate reuses as scratch.
int32_t* GateRows(int32_t* area, int32_t n)
{
    return area + 2 * n;
}

// Wraps once, which is enough for an edge below 20 plus an offset of at most 20: 7 + 16 = 23
// becomes 3. A sum of exactly 20 stays 20, so the first block then starts a whole bit later.
int32_t WrapEdge(int32_t e)
{
    if (e < 0) e += 20;
    if (e > 20) e -= 20;
    return e;
}

int32_t Log2Of(int32_t n)
{
    // The divisor is slightly below ln 2, so the quotient of a power of two lands just above the
    // integer and truncation gives the right exponent: 32 gives 5.0000013, hence 5.
    return static_cast<int32_t>(std::log(static_cast<double>(n)) / 0.693147);
}

// Element byte offset of engine gate k of satellite channel c at time 0.
const int8_t* GateBase(const NcRun& run, int32_t channel, int32_t gate)
{
    // Gates run against memory order. With 30 gates, gates 0 to 14 sit at positions 29 to 15, in
    // the second hardware channel of the pair, which is why Unpack_SV rescales just those.
    const int32_t position = run.gates - 1 - gate;
    return run.strip + 2 * (static_cast<intptr_t>(channel) * run.gates + position);
}

// One gate's block samples into row 0 of the area (x64, zero-padded to n).
int32_t Unpack_SV(const NcRun& run, const FmSnapChannel& ch, int32_t channel, int32_t* area, int32_t start,
                  int32_t gate)
{
    // The level shares a packed word with the sample count and the row length, so it is clamped to
    // eight bits before it is shifted into place.
    int32_t level = run.profile->track.overFlow;
    if (level < 0) level = 0;
    if (level > 255) level = 255;
    const uint32_t a = static_cast<uint32_t>(run.samplesPerBlock) | (static_cast<uint32_t>(run.n) << 8) |
                       (static_cast<uint32_t>(level) << 16);
    const uint32_t b = (static_cast<uint32_t>(start) & 0xFFFFu) | (static_cast<uint32_t>(run.strideBytes) << 16);
    int16_t* dst = reinterpret_cast<int16_t*>(area);
    const int32_t over = UnpackSVWithHysteresisCountUtil(GateBase(run, channel, gate), dst, a, b);
    // The second hardware channel has its own normalisation. Its samples are brought to the scale
    // of the first before the transform, otherwise the two halves of the gate range could not be
    // compared in one peak search.
    if (run.gates >= kDoubleGate && gate < kHwGates)
        CorrectScaleFactorDblRangeGate(dst, ch.normalisation - ch.normalisation2, run.n);
    return over;
}

// Adds one block of every gate into the area's gate rows; returns overflow.
int32_t AccumulateBlock(const NcRun& run, const FmSnapChannel& ch, int32_t channel, int32_t* area, int32_t start)
{
    int32_t over = 0;
    ComplexS16* samples = reinterpret_cast<ComplexS16*>(area);
    ComplexS16* spectrum = reinterpret_cast<ComplexS16*>(area + run.n);
    // Samples and spectrum are overwritten for each gate, so a gate's powers must be added to its
    // own row before the next gate is unpacked. Phase is dropped between blocks: only powers add
    // up.
    for (int32_t k = 0; k < run.gates; ++k) {
        over += Unpack_SV(run, ch, channel, area, start, k);
        FFT(samples, spectrum, static_cast<uint32_t>(run.log2n));
        AbsoluteOfFftRow(area, area, run.n, 22 - run.log2n);
        SumRowOfAbs(area, run.n, k);
    }
    return over;
}

// Row is the gate, column the Doppler bin, value the summed power.
struct Peak {
    int32_t row;
    int32_t column;
    int32_t value;
};

// The strict comparison keeps the first of equal maxima in row order. Without a positive cell the
// value stays 0, which the caller turns into a ratio of -100 dB.
Peak FindMax_NC(const int32_t* rows, int32_t gates, int32_t n)
{
    Peak p{0, 0, 0};
    for (int32_t r = 0; r < gates; ++r)
        for (int32_t c = 0; c < n; ++c)
            if (rows[r * n + c] > p.value) p = Peak{r, c, rows[r * n + c]};
    return p;
}

float RangeInterpolate_NC(const int32_t* rows, int32_t gates, int32_t n, const Peak& p)
{
    // The first and last gate lack a neighbour on one side, so no offset is computed there.
    if (p.row <= 0 || p.row >= gates - 1) return 0.0f;
    return VlStcParabolicOffset(rows[(p.row - 1) * n + p.column], p.value, rows[(p.row + 1) * n + p.column]);
}

float DopplerInterpolate_NC(const int32_t* rows, int32_t n, const Peak& p)
{
    const int32_t* row = rows + p.row * n;
    // FFT bins are circular: the left neighbour of column 0 is column n - 1, and the right
    // neighbour of the last column is column 0.
    const int32_t left = row[(p.column + n - 1) % n];
    const int32_t right = row[(p.column + 1) % n];
    return VlStcParabolicOffset(left, p.value, right);
}

// Reference time refined from the power of bit groups along the drifting gate.
float StcNC_FineRangeMigration(const NcRun& run, int32_t channel, int32_t startSample, int32_t bits, int32_t startMs,
                               float startGate, float doppler, float referenceMs)
{
    // Groups have at least five bits. 23 bits give groups of 5, so four groups, and the three bits
    // left over are dealt out below as 6, 6, 6, 5. Fewer than five bits form no group and the
    // reference time is returned unchanged.
    const int32_t groupBits = bits / 24 + 5;
    int32_t groups = bits / groupBits;
    if (groups < 1) return referenceMs;
    // The cap matches the size of bitsIn; bits beyond eight full groups are spread over the groups
    // by the loop below.
    if (groups > 8) groups = 8;
    int32_t bitsIn[8];
    for (int32_t i = 0; i < groups; ++i) bitsIn[i] = groupBits;
    for (int32_t r = 0, extra = bits - groups * groupBits; r < extra; ++r) bitsIn[r % groups] += 1;
    const int32_t perBit = 20 / run.span;
    const int32_t limit = run.timeSamples;
    double weighted = 0.0, total = 0.0;
    double gate = startGate;
    int32_t bitsBefore = 0;
    for (int32_t i = 0; i < groups; ++i) {
        // The centre is taken before the gate advances, so a group is searched around the gate
        // where it begins. At +1000 Hz five bits move the gate by about -0.13.
        const int32_t centre = static_cast<int32_t>(gate + 0.5);
        gate += (2.0 * 0.02 * bitsIn[i] * doppler / kHzPerMetrePerSecond) / kMetresPerChipExact;
        int64_t best = 0;
        for (int32_t g = centre - 1; g <= centre + 1; ++g) {
            if (g < 0 || g >= run.gates) continue;
            // Each bit is transformed on its own and its powers are added per bin, so data bit
            // signs between bits do not cancel. The strongest bin of the three gates stands for
            // the group.
            int64_t bins[16] = {};
            for (int32_t b = 0; b < bitsIn[i]; ++b) {
                ComplexS16 in[16] = {};
                ComplexS16 out[16];
                const int32_t first = startSample + (bitsBefore + b) * perBit;
                // Samples past the end of the strip are left at zero instead of being read.
                for (int32_t s = 0; s < perBit && s < 16 && first + s < limit; ++s) {
                    const int8_t* e = GateBase(run, channel, g) + static_cast<intptr_t>(first + s) * run.strideBytes;
                    in[s].re = static_cast<int16_t>(16 * e[1]);
                    in[s].im = static_cast<int16_t>(16 * e[0]);
                }
                FFT(in, out, 4);
                for (int32_t k = 0; k < 16; ++k)
                    bins[k] +=
                        static_cast<int64_t>(out[k].re) * out[k].re + static_cast<int64_t>(out[k].im) * out[k].im;
            }
            for (int64_t v : bins)
                if (v > best) best = v;
        }
        const double power = static_cast<double>(best);
        // Weights the middle of the group, in ms from the first bit, with its power. Two groups of
        // five bits have their middles at 50 and 150 ms; powers of 3 to 1 give 75 ms, to which
        // startMs is added.
        weighted += power * (10.0 * bitsIn[i] + 20.0 * bitsBefore);
        total += power;
        bitsBefore += bitsIn[i];
    }
    if (total <= 0.0) return referenceMs;
    return static_cast<float>(weighted / total + startMs);
}

// The state of one channel at a test point; SpanOneTest takes a copy and replaces the overflow
// count and the start sample.
struct TestArgs {
    int32_t overflow;  // V
    int32_t integratedMs;
    int32_t blocksDone;   // j + 1
    float threshold;      // theta
    float margin;         // mu
    int32_t startSample;  // s of the winning hypothesis
};

// 0: the channel is finished (reported), 1: integration goes on.
int32_t CalSV_SNR_Code_Doppler(const NcRun& run, int32_t channel, const FmSnapChannel* channels, const TestArgs& t,
                               SVDataCoarse* results, uint16_t* pCount, bool spanOne)
{
    const FmSnapChannel& ch = channels[channel];
    const int32_t G = run.gates, n = run.n;
    int32_t* rows = GateRows(Area(run, 0), n);
    const int32_t rowWords = G * n;
    const int32_t m = t.integratedMs;
    // The tolerated overflow grows with the integration time, and the product is formed in 64
    // bits. With a hysteresis of 8, 512 ms allow 64: a count of 63 passes, while 64 ends the
    // channel as not found.
    const int32_t allowed = static_cast<int32_t>(static_cast<int64_t>(m) * run.profile->track.overFlowHysteresis / 64);
    if (!(t.overflow < allowed)) {
        SVDataCoarse& r = results[*pCount];
        r.prn = static_cast<uint8_t>(ch.prn);
        r.status = VL_MEASURE_NOT_FOUND;
        r.codePhase = r.doppler = r.snr = 0.0f;
        if (!spanOne) r.integrationMs = 0;
        ++*pCount;
        return 0;
    }
    // The interference search is handed the live rows, so the sums are saved first. They are put
    // back when integration goes on, because later blocks add to them.
    std::memcpy(Backup(run, 0), rows, sizeof(int32_t) * static_cast<size_t>(rowWords));
    // Noise grows with the number of blocks. Power scales with the square of the amplitude, hence
    // twice the normalisation as the exponent: a normalisation of 2 multiplies by 16.
    const float noise = std::ldexp(run.noisePerBlock * static_cast<float>(t.blocksDone), 2 * ch.normalisation);
    const float need = t.threshold + t.margin;
    bool found = false;
    Peak p{};
    float snr = 0.0f;
    // Each round takes the strongest cell left and asks whether it is interference. The loop ends
    // on an accepted peak, on one below the required ratio, or after nIterations; only the first
    // sets found.
    for (int32_t it = 0; it < run.profile->track.nIterations; ++it) {
        p = FindMax_NC(rows, G, n);
        snr = (p.value > 0 && noise > 0.0f) ? 10.0f * std::log10(static_cast<float>(p.value) / noise) : -100.0f;
        if (snr < need) break;
        const InterferenceQuery q{.rows = G,
                                  .rowLength = n,
                                  .peakRow = p.row,
                                  .peakColumn = p.column,
                                  .threshold = VlStcNcInterferenceLevel(p.value, noise, need),
                                  .countLimit = run.profile->track.nPoints};
        if (FindInterfearence(rows, &q, n) == 0) {
            found = true;
            break;
        }
    }
    // A peak on an outer gate is not reported, since the true maximum may lie outside the gates.
    // The channel then goes on integrating.
    if (found && p.row != 0 && p.row != G - 1 && snr > run.profile->track.stcNcSnr) {
        const float dr = RangeInterpolate_NC(rows, G, n, p);
        const float dd = DopplerInterpolate_NC(rows, n, p);
        // A bin is 31.25 Hz wide at every span, because span times n is 32 ms. At span 2, column
        // 14 gives 437.5 Hz, which is above 250 Hz and wraps to -62.5 Hz. The result is relative
        // to the channel's Doppler.
        float f = (static_cast<float>(p.column) + dd) * 1000.0f / static_cast<float>(run.span) / static_cast<float>(n);
        if (f > 500.0f / static_cast<float>(run.span)) f -= 1000.0f / static_cast<float>(run.span);
        const float D = f + ch.doppler;
        const float g = static_cast<float>(p.row) + dr;
        // The peak is taken to describe the middle of the integration time, counted from the start
        // of the strip once the aligned start is added.
        float tRef = static_cast<float>(m / 2);
        if (run.bitAligned) {
            tRef += static_cast<float>(t.startSample * run.span);
            const int32_t period = ch.rangeMigration < 0 ? -ch.rangeMigration : ch.rangeMigration;
            // The refinement needs at least seven bits, 3 dB more than the threshold, room for
            // neighbouring gates and a migration period above 15 s, so that the chip moves its
            // gates at most once within the integration.
            if (!spanOne && m >= 140 && m < 500 && snr > run.profile->track.stcNcSnr + 3.0f && p.row >= 3 &&
                p.row < G - 2 && period > 15000) {
                // Walks the gate back over tRef with two gates per chip: at +1000 Hz and 200 ms
                // the start gate lies about 0.26 above g.
                const float startGate =
                    g - static_cast<float>((2.0 * tRef * 0.001 * D / kHzPerMetrePerSecond) / kMetresPerChip);
                tRef = StcNC_FineRangeMigration(run, channel, t.startSample, m / 20, t.startSample * run.span,
                                                startGate, D, tRef);
            }
        }
        float kappa = 0.0f;
        RangeMigrationCorrectionII(ch.rangeMigration, run.migrationOffset, m, run.flag, &kappa);
        // Gates are half a chip apart and the last one sits at the channel's code phase: with 10
        // gates, gate 5 at code phase 100 gives 98. The drift over tRef and the mean migration
        // kappa are then removed, which refers the result to the start of the strip.
        double phi =
            ch.codePhase - (G - 1 - g) / 2.0 - (tRef * 0.001 * D / kHzPerMetrePerSecond) / kMetresPerChip - kappa;
        // One wrap each way, in this order: a tiny negative value can round to exactly 1023 when
        // 1023 is added, and the second test then returns it to 0.
        if (phi < 0.0) phi += 1023.0;
        if (phi >= 1023.0) phi -= 1023.0;
        if ((*pCount < 3 && run.flag == 1) || (spanOne && run.flag != 0))
            VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_SP,
                   "svid = %i, number_of_rangegates = %i, max_range_index = %i, max_doppler_index = %i\n",
                   static_cast<int>(ch.prn), static_cast<int>(G), static_cast<int>(p.row), static_cast<int>(p.column));
        SVDataCoarse& r = results[*pCount];
        r.prn = static_cast<uint8_t>(ch.prn);
        r.status = snr > run.profile->track.stcNcSnr + 2.0f ? VL_MEASURE_FOUND : VL_MEASURE_WEAK;
        r.codePhase = static_cast<float>(phi);
        if (r.codePhase >= 1023.0f) r.codePhase = 0.0f;  // float rounding of a value just below 1023
        r.doppler = D;
        r.snr = snr;
        if (!spanOne) r.integrationMs = static_cast<int16_t>(m);
        ++*pCount;
        return 0;
    }
    std::memcpy(rows, Backup(run, 0), sizeof(int32_t) * static_cast<size_t>(rowWords));
    return 1;
}

// The last channel serves as the noise reference and is averaged over the whole strip; with
// exactly 30 gates it is one hardware channel of 15, at index 12 at the highest. The mean power is
// freed of that channel's normalisation: a mean of 32 at normalisation 2 is 2 per sample, or 20
// for a block of ten.
float NoisePerBlock(const NcRun& run, const FmSnapChannel* channels, int32_t channelCount, int32_t hwChannels)
{
    const int8_t* base;
    int32_t gates;
    if (run.gates == kDoubleGate) {
        const int32_t hw = (hwChannels < 13 ? hwChannels : 13) - 1;
        base = run.strip + 2 * static_cast<intptr_t>(hw) * kHwGates;
        gates = kHwGates;
    } else {
        base = run.strip + 2 * static_cast<intptr_t>(channelCount - 1) * run.gates;
        gates = run.gates;
    }
    double sum = 0.0;
    for (int32_t t = 0; t < run.timeSamples; ++t) {
        const int8_t* e = base + static_cast<intptr_t>(t) * run.strideBytes;
        for (int32_t p = 0; p < gates; ++p) sum += e[2 * p] * e[2 * p] + e[2 * p + 1] * e[2 * p + 1];
    }
    const double mean = sum / (static_cast<double>(run.timeSamples) * gates);
    return static_cast<float>(std::ldexp(mean, -2 * channels[channelCount - 1].normalisation) * run.samplesPerBlock);
}

// Sets up the geometry shared by both paths; -1 for a bad span.
int32_t RunSetup(NcRun& run, int32_t gates, const FmSnapChannel* channels, uint16_t channelCount, uint16_t hwChannels,
                 const void* strip, int32_t snapMs, int32_t bitAligned, int32_t spanMs, void* workArea,
                 NcfixProfile* profile, const AgpsTime* stripTime, int16_t migrationOffsetMs, int16_t flag)
{
    run = NcRun{};
    run.gates = gates;
    run.span = spanMs;
    run.bitAligned = bitAligned;
    run.strip = static_cast<const int8_t*>(strip);
    run.work = static_cast<int32_t*>(workArea);
    run.profile = profile;
    run.migrationOffset = migrationOffsetMs;
    run.flag = flag;
    run.timeSamples = snapMs / spanMs;
    // In the double-gate layout a time sample spans all hardware channels, whether or not
    // satellites use them: 13 of them take 390 bytes.
    run.strideBytes = gates >= kDoubleGate ? 2 * hwChannels * kHwGates : 2 * gates * channelCount;
    run.hypotheses = 1;
    switch (spanMs) {
        case 1:
            run.samplesPerBlock = 20;
            run.n = 32;
            run.blocks = snapMs / 20 - 1;
            run.hypotheses = VL_STCNC_AREAS;
            break;
        case 2:
            // Aligned blocks are one 20-ms bit long, unaligned ones 18 ms; the rest of the
            // 16-point row is zero padding.
            run.samplesPerBlock = bitAligned ? 10 : 9;
            run.n = 16;
            // The aligned case gives up one bit because the first block may start up to 20 ms into
            // the strip.
            run.blocks = bitAligned ? snapMs / 20 - 1 : snapMs / 18;
            break;
        case 4:
            run.samplesPerBlock = bitAligned ? 5 : 4;
            run.n = 8;
            // Blocks of 16 ms cover the strip: snap/18 of them would leave its
            // last ninth unused.
            run.blocks = bitAligned ? snapMs / 20 - 1 : snapMs / 16;
            break;
        default:
            return -1;
    }
    if (run.blocks < 1) run.blocks = 1;
    run.log2n = Log2Of(run.n);
    run.bitOffset = (bitAligned && stripTime != nullptr) ? Bit_start_Offset_msec(stripTime) : 0;
    // Must come after the switch: the noise figure uses the block length, and it reads the strip
    // through timeSamples and strideBytes.
    run.noisePerBlock = NoisePerBlock(run, channels, channelCount, hwChannels);
    return 0;
}

void ClearAreas(const NcRun& run)
{
    // Clears all areas and their backups, whatever the span, so no sums of the previous satellite
    // remain.
    std::memset(run.work, 0, sizeof(int32_t) * 2 * VL_STCNC_AREA_WORDS * VL_STCNC_AREAS);
}

// Span-1 test: the best of the four hypotheses goes into area 0 for the
// search; every hypothesis keeps its own sums afterwards.
int32_t SpanOneTest(const NcRun& run, int32_t channel, const FmSnapChannel* channels, TestArgs t,
                    const int32_t* overflow, int32_t firstStart, SVDataCoarse* results, uint16_t* pCount)
{
    const int32_t words = run.gates * run.n;
    // The worst count of the four hypotheses decides, so an overflow in one of them can end the
    // channel for all.
    int32_t worst = 0;
    for (int32_t a = 0; a < VL_STCNC_AREAS; ++a)
        if (overflow[a] > worst) worst = overflow[a];
    t.overflow = worst;
    int32_t winner = 0;
    Peak best{0, 0, 0};
    for (int32_t a = 0; a < VL_STCNC_AREAS; ++a) {
        const Peak p = FindMax_NC(GateRows(Area(run, a), run.n), run.gates, run.n);
        // On equal peaks the earlier hypothesis wins, and with no positive power hypothesis 0 is
        // kept.
        if (p.value > best.value) {
            best = p;
            winner = a;
        }
    }
    for (int32_t a = 1; a < VL_STCNC_AREAS; ++a)
        std::memcpy(Backup(run, a), GateRows(Area(run, a), run.n), sizeof(int32_t) * static_cast<size_t>(words));
    int32_t* keep0 = Backup(run, 0) + words;  // hypothesis 0's own sums, behind area 0's backup rows
    // The test saves its rows at the start of area 0's backup, so this copy must begin behind
    // them, at word 320 for 10 gates of 32 bins.
    std::memcpy(keep0, GateRows(Area(run, 0), run.n), sizeof(int32_t) * static_cast<size_t>(words));
    if (winner != 0)
        std::memcpy(GateRows(Area(run, 0), run.n), Backup(run, winner), sizeof(int32_t) * static_cast<size_t>(words));
    // Hypotheses are 5 ms apart, which is five samples at span 1. The test reads this start only
    // for bit-aligned data.
    t.startSample = firstStart + 5 * winner;
    const uint16_t before = *pCount;
    const int32_t rc = CalSV_SNR_Code_Doppler(run, channel, channels, t, results, pCount, true);
    if (rc == 0) return (*pCount > before) ? 0 : 1;
    // The test has put back the winner's sums, not those of hypothesis 0. Without this copy later
    // blocks of hypothesis 0 would be added to the wrong bit phase.
    std::memcpy(GateRows(Area(run, 0), run.n), keep0, sizeof(int32_t) * static_cast<size_t>(words));
    for (int32_t a = 1; a < VL_STCNC_AREAS; ++a)
        std::memcpy(GateRows(Area(run, a), run.n), Backup(run, a), sizeof(int32_t) * static_cast<size_t>(words));
    return 1;
}

// Intermediate tests fall on powers of two from 16 bits, that is at 320 ms, 640 ms and so on; the
// last block is tested in any case.
bool SpanOneTestDue(int32_t bits, bool last, bool onlyLast)
{
    if (last) return true;
    if (onlyLast) return false;
    for (int32_t b = 16; b <= 1024; b *= 2)
        if (bits == b) return true;
    return false;
}

}  // namespace

uint32_t STCNC_MemSize()
{
    return 205200;
}
static_assert(2 * VL_STCNC_AREA_WORDS * VL_STCNC_AREAS * 4 <= 205200, "the published size covers the areas");

int32_t SP_STC_NC_init()
{
    return 0;
}

int32_t Bit_start_Offset_msec(const AgpsTime* time)
{
    if (time == nullptr) return 20;
    // The result lies in 1 to 20: a time 37 ms into the count is 17 ms into its bit, so the next
    // one starts in 3 ms. A time exactly on a boundary gives 20, not 0.
    return 20 - static_cast<int32_t>((time->nanoseconds / 1000000u) % 20u);
}

int32_t RangeMigrationCorrectionII(int16_t period, int32_t startMs, int32_t lengthMs, int32_t flag, float* pChips)
{
    if (pChips == nullptr) return 1;
    int32_t v = period < 0 ? -period : period;
    float sigma = period < 0 ? -1.0f : 1.0f;
    // A period of 0 is taken as 1 ms to keep the divisions below defined.
    if (v == 0) {
        v = 1;
        sigma = 1.0f;
    }
    // Moves happen at multiples of the period on the migration clock; floor
    // division keeps that true for a strip that starts before the clock's 0.
    auto floorDiv = [](int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // A start of -30 with period 100 gives -1, so the move at time 0 is counted; plain division
    // would give 0 and lose it.
    const int32_t g0 = floorDiv(startMs, v);
    const int32_t end = startMs + lengthMs;
    const int32_t g1 = floorDiv(end, v);
    // With flag 1 the moves made before the block count in full, on top of the mean within it.
    float kappa = flag == 1 ? 0.5f * sigma * static_cast<float>(g0) : 0.0f;
    if (g1 > g0 && lengthMs > 0) {
        double sum = 0.0;
        for (int32_t k = 0; k < g1 - g0; ++k) {
            const int32_t from = v * (g0 + k + 1);
            int32_t to = v * (g0 + k + 2);
            if (to > end) to = end;
            sum += static_cast<double>(k + 1) * (to - from) / lengthMs;
        }
        kappa += static_cast<float>(0.5 * sigma * sum);
    }
    *pChips = kappa;
    return 1;
}

int32_t CorrectScaleFactorDblRangeGate(int16_t* row, int32_t p, int32_t n)
{
    if (row == nullptr) return 0;
    // Each of the n samples is two words, and both are scaled alike.
    for (int32_t i = 0; i < 2 * n; ++i) {
        const int32_t x = row[i];
        int32_t y;
        if (p >= 0) {
            y = static_cast<int32_t>(static_cast<uint32_t>(x) << p);
        } else {
            const int32_t s = -p;
            // Adding half the divisor rounds to nearest: with p = -2, 7 becomes 2 and -7 becomes
            // -2.
            y = (x + (1 << (s - 1))) >> s;
        }
        row[i] = static_cast<int16_t>(y);
    }
    return 0;
}

int32_t VlStcNcInterferenceLevel(int32_t peak, float noise, float thresholdDb)
{
    // The level is the higher of peak / sqrt(10), 5 dB below the peak, and the noise raised by two
    // thirds of the threshold in dB. Peak 100000, noise 1000 and 15 dB give 31622 against 10000,
    // so 31622.
    const int32_t byPeak = static_cast<int32_t>(static_cast<float>(peak) * 0.31622776f);
    const int32_t byNoise = static_cast<int32_t>(noise * std::pow(10.0f, thresholdDb / 15.0f));
    return byPeak > byNoise ? byPeak : byNoise;
}

float VlStcParabolicOffset(int32_t left, int32_t peak, int32_t right)
{
    // The parabola is fitted to fourth roots of the powers, with negative cells taken as 0. Powers
    // 16, 256 and 81 become 2, 4 and 3, and the offset is 0.17 toward the right. It stays within
    // half a cell when the peak is no smaller than its neighbours.
    const float a = std::sqrt(std::sqrt(static_cast<float>(left > 0 ? left : 0)));
    const float b = std::sqrt(std::sqrt(static_cast<float>(peak > 0 ? peak : 0)));
    const float c = std::sqrt(std::sqrt(static_cast<float>(right > 0 ? right : 0)));
    const float den = a + c - 2.0f * b;
    if (den == 0.0f) return 0.0f;
    return 0.5f * (a - c) / den;
}

// Searches the satellites one after the other, adding blocks until a test ends the channel. A
// satellite that is still undecided after its last block adds no entry, so pCount can be lower
// than the number searched.
int32_t STC_NC(int32_t gates, uint16_t* pCount, SVDataCoarse* results, FmSnapChannel* channels, uint16_t channelCount,
               uint16_t hwChannels, const void* strip, int32_t snapMs, int32_t fullMs, int32_t bitAligned,
               int32_t spanMs, void* workArea, uint32_t workSize, NcfixProfile* profile, const AgpsTime* stripTime,
               int16_t migrationOffsetMs, int16_t flag, int16_t* pIntegrationMs)
{
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_SP, "STC_NC\n");
    if (Test_STC_Parameter_Validity(gates, pCount, results, channels, channelCount, strip, snapMs, bitAligned, spanMs,
                                    workArea, profile) != 0)
        return -1;
    if (workSize < STCNC_MemSize()) return VL_ERR_WORKPAD_EXHAUSTED;
    // From 30 gates on the strip is laid out in hardware channels of 15
    // gates: every satellite channel's gates must lie inside one time sample.
    // At exactly 30 the noise reference is a hardware channel of its own.
    const int32_t laidOut = gates == kDoubleGate ? (channelCount - 1) * gates : channelCount * gates;
    if (gates >= kDoubleGate && (hwChannels < 1 || laidOut > hwChannels * kHwGates)) return -1;
    *pCount = 0;
    int32_t ladder[VL_STCNC_MAX_LADDER + 1];
    int32_t steps = 0;
    // Test times double from 256 ms up to the snap; a shorter snap has itself as the only step.
    // 2560 ms gives 256, 512, 1024 and 2048, and the last block is tested besides.
    for (int32_t L = snapMs < 256 ? snapMs : 256; L <= snapMs; L *= 2) {
        if (steps == VL_STCNC_MAX_LADDER) return -1;
        ladder[steps++] = L;
    }
    NcRun run;
    if (RunSetup(run, gates, channels, channelCount, hwChannels, strip, snapMs, bitAligned, spanMs, workArea, profile,
                 stripTime, migrationOffsetMs, flag) != 0)
        return -1;
    // Presets the whole table, so results must have room for VL_RAW_RESULTS_MAX entries, however
    // few channels are searched.
    for (int32_t i = 0; i < VL_RAW_RESULTS_MAX; ++i) {
        results[i].status = VL_MEASURE_NOT_FOUND;
        results[i].kind = VL_MEASURE_KIND_OTHER;
    }
    const bool spanOne = spanMs == 1;
    const bool onlyLast = spanOne && fullMs == snapMs;
    int32_t longestBlocks = 0;
    bool anySatellite = false;
    // The last channel is left out because it supplies the noise.
    for (int32_t c = 0; c + 1 < channelCount; ++c) {
        FmSnapChannel& ch = channels[c];
        if ((ch.prn & 0xFFu) == 0) continue;
        anySatellite = true;
        const int16_t savedEdge = ch.bitEdgeOffset;
        // A negative edge is shifted into the bit for this search only; the caller's value is put
        // back after the blocks.
        if (ch.bitEdgeOffset < 0) ch.bitEdgeOffset = static_cast<int16_t>(ch.bitEdgeOffset + 20);
        ClearAreas(run);
        const int32_t e = WrapEdge(ch.bitEdgeOffset + run.bitOffset);
        // Turns ms into samples: edge 7 gives sample 7 at span 1, 3 at span 2 and 1 at span 4.
        const int32_t s0 = static_cast<int32_t>((static_cast<float>(e) + 0.5f) / static_cast<float>(spanMs));
        // Unaligned data starts at sample 0; the product relies on bitAligned being 0 or 1.
        const int32_t first = bitAligned * s0;
        int32_t overflow[VL_STCNC_AREAS] = {};
        int32_t next = 0;
        for (int32_t j = 0; j < run.blocks; ++j) {
            for (int32_t a = 0; a < run.hypotheses; ++a)
                overflow[a] += AccumulateBlock(run, ch, c, Area(run, a), first + 5 * a + j * run.samplesPerBlock);
            const int32_t m = spanMs * run.samplesPerBlock * (j + 1);
            const bool last = j == run.blocks - 1;
            bool due;
            if (spanOne) {
                due = SpanOneTestDue(j + 1, last, onlyLast);
            } else {
                // Blocks need not hit a step exactly: with aligned 20-ms blocks the 256-ms test
                // comes after 13 blocks, at 260 ms.
                due = last || (next < steps && m >= ladder[next]);
                if (due && next < steps && m >= ladder[next]) ++next;
            }
            if (!due) continue;
            const float theta = NC_Threshold(m);
            // The channel test reads its limit from the profile too, so this must be set before
            // each test.
            profile->track.stcNcSnr = theta;
            TestArgs t{.overflow = overflow[0],
                       .integratedMs = m,
                       .blocksDone = j + 1,
                       .threshold = theta,
                       .margin = last ? 0.0f : 3.0f,
                       .startSample = s0};
            const int32_t rc = spanOne ? SpanOneTest(run, c, channels, t, overflow, s0, results, pCount)
                                       : CalSV_SNR_Code_Doppler(run, c, channels, t, results, pCount, false);
            // Zero also covers a channel dropped for overflow, so its blocks count toward the
            // longest integration as well.
            if (rc == 0) {
                if (j + 1 > longestBlocks) longestBlocks = j + 1;
                break;
            }
        }
        ch.bitEdgeOffset = savedEdge;
    }
    // Reports the longest integration among the channels that were ended by a test, and 0 when
    // there was none.
    if (pIntegrationMs != nullptr)
        *pIntegrationMs = static_cast<int16_t>(anySatellite ? longestBlocks * spanMs * run.samplesPerBlock : 0);
    return 0;
}
