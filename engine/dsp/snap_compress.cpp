// Raw-snap compressor. Divisions: decimator and sizes, coprocessor, strip
// layout helpers, kernels, the per-satellite compressor and its manager.
#include "engine/dsp/snap_compress.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/ca_code.h"
#include "engine/dsp/sp_utils.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Turns a 1-bit snap into 8-bit correlation strips, one satellite after another.
// CompressRawManager checks all parameters, then has CompressRaw and CompressRaw_OPT_Util run the
// kernels period by period and leave a gate-major block in the tail of the work area. That block
// is folded if the mode asks for it and interleaved into the caller's strips before the next
// satellite overwrites it. The one work area is shared by all steps, so its block list in
// CarveWork and the size sum in the manager must agree. The decimator and layout helpers stand
// alone and keep no state.
constexpr int32_t kMsSamples = 1024;
// A correlation that starts at sample c reads c to c + 1023 without a modulo. Start 1023 already
// reaches index 2046, so a single copy would be overrun; three copies allow starts up to 2048.
constexpr int32_t kReplicaSamples = 3 * kMsSamples;  // one replica stored three times
constexpr float kL1OverC = -5.2550354685707275f;     // Hz per m/s, negative: approach raises Doppler
// Millimetres divided by metres per second give milliseconds, so the quotient with the range rate
// needs no further scaling.
constexpr float kQuarterChipMm = 73263.0f;
// Stands in for an endless migration interval at zero Doppler. It must stay above
// kCompressLengthMaxMs, so that no period of the longest run reaches it.
constexpr int32_t kNoMigrationMs = 10000;

// Keeps the low 32 bits of a 64-bit value, so an overflowing sum wraps instead of being undefined:
// 2^31 becomes -2^31.
inline int32_t Wrap32(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Pointers into the caller's work area; nothing here is owned or freed. The blocks lie in the
// order in which CarveWork requests them.
struct CompressWork {
    int16_t* code;        // 1023 chips
    int16_t* replicas;    // 4 x 3072
    ComplexS8* doppler;   // 1025
    ComplexS8* residual;  // one per output period
    int32_t* gateTable;   // (chip, quarter) per gate
    ComplexS16* ms;       // two milliseconds
    int32_t* sums;        // gates x periods complex int32
};

// Splits the start of the work area into the blocks of one run. A changed size or a new block must
// also go into the sum `used` in CompressRawManager, or the strip placed behind these blocks would
// overlap them.
int32_t CarveWork(CompressWork* w, uint8_t* work, int32_t periods, int32_t gates)
{
    uint8_t* cursor = work;
    uint32_t remaining = kCompressRawMngMemSize;
    // A braced list is evaluated left to right, so the requests advance the shared cursor in this
    // order. All of them run even after a failure, and the loop below then looks for one.
    const int32_t rc[] = {
        VlWorkPadAllocate(&w->code, 2 * kCaCodeChips, &cursor, &remaining),
        VlWorkPadAllocate(&w->replicas, 4 * kReplicaSamples * 2, &cursor, &remaining),
        VlWorkPadAllocate(&w->doppler, (kMsSamples + 1) * 2, &cursor, &remaining),
        VlWorkPadAllocate(&w->residual, static_cast<uint32_t>(periods) * 2, &cursor, &remaining),
        VlWorkPadAllocate(&w->gateTable, kCompressGatesMax * 8, &cursor, &remaining),
        VlWorkPadAllocate(&w->ms, 2 * kMsSamples * 4, &cursor, &remaining),
        VlWorkPadAllocate(&w->sums, static_cast<uint32_t>(gates * periods) * 8, &cursor, &remaining),
    };
    for (int32_t r : rc)
        if (r != VL_OK) return VL_ERR_ARGUMENT;
    return VL_OK;
}

// Q14 rotation step of an angle.
void RotationStep(double theta, int32_t* c, int32_t* s)
{
    *c = static_cast<int32_t>(16384.0 * std::cos(theta));
    *s = static_cast<int32_t>(16384.0 * std::sin(theta));
}

}  // namespace

// ---- decimator and sizes ---------------------------------------------------

