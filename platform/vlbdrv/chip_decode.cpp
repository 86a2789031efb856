/*
 * Turns register words back into physical quantities and works out how a strip capture's code
 * window moves from block to block. Bit fields are cut from a pair of 32-bit words joined into one
 * 64-bit value, and a Gold code state is identified by looking up its two ten-chip windows in
 * tables built once, on first use. Apart from those tables nothing is kept between calls, so
 * results depend on the arguments alone.
 */
#include "platform/vlbdrv/chip_decode.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "sim/ca_code.h"

namespace {

constexpr int kChips = 1023;
constexpr int kStripNone = 32767;

struct Sequences {
    std::array<uint8_t, kChips> g1{}, g2{};
    std::array<int16_t, 1024> g1At{}, g2At{};  // index of each 10-chip window
};

// Shift registers with stage 1 the input, stage 10 the output.
Sequences MakeSequences()
{
    Sequences s;
    int r1[11], r2[11];
    for (int i = 1; i <= 10; ++i) r1[i] = r2[i] = 1;
    for (int k = 0; k < kChips; ++k) {
        s.g1[k] = static_cast<uint8_t>(r1[10]);
        s.g2[k] = static_cast<uint8_t>(r2[10]);
        const int f1 = r1[3] ^ r1[10];
        const int f2 = r2[2] ^ r2[3] ^ r2[6] ^ r2[8] ^ r2[9] ^ r2[10];
        // Shifting from the last stage down lets each stage take its neighbour's old value; the
        // feedback was computed before the shift for the same reason.
        for (int i = 10; i > 1; --i) {
            r1[i] = r1[i - 1];
            r2[i] = r2[i - 1];
        }
        r1[1] = f1;
        r2[1] = f2;
    }
    // Over one period the 1023 windows are the 1023 nonzero ten-bit values, so index 0 alone keeps
    // -1. The first chip of a window is its highest bit: the all-ones window 0x3FF is at chip 0.
    s.g1At.fill(-1);
    s.g2At.fill(-1);
    for (int k = 0; k < kChips; ++k) {
        int w1 = 0, w2 = 0;
        for (int j = 0; j < 10; ++j) {
            w1 = w1 << 1 | s.g1[(k + j) % kChips];
            w2 = w2 << 1 | s.g2[(k + j) % kChips];
        }
        s.g1At[w1] = static_cast<int16_t>(k);
        s.g2At[w2] = static_cast<int16_t>(k);
    }
    return s;
}

const Sequences& Seq()
{
    static const Sequences s = MakeSequences();
    return s;
}

// The words are joined first, so a field may straddle bit 32: first 30, width 3 takes the top two
// bits of low and the bottom bit of high.
uint32_t Field(uint32_t low, uint32_t high, int first, int width)
{
    const uint64_t v = (uint64_t{high} << 32 | low) >> first;
    return static_cast<uint32_t>(v & ((uint64_t{1} << width) - 1));
}

}  // namespace

VlbdrvControl VlbdrvDecodeControl(uint32_t low, uint32_t high)
{
    VlbdrvControl c;
    c.singleBit = Field(low, high, 1, 1) != 0;
    c.enhanced = static_cast<int>(Field(low, high, 8, 1));
    static constexpr int kSamples[4] = {1023, 1024, 2046, 2048};
    c.samplesPerMs = kSamples[Field(low, high, 9, 2)];
    c.spanMs = static_cast<int>(Field(low, high, 25, 2)) + 1;
    c.gates = static_cast<int>(Field(low, high, 27, 3)) * 2 + 1;
    c.channels = static_cast<int>(Field(low, high, 32, 4)) + 1;
    c.snapEnabled = Field(low, high, 40, 1) != 0;
    c.agc = Field(low, high, 47, 1) != 0;
    return c;
}

bool VlbdrvDecodeGold(uint32_t word, int* prn, double* codePhaseChips)
{
    const Sequences& s = Seq();
    const int g2 = static_cast<int>(word & 0x3FF), g1 = static_cast<int>(word >> 10 & 0x3FF);
    const bool half = (word >> 20 & 1) != 0;
    if (s.g1At[g1] < 0 || s.g2At[g2] < 0) return false;
    // the replica starts at chip -e of G1 and at chip -e - delay of G2
    const int e = (kChips - s.g1At[g1]) % kChips;
    // Example: G1 window at chip 1013 gives e = 10; G2 window at chip 1008 then gives 1023 - 1008
    // - 10 = 5, the G2 delay of PRN 1. The difference can be negative, hence the second modulo.
    const int delay = ((kChips - s.g2At[g2] - e) % kChips + kChips) % kChips;
    for (int p = 1; p <= 32; ++p) {
        if (sim::SimCaG2Delay(p) == delay) {
            *prn = p;
            *codePhaseChips = e - (half ? 0.5 : 0.0);
            // With e = 0 and the half-chip bit set the phase is -0.5, which wraps to 1022.5.
            if (*codePhaseChips < 0) *codePhaseChips += kChips;
            return true;
        }
    }
    return false;
}