int32_t SpCompressRawDecimate(void* dst, const void* src, int32_t nIn, const VlFixedComplex* phasor, int32_t n,
                              VlComplexGetFn get, VlComplexSetFn set, int32_t inStride, int32_t outStride, int32_t frac)
{
    // The limit of 30 on frac keeps 1 << frac inside a signed 32-bit integer.
    if (dst == nullptr || src == nullptr || phasor == nullptr || get == nullptr || set == nullptr || n < 1 ||
        n > kCompressDecimateMax || frac < 0 || frac > 30)
        return VL_ERR_ARGUMENT;
    // Table of the powers of the phasor, w[i] = phasor^i, built once and reused for each group.
    // Entry 0 is one at frac fractional bits, so n = 1 is a plain copy that never uses the
    // phasor's value.
    VlFixedComplex w[kCompressDecimateMax];
    w[0] = VlFixedComplex{1 << frac, 0};
    if (n > 1) w[1] = *phasor;
    for (int32_t i = 2; i < n; ++i) VlMathFixedComplexMult(&w[i], &w[i - 1], phasor, frac);
    // Both strides count bytes, not samples; the get and set callbacks alone know the sample
    // format.
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    // The integer division drops an incomplete last group: 7 samples by 3 give 2 outputs and
    // sample 6 is ignored. Fewer than n samples write nothing and still return VL_OK.
    for (int32_t k = 0; k < nIn / n; ++k) {
        VlFixedComplex acc{0, 0};
        for (int32_t i = 0; i < n; ++i) {
            VlFixedComplex x;
            get(&x, in + static_cast<intptr_t>(i) * inStride);
            VlMathFixedComplexMAC(&acc, &x, &w[i], frac);
        }
        set(out, &acc);  // after every read of this group: dst may equal src
        in += static_cast<intptr_t>(n) * inStride;
        // In-place use also needs outStride to be no larger than n times inStride, otherwise the
        // output would overtake samples not yet read.
        out += outStride;
    }
    return VL_OK;
}

int32_t CompressRawMngMemSize()
{
    return kCompressRawMngMemSize;
}
int32_t GetSnapCodeSize()
{
    return kSnapCodeSize;
}

// ---- coprocessor -------------------------------------------------------------

int32_t VlCoprocessorCreate(void**, uint32_t)
{
    // The handle argument is left as it was, so callers have to go by the return value.
    return VL_ERR_NOT_SUPPORTED;
}
int32_t VlCoprocessorOpen()
{
    return VL_ERR_NOT_SUPPORTED;
}
int32_t VlCoprocessorDestroy(void**)
{
    return VL_ERR_NOT_SUPPORTED;
}
int32_t VlCoprocessorGetMemory(void*, void**, uint32_t*)
{
    return VL_ERR_NOT_SUPPORTED;
}
int32_t VlCoprocessorExecute(void*, uint32_t)
{
    return VL_ERR_NOT_SUPPORTED;
}

// ---- strip layout ------------------------------------------------------------

int32_t CompressRawGlFormatSet(ComplexS8* dst, const ComplexS8* src, int32_t n, int32_t gates, int32_t channels,
                               int32_t channel)
{
    if (dst == nullptr || src == nullptr) return VL_ERR_ARGUMENT;
    // Source rows are one gate each, n samples long. In the destination all gates of one channel
    // sit together, then the next channel, then the next sample. With 2 gates and 2 channels,
    // sample 1 of gate 0 in channel 1 goes to (1 * 2 + 1) * 2 + 1 = 7. Slots of other channels are
    // not touched, so the strips can be filled one channel at a time. The two buffers must not
    // overlap.
    for (int32_t g = 0; g < gates; ++g)
        for (int32_t i = 0; i < n; ++i)
            dst[(static_cast<intptr_t>(i) * channels + channel) * gates + (gates - 1 - g)] =
                src[static_cast<intptr_t>(g) * n + i];
    return VL_OK;
}

// Finds the slot that CompressRawGlFormatSet fills for the same gate, channel and sample, so the
// two index formulas must change together. On a refused index *out keeps its old value.
int32_t SpCompressRawPointerGet(ComplexS8** out, ComplexS8* base, int32_t gate, int32_t gates, int32_t channel,
                                int32_t channels, int32_t sample, int32_t samples)
{
    if (out == nullptr || base == nullptr) return VL_ERR_ARGUMENT;
    // index 0 is a valid gate, channel and sample
    if (gate < 0 || gate >= gates || channel < 0 || channel >= channels || sample < 0 || sample >= samples)
        return VL_ERR_ARGUMENT;
    *out = base + (static_cast<intptr_t>(gates) * sample * channels + gates * channel + gates - gate - 1);
    return VL_OK;
}

// Computes 1024 minus the code phase and expresses it as a whole chip minus quarters, not plus.
// Chip 10 quarter 1 gives 1013.75, so whole is 1013 and l is 3; the result is chip 1014 and
// quarter 1, meaning 1014 - 1/4. A chip of 1024 is the same place as 0 and is returned as 0.
int32_t CompressRawCalculateInvCph(int32_t* chipOut, int32_t* quarterOut, int32_t chip, int32_t quarter)
{
    if (chipOut == nullptr || quarterOut == nullptr) return VL_ERR_ARGUMENT;
    const float x = 1024.0f - (static_cast<float>(chip) + static_cast<float>(quarter) / 4.0f);
    const float f = std::trunc(x);
    const int32_t l = static_cast<int32_t>(std::round((x - f) * 4.0f));
    const int32_t whole = static_cast<int32_t>(f);
    if (l != 0) {
        *chipOut = whole + 1 == 1024 ? 0 : whole + 1;
        *quarterOut = 4 - l;
    } else {
        *chipOut = whole == 1024 ? 0 : whole;
        *quarterOut = 0;
    }
    return VL_OK;
}

// There is no module state to set up or release, so neither this nor CompressRawFree has any
// effect on the other calls.
int32_t CompressRawInit()
{
    return VL_OK;
}
int32_t CompressRawFree()
{
    return VL_OK;
}

// ---- kernels -----------------------------------------------------------------

void Unpack_nByte_1bit_To_16bit(const uint8_t* raw, ComplexS16* dst, int32_t n, int32_t k)
{
    // first bit pair of each group of four samples within the 32-bit word
    static constexpr uint32_t kGroupBase[4] = {8, 0, 24, 16};
    const int16_t level = static_cast<int16_t>(1 << k);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, raw + 4 * (i / 16), sizeof w);
        const int32_t s = i % 16;
        const uint32_t bit = kGroupBase[s / 4] + 2 * (s % 4);
        dst[i] = ComplexS16{static_cast<int16_t>(((w >> bit) & 1u) ? -level : level),
                            static_cast<int16_t>(((w >> (bit + 1)) & 1u) ? -level : level)};
    }
}

void sum_2msec_into_1msec(ComplexS16* x, const int32_t* phasor)
{
    // The products are formed in 64 bits and cut to 32 before the shift, which gives wrap-around
    // arithmetic for large phasors. The second millisecond is only read; the first is updated in
    // place.
    const int64_t a = phasor[0], b = phasor[1];
    for (int32_t k = 0; k < kMsSamples; ++k) {
        const int64_t xr = x[kMsSamples + k].re, xi = x[kMsSamples + k].im;
        x[k].re = static_cast<int16_t>(x[k].re + (Wrap32(xr * a - xi * b) >> 8));
        x[k].im = static_cast<int16_t>(x[k].im + (Wrap32(xr * b + xi * a) >> 8));
    }
}

void MultVec_S16xS8_n(ComplexS16* x, const ComplexS8* c, int32_t n)
{
    // Rounded up to a multiple of four, so both arrays must have room for up to three elements
    // past n; n = 1 changes four.
    const int32_t count = (n + 3) / 4 * 4;
    for (int32_t k = 0; k < count; ++k) {
        // All four parts are copied first because the new real and imaginary values both need the
        // old x[k].
        const int32_t xr = x[k].re, xi = x[k].im, cr = c[k].re, ci = c[k].im;
        x[k] = ComplexS16{static_cast<int16_t>(xr * cr - xi * ci), static_cast<int16_t>(xr * ci + xi * cr)};
    }
}

// The right shift rounds towards minus infinity, so -2049 becomes -3 and -1 stays -1. Only the
// first millisecond of the buffer is reduced.
void quantizeTo4Bit(ComplexS16* x, void* /*spare*/)
{
    for (int32_t k = 0; k < kMsSamples; ++k)
        x[k] = ComplexS16{static_cast<int16_t>(x[k].re >> 10), static_cast<int16_t>(x[k].im >> 10)};
}