double VlbdrvDecodeCarrier(uint32_t low, uint32_t high)
{
    // The step's low 8 bits are the top byte of low, its upper 16 bits the bottom half of high.
    // Step 1 decodes to about -0.061 Hz; 0xFFFFFF and 0 both decode to zero.
    const uint32_t step = (low >> 24 | (high & 0xFFFF) << 8) & 0xFFFFFF;
    constexpr double kFull = 16777215.0;
    if (step >= 0x800000) return (kFull - step) / kFull * 1023000.0;
    return -static_cast<double>(step) / kFull * 1023000.0;
}

// Bit 31 is the sign, the low 15 bits hold the period less one: 0x80050063 is period 100 with
// offset 5. A clear sign with magnitude 0 means no migration, so -1 ms has no encoding.
void VlbdrvDecodeMigration(uint32_t word, int* periodMs, int* offsetMs)
{
    const int magnitude = static_cast<int>(word & 0x7FFF);
    const bool positive = (word >> 31) != 0;
    *offsetMs = static_cast<int>(word >> 16 & 0x7FFF);
    if (!positive && magnitude == 0) {
        *periodMs = kStripNone;
        return;
    }
    const int v = magnitude + 1;
    *periodMs = v >= kStripNone ? kStripNone : (positive ? v : -v);
}

int VlbdrvNormGet(const uint32_t words[2], int channel)
{
    if (channel < 0 || channel > 15) return 0;
    const int bit = channel < 10 ? 3 * channel : channel == 10 ? 30 : 33 + 3 * (channel - 11);
    return static_cast<int>(Field(words[0], words[1], bit, 3));
}

void VlbdrvNormSet(uint32_t words[2], int channel, int value)
{
    if (channel < 0 || channel > 15) return;
    const int bit = channel < 10 ? 3 * channel : channel == 10 ? 30 : 33 + 3 * (channel - 11);
    uint64_t v = uint64_t{words[1]} << 32 | words[0];
    v &= ~(uint64_t{7} << bit);
    v |= uint64_t(value & 7) << bit;
    words[0] = static_cast<uint32_t>(v);
    words[1] = static_cast<uint32_t>(v >> 32);
}

double VlbdrvBlockWindowChips(double windowChips, int periodMs, int offsetMs, int blockStartMs)
{
    const int64_t v = periodMs < 0 ? -static_cast<int64_t>(periodMs) : periodMs;
    if (periodMs == kStripNone || v == 0 || v >= kStripNone) return windowChips;
    auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // Moves made before the capture are already in windowChips, so they are subtracted. Period
    // 100, offset 30, block at 250 ms: 280 / 100 - 30 / 100 = 2 moves, one chip earlier.
    const int64_t moves = floorDiv(int64_t{blockStartMs} + offsetMs, v) - floorDiv(offsetMs, v);
    double x = windowChips + (periodMs > 0 ? -0.5 : 0.5) * static_cast<double>(moves);
    x = std::fmod(x, static_cast<double>(kChips));
    return x < 0 ? x + kChips : x;
}

double VlbdrvBlockReplicaChips(double windowChips, int periodMs, int offsetMs, int blockStartMs, double ticksPerMs)
{
    // Example: 10 ppm fast and 1000 ms into the capture gives 0.01 ms, that is 10.23 chips.
    const double offMs = blockStartMs * (ticksPerMs / 16368.0 - 1.0);
    double x = VlbdrvBlockWindowChips(windowChips, periodMs, offsetMs, blockStartMs) - kChips * offMs;
    x = std::fmod(x, static_cast<double>(kChips));
    return x < 0 ? x + kChips : x;
}

double VlbdrvTicksPerMs(uint32_t cyclesInMsWord)
{
    constexpr double kNominal = 16368.0;
    const double ticks = cyclesInMsWord / 1e4;
    // 1000 ppm is far beyond any crystal: such a word is not a drift.
    return std::fabs(ticks / kNominal - 1.0) <= 1e-3 ? ticks : kNominal;
}

int VlbdrvAgcShift(int spanMs, double cn0)
{
    // Per component at shift 0: noise variance span, signal power span^2 C/N0 x 1 ms.
    const double span = spanMs;
    const double signal = cn0 > 0.0 ? span * span * std::pow(10.0, cn0 / 10.0) * 1e-3 : 0.0;
    // With span 1 and no signal the rms is 1 and the shift 4 (1 x 16 = 16); at 50 dB-Hz it is
    // about 10.05 and the shift stays 0.
    const double rms = std::sqrt(span + signal);
    int shift = 0;
    while (shift < 7 && rms * std::ldexp(1.0, shift + 1) <= 16.0) shift++;
    return shift;
}

int VlbdrvG1Chip(int i)
{
    return Seq().g1[((i % kChips) + kChips) % kChips];
}
int VlbdrvG2Chip(int i)
{
    return Seq().g2[((i % kChips) + kChips) % kChips];
}