void Mult_and_Integrate(void* /*spare*/, const int16_t* replica, int32_t* out, const ComplexS16* x)
{
    uint32_t i = 0, q = 0;
    for (int32_t k = 0; k < kMsSamples; ++k) {
        i += static_cast<uint32_t>(x[k].re * replica[k]);
        q += static_cast<uint32_t>(x[k].im * replica[k]);
    }
    out[0] = static_cast<int32_t>(i);
    out[1] = static_cast<int32_t>(q);
}

// ---- compressor --------------------------------------------------------------

int32_t CompressRaw_OPT_Util(const uint8_t* raw, int32_t prn, int32_t chip, int32_t quarter, int32_t spacing,
                             int32_t gates, float dopplerHz, int32_t msPerOutput, int32_t lengthMs, uint8_t* work,
                             int8_t* out, int32_t* shiftOut, ComplexS8* phaseOut)
{
    const int32_t f = msPerOutput;
    // Requiring lengthMs >= f guarantees at least one output period. Chip and quarter are not
    // checked here; the manager limits them before it calls.
    if (raw == nullptr || work == nullptr || out == nullptr || shiftOut == nullptr || phaseOut == nullptr ||
        (f != 1 && f != 2) || gates < 0 || gates > kCompressGatesMax || lengthMs < f || lengthMs > kCompressLengthMaxMs)
        return VL_ERR_ARGUMENT;
    // An odd length at two milliseconds per output loses its last millisecond: 5 ms give 2
    // periods.
    const int32_t periods = lengthMs / f;
    CompressWork w{};
    if (CarveWork(&w, work, periods, gates) != VL_OK) return VL_ERR_ARGUMENT;

    // 1. code and quarter-chip replicas, each stored three times in a row
    if (Generate_Cacode1023(prn, w.code) != 1) return VL_ERR_ARGUMENT;
    // Row q holds the code resampled to 1024 samples at quarter offset q. A gate then only picks a
    // row and a start sample, with no interpolation inside the correlation loop.
    for (int32_t q = 0; q < 4; ++q) {
        int16_t* r = w.replicas + q * kReplicaSamples;
        const int32_t rc = Interpolate1023_to_1024_1_4Range(w.code, kMsSamples, q, r);
        if (rc != 1) return rc;
        std::memcpy(r + kMsSamples, r, kMsSamples * sizeof(int16_t));
        std::memcpy(r + 2 * kMsSamples, r, kMsSamples * sizeof(int16_t));
    }
    // 2. milliseconds per quarter chip of code-phase migration
    const float rangeRate = dopplerHz / kL1OverC;
    // At 1000 Hz the range rate is about -190.3 m/s, and 73263 / 190.3 gives 385 ms per quarter
    // chip. The zero test avoids a division by zero.
    const int32_t migrationMs =
        rangeRate == 0.0f ? kNoMigrationMs : static_cast<int32_t>(std::round(std::fabs(kQuarterChipMm / rangeRate)));
    // 3. Doppler phasors over one millisecond; the last is the 1-ms rotation
    int32_t c, s;
    // The negative angle turns against the Doppler, so multiplying by the table removes it. One
    // step is one sample, 1/1024 ms: at 1000 Hz that is -2 pi / 1024, giving c = 16383 and s =
    // -100 after truncation.
    RotationStep(-2.0 * std::numbers::pi * dopplerHz / 1000.0 / 1024.0, &c, &s);
    Generate_Exp(c, s, kMsSamples + 1, w.doppler);
    *phaseOut = w.doppler[kMsSamples];
    const int32_t oneMs[2] = {phaseOut->re, phaseOut->im};
    // 4. residual phasors, one per output period, Q4
    const float r = Modulu(dopplerHz, 1000.0f / static_cast<float>(f));
    // The sample table restarts in each period, so the phase gained from one period to the next is
    // still in the sums. Whole turns per period do not matter: with f = 2, 1300 Hz makes 2.6 turns
    // and 300 Hz makes 0.6, the same rotation. The remainder against 1000 / f Hz is therefore
    // enough.
    RotationStep(-2.0 * std::numbers::pi * f * r / 1000.0, &c, &s);
    Generate_Exp(c, s, periods, w.residual);
    for (int32_t p = 0; p < periods; ++p)
        w.residual[p] =
            ComplexS8{static_cast<int8_t>(w.residual[p].re >> 2), static_cast<int8_t>(w.residual[p].im >> 2)};
    // 5. range gates
    Correlation_Matrix(chip, quarter, spacing, gates, w.gateTable);
    // 6. correlate every output period at every gate
    int32_t nextMigration = migrationMs;
    for (int32_t p = 0; p < periods; ++p) {
        const int32_t t = p * f;
        // A loop, not a single test, because a 2-ms period can pass more than one migration point.
        // The test for a positive interval stops an endless loop when a huge Doppler rounds the
        // interval to 0, since nextMigration would then never advance.
        while (migrationMs > 0 && t >= nextMigration) {
            if (dopplerHz > 0.0f) {
                // Positive Doppler moves the code phase down a quarter chip and borrows from the
                // chip: chip 10 quarter 0 becomes chip 9 quarter 3. Negative Doppler carries
                // upwards in the same way.
                if (--quarter < 0) {
                    quarter = 3;
                    chip = chip == 0 ? 1023 : chip - 1;
                }
            } else {
                if (++quarter > 3) {
                    quarter = 0;
                    chip = chip >= 1023 ? 0 : chip + 1;
                }
            }
            // The gates below are read from this table alone, so a moved start has no effect until
            // it is rebuilt.
            Correlation_Matrix(chip, quarter, spacing, gates, w.gateTable);
            nextMigration += migrationMs;
        }
        Unpack_nByte_1bit_To_16bit(raw + static_cast<intptr_t>(t) * kRawBytesPerMs, w.ms, f * kMsSamples, 5);
        // The fold must come before the Doppler table is applied. It turns the second millisecond
        // by the 1-ms rotation, and one pass over 1024 phasors then serves both.
        if (f == 2) sum_2msec_into_1msec(w.ms, oneMs);
        // Samples are at most 32 per part, or 64 after a fold, and phasor parts at most 128, so a
        // product part stays within 64 * 256 = 16384 and fits 16 bits.
        MultVec_S16xS8_n(w.ms, w.doppler, kMsSamples);
        quantizeTo4Bit(w.ms, nullptr);
        for (int32_t g = 0; g < gates; ++g) {
            // The mask keeps the row index within the four replicas. The chip number is used
            // directly as a sample offset, since a replica has 1024 samples per millisecond.
            const int32_t gChip = w.gateTable[2 * g], gQuarter = w.gateTable[2 * g + 1] & 3;
            Mult_and_Integrate(nullptr, w.replicas + gQuarter * kReplicaSamples + gChip,
                               w.sums + 2 * (static_cast<intptr_t>(g) * periods + p), w.ms);
        }
    }
    // 7. residual Doppler off, then one quantisation over all gates
    for (int32_t g = 0; g < gates; ++g)
        MultVec_S32xS8_n(w.sums + 2 * static_cast<intptr_t>(g) * periods, w.residual, periods);
    *shiftOut = Quantize_8bit(w.sums, out, gates * periods);
    // One shift covers all gates and periods of the satellite, which keeps their amplitudes
    // comparable with each other.
    return *shiftOut;
}

int32_t CompressRaw(const uint8_t* raw, int32_t prn, int32_t chip, int32_t quarter, int32_t spacing, int32_t gates,
                    float dopplerHz, int32_t msPerOutput, int32_t lengthMs, uint8_t* work, int8_t* out,
                    int32_t* shiftOut, ComplexS8* phaseOut)
{
    return CompressRaw_OPT_Util(raw, prn, chip, quarter, spacing, gates, dopplerHz, msPerOutput, lengthMs, work, out,
                                shiftOut, phaseOut);
}

int32_t CompressRawManager(ComplexS8* outStrips, const uint8_t* raw, const CompressRawParams* params, int32_t rawValid,
                           uint8_t* work, void* /*spare*/, int32_t* shiftOut, int32_t mode)
{
    if (outStrips == nullptr || raw == nullptr || params == nullptr || work == nullptr || shiftOut == nullptr ||
        rawValid == 0)
        return VL_ERR_ARGUMENT;
    const CompressRawParams& P = *params;
    if (P.channels < 1 || P.channels > kCompressChannelsMax || P.spacing > 1 || P.gates > kCompressGatesMax ||
        P.periodWord < 1 || P.periodWord > 2 || P.lengthMs < 1 || P.lengthMs > kCompressLengthMaxMs)
        return VL_ERR_ARGUMENT;
    // All channels are checked before any is processed, so a bad entry in the last one leaves the
    // output untouched. Entries beyond P.channels are not looked at.
    for (uint32_t ch = 0; ch < P.channels; ++ch)
        if (P.prn[ch] < 1 || P.prn[ch] > 32 || P.chip[ch] > 1024 || P.quarter[ch] > 3) return VL_ERR_ARGUMENT;
    // Only the two low bits select the mode: 5 acts as 1, and 4 is refused like 0.
    const int32_t outputMode = mode & 3;
    if (outputMode == 0) return VL_ERR_ARGUMENT;
    // Mode 3 correlates at one millisecond like mode 1 and combines pairs afterwards; only mode 2
    // folds the raw samples.
    const int32_t f = outputMode == 2 ? 2 : 1;
    const int32_t gates = static_cast<int32_t>(P.gates);
    const int32_t periods = static_cast<int32_t>(P.lengthMs) / f;
    // Reached by a 1-ms length in mode 2, where the division gives no period.
    if (periods < 1) return VL_ERR_ARGUMENT;

    // the gate-major 8-bit result sits past the compressor's own blocks
    const uint32_t used = VlWorkPadRound(2 * kCaCodeChips) + VlWorkPadRound(4 * kReplicaSamples * 2) +
                          VlWorkPadRound((kMsSamples + 1) * 2) + VlWorkPadRound(periods * 2) +
                          VlWorkPadRound(kCompressGatesMax * 8) + VlWorkPadRound(2 * kMsSamples * 4) +
                          VlWorkPadRound(static_cast<uint32_t>(gates * periods) * 8);
    // With 15 gates and 4096 periods the sums take 491520 bytes and the strip another 122880, so
    // these two dominate the total.
    if (used + static_cast<uint32_t>(gates * periods) * 2 > static_cast<uint32_t>(kCompressRawMngMemSize))
        return VL_ERR_ARGUMENT;
    ComplexS8* strip = reinterpret_cast<ComplexS8*>(work + used);

    for (uint32_t ch = 0; ch < P.channels; ++ch) {
        ComplexS8 phase{0, 0};
        const int32_t rc = CompressRaw(raw, static_cast<int32_t>(P.prn[ch]), static_cast<int32_t>(P.chip[ch]),
                                       static_cast<int32_t>(P.quarter[ch]), static_cast<int32_t>(P.spacing), gates,
                                       P.dopplerHz[ch], f, static_cast<int32_t>(P.lengthMs), work,
                                       reinterpret_cast<int8_t*>(strip), &shiftOut[ch], &phase);
        // Strips and shifts of earlier channels stay written when a later one fails.
        if (rc < 0) return rc;
        int32_t samples = periods;
        if (outputMode == 3) {  // fold pairs of 1-ms outputs coherently at fraction 6
            samples = periods / 2;
            const VlFixedComplex first{64, 0}, second{phase.re, phase.im};
            for (int32_t g = 0; g < gates; ++g) {
                ComplexS8* row = strip + static_cast<intptr_t>(g) * periods;
                // Folding in place works because the write position g * samples + i never passes
                // the read position g * periods + 2 * i. Rows move together, as
                // CompressRawGlFormatSet expects: with 8 periods, gate 2 moves from index 16 to 8.
                // An odd last period is dropped.
                ComplexS8* folded = strip + static_cast<intptr_t>(g) * samples;
                for (int32_t i = 0; i < samples; ++i) {
                    // Each sample is halved before the addition, so two aligned values of 100 give
                    // 100 again and not 200, which would not fit 8 bits.
                    const VlFixedComplex a{row[2 * i].re >> 1, row[2 * i].im >> 1};
                    const VlFixedComplex b{row[2 * i + 1].re >> 1, row[2 * i + 1].im >> 1};
                    VlFixedComplex acc{0, 0};
                    VlMathFixedComplexMAC(&acc, &a, &first, 6);
                    VlMathFixedComplexMAC(&acc, &b, &second, 6);
                    folded[i] = ComplexS8{static_cast<int8_t>(acc.re), static_cast<int8_t>(acc.im)};
                }
            }
        }
        // Must happen inside the loop, because the next channel reuses both the blocks and the
        // strip.
        CompressRawGlFormatSet(outStrips, strip, samples, gates, static_cast<int32_t>(P.channels),
                               static_cast<int32_t>(ch));
    }
    return VL_OK;
}
