// Divisions: sample helpers; the transform; the raw dump; the spectra; entries.
#include "engine/acquisition/raw_search_testmode.h"

#include <cmath>

#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/text.h"
#include "engine/runtime/work_pad.h"

namespace {

// Turns a raw capture into text lines for a caller-supplied sender, either as hexadecimal words or
// as summed magnitude spectra. The spectrum path takes 4096 words at a time through unpacking,
// mean removal, a fixed-point transform and a magnitude sum, and it sends and clears that sum once
// per group of blocks. The entry point clears the work pad and carves the shared buffers from it
// before any output, so the sum starts at zero and a pad that is too short ends the run before a
// line is sent.
constexpr uint32_t kNibbleShift[4] = {8, 12, 0, 4};
constexpr int32_t kLinesPerMs = 32;
constexpr int32_t kBinsPerLine = 16;

// Joins two bytes, low byte first, so neither the host's byte order nor the alignment of raw
// matters: bytes 1B E4 give 0xE41B.
uint16_t Word(const uint8_t* raw, int32_t i)
{
    return static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
}

// Divides by 512. The negative side is negated first because a plain right shift would round down:
// 256 gives 1 and -256 gives -1, while 255 and -255 both give 0.
int32_t RoundQ9(int64_t v)
{
    return static_cast<int32_t>(v >= 0 ? (v + 256) >> 9 : -((-v + 256) >> 9));
}

int16_t Sat16(int32_t v)
{
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// With a null sender the line is dropped and the processing still runs.
void Send(NcfixTestSendFn send, void* engine, const char* text)
{
    if (send != nullptr) send(engine, text);
}

}  // namespace

void Unpack_Testmode_1024(const uint8_t* rawWords, ComplexS16* out, int32_t* pNext, int32_t start)
{
    for (int32_t w = 0; w < kTestModeBlockWords; ++w) {
        const uint16_t word = Word(rawWords, start + w);
        for (int32_t s = 0; s < 4; ++s) {
            // Samples run upper byte first, and low nibble first within a byte. Word 0xE41B yields
            // the nibbles 4, E, B, 1.
            const uint32_t nib = (word >> kNibbleShift[s]) & 0xFu;
            out[4 * w + s].re = static_cast<int16_t>(3 - 2 * static_cast<int32_t>(nib & 3u));
            out[4 * w + s].im = static_cast<int16_t>(3 - 2 * static_cast<int32_t>(nib >> 2));
        }
    }
    if (pNext != nullptr) *pNext = start + kTestModeBlockWords;
}

void Pack_Testmode(const uint8_t* rawWords, uint16_t* out, int32_t index)
{
    const uint16_t w = Word(rawWords, index);
    uint16_t r = 0;
    for (int32_t byte = 0; byte < 2; ++byte) {
        const uint32_t b = (w >> (8 * byte)) & 0xFFu;
        // Whole fields trade places while the two bits inside a field keep their order: 0x01
        // becomes 0x40, where a full bit reversal would give 0x80.
        const uint32_t rev = ((b & 3u) << 6) | (((b >> 2) & 3u) << 4) | (((b >> 4) & 3u) << 2) | (b >> 6);
        r = static_cast<uint16_t>(r | (rev << (8 * byte)));
    }
    *out = r;
}

void DC_CANC(const ComplexS16* in, ComplexS16* out, int32_t p)
{
    const int32_t n = 1 << p;
    int32_t sumI = 0;
    int32_t sumQ = 0;
    for (int32_t i = 0; i < n; ++i) {
        sumI += in[i].re;
        sumQ += in[i].im;
    }
    // The shift rounds down, so a sum of -1 gives a mean of -1. Both sums are finished before the
    // first write, which lets in and out be the same array, as Spectra passes them.
    const int32_t mi = sumI >> p;
    const int32_t mq = sumQ >> p;
    for (int32_t i = 0; i < n; ++i) {
        out[i].re = static_cast<int16_t>(in[i].re - mi);
        out[i].im = static_cast<int16_t>(in[i].im - mq);
    }
}

void Four_Test(int32_t* buffer, int32_t p)
{
    const int32_t n = 1 << p;
    for (int32_t h = n / 2; h >= 1; h /= 2) {
        for (int32_t i = 0; i < h; ++i) {
            // The angle gives the twiddle for position i of a butterfly with span h, held as
            // integers scaled by 512. For h = 2 and i = 1 it is c = 0, s = -512.
            const double angle = -M_PI * i / h;
            const int32_t c = static_cast<int32_t>(std::round(std::cos(angle) * 512.0));
            const int32_t s = static_cast<int32_t>(std::round(std::sin(angle) * 512.0));
            for (int32_t g = 0; g < n; g += 2 * h) {
                int32_t* a = buffer + 2 * (g + i);
                int32_t* b = buffer + 2 * (g + i + h);
                // The differences must be taken before the sums overwrite a. They are 64-bit so
                // that the products with c and s do not overflow.
                const int64_t dr = static_cast<int64_t>(a[0]) - b[0];
                const int64_t di = static_cast<int64_t>(a[1]) - b[1];
                a[0] += b[0];
                a[1] += b[1];
                b[0] = RoundQ9(dr * c - di * s);
                b[1] = RoundQ9(dr * s + di * c);
            }
        }
    }
    // Decimation in frequency leaves bit-reversed order.
    int32_t* scratch = buffer + 2 * n;
    // Mirrors the p index bits: with p = 3, entry 1 goes to 4 and entry 3 to 6. Writing straight
    // into the lower half would destroy entries not yet read.
    for (int32_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (int32_t bit = 0; bit < p; ++bit) r |= ((static_cast<uint32_t>(i) >> bit) & 1u) << (p - 1 - bit);
        scratch[2 * r] = buffer[2 * i];
        scratch[2 * r + 1] = buffer[2 * i + 1];
    }
    VlMemoryCopy(buffer, scratch, static_cast<uint32_t>(n) * 8u);
}

void FFT_TestMode(const ComplexS16* in, ComplexS16* out, int32_t p, int32_t* buffer)
{
    const int32_t n = 1 << p;
    for (int32_t i = 0; i < n; ++i) {
        buffer[2 * i] = in[i].re;
        buffer[2 * i + 1] = in[i].im;
    }
    Four_Test(buffer, p);
    for (int32_t i = 0; i < n; ++i) {
        // A tone of amplitude 3.4 over 16384 points reaches about 55700, beyond 16 bits; the shift
        // brings it to about 1740.
        out[i].re = Sat16(buffer[2 * i] >> 5);
        out[i].im = Sat16(buffer[2 * i + 1] >> 5);
    }
}

void Noch_FFT_Data(const ComplexS16* spectrum, uint16_t* acc, int32_t p)
{
    const int32_t n = 1 << p;
    for (int32_t i = 0; i < n; ++i) {
        const double m = std::sqrt(static_cast<double>(spectrum[i].re) * spectrum[i].re +
                                   static_cast<double>(spectrum[i].im) * spectrum[i].im);
        // Adds to what is there, so the caller must zero acc before the first block of a group. A
        // value of (3, 4) adds 5.
        acc[i] = static_cast<uint16_t>(acc[i] + static_cast<uint16_t>(m));
    }
    // Mean removal works in whole steps and can leave a remainder in bin 0, which is dropped after
    // each block.
    acc[0] = 0;
}

namespace {

void RawDump(const NcfixRequest* req, const uint8_t* raw, NcfixTestSendFn send, void* engine)
{
    char line[128];
    Send(send, engine, "Snap data ouput Start");
    // A one-bit capture holds half the words of a two-bit one: dump only those.
    const int32_t lines = (req->sampleBits == 1 ? kLinesPerMs / 2 : kLinesPerMs) * req->integrationMs;
    for (int32_t i = 0; i < lines; ++i) {
        uint16_t w = 0;
        Pack_Testmode(raw, &w, 8 * i);
        // used marks where the next field goes. A full line is 9 + 7 x 5 = 44 characters, within
        // the buffer.
        int32_t used = VlStringFormat(line, sizeof(line), "Snap,%04x", w);
        for (int32_t k = 1; k < 8; ++k) {
            Pack_Testmode(raw, &w, 8 * i + k);
            used += VlStringFormat(line + used, sizeof(line) - static_cast<uint32_t>(used), ",%04x", w);
        }
        Send(send, engine, line);
        VlRawSearchSleep(1000);
        if (i % kLinesPerMs == kLinesPerMs - 1) Send(send, engine, "Snap data ouput 1ms");
    }
    Send(send, engine, "Snap data ouput End");
}

// area holds the samples, then the spectrum, then the 16-bit sums. The sums must be zero on entry,
// which the caller's clearing of the pad provides.
void Spectra(int32_t mode, const NcfixRequest* req, const uint8_t* raw, uint8_t* area, int32_t* fft,
             NcfixTestSendFn send, void* engine)
{
    ComplexS16* block = reinterpret_cast<ComplexS16*>(area);
    ComplexS16* spectrum = block + kTestModePoints;
    uint16_t* acc = reinterpret_cast<uint16_t*>(spectrum + kTestModePoints);
    char line[160];
    int32_t next = 0;
    // The division drops a partial block: 40 ms of two-bit data gives 2 blocks.
    const int32_t blocks = req->integrationMs / (req->sampleBits == 1 ? 32 : 16);  // words the capture holds
    for (int32_t b = 0; b < blocks; ++b) {
        Unpack_Testmode_1024(raw, block, &next, next);
        DC_CANC(block, block, kTestModeLog2);
        FFT_TestMode(block, spectrum, kTestModeLog2, fft);
        Noch_FFT_Data(spectrum, acc, kTestModeLog2);
        // Mode 2 sends after blocks 1, 3, 5 and mode 3 after 3, 7, 11. A group still incomplete
        // when the capture ends is not sent.
        const bool out = b != 0 && (mode == 2 ? (b % 2 == 1) : (b % 4 == 3));
        if (!out) continue;
        Send(send, engine, "Data Ouput Start");
        for (int32_t k = 0; k < kTestModePoints / kBinsPerLine; ++k) {
            int32_t used = VlStringFormat(line, sizeof(line), "Fre,%d", acc[kBinsPerLine * k]);
            for (int32_t j = 1; j < kBinsPerLine; ++j)
                used += VlStringFormat(line + used, sizeof(line) - static_cast<uint32_t>(used), ",%d",
                                       acc[kBinsPerLine * k + j]);
            Send(send, engine, line);
            VlRawSearchSleep(1000);
        }
        // Zeroes the sums for the next group; the samples and spectrum go too, but the next block
        // rewrites them anyway.
        VlMemoryClear(area, kTestModeSpectrumBytes);
        Send(send, engine, "Data Ouput End");
    }
}

}  // namespace

int32_t AutonomousNCFix_Mngr_test(NcfixRequest* req, int32_t testMode, const void* raw, uint8_t** ppCursor,
                                  int32_t remaining, uint16_t* pCount, uint8_t* pFound, float* pOffset,
                                  NcfixTestSendFn send, void* engine)
{
    if (req == nullptr || raw == nullptr || ppCursor == nullptr || *ppCursor == nullptr || remaining < 0) return -1;
    uint32_t left = static_cast<uint32_t>(remaining);
    int32_t status = VlMemoryClear(*ppCursor, left);
    uint8_t* area = nullptr;
    int32_t* fft = nullptr;
    int32_t r = VlWorkPadAllocate(&area, kTestModeSpectrumBytes, ppCursor, &left);
    // Both buffers are carved even for the raw dump, so mode 4 needs the same pad size. On failure
    // the result pointers are left unwritten.
    if (r == 0) r = VlWorkPadAllocate(&fft, kTestModeFftBytes, ppCursor, &left);
    if (r != 0) return r;
    const uint8_t* samples = static_cast<const uint8_t*>(raw);
    if (testMode == 4)
        RawDump(req, samples, send, engine);
    else
        Spectra(testMode, req, samples, area, fft, send, engine);
    if (pCount != nullptr) *pCount = 0;
    if (pFound != nullptr) *pFound = 0;
    if (pOffset != nullptr) *pOffset = 0.0f;
    return status;
}

int32_t DoAutonomousNCFix_testmode(int32_t testMode, void* context, NcfixRequest* req, const void* raw,
                                   const NcfixAutoParams* params, uint32_t coprocessorHandle, NcfixTestSendFn send,
                                   void* engine)
{
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_SP, "DoAutonomousNCFix_testmode:%d\n", testMode);
    if (testMode >= 2 && testMode <= 4) {
        // params is dereferenced here for the pad, so it is checked first; the other modes pass it
        // on as it came.
        if (params == nullptr || params->ppCursor == nullptr) return -1;
        return AutonomousNCFix_Mngr_test(req, testMode, raw, params->ppCursor, params->remaining, params->pCount,
                                         params->pFound, params->pOffset, send, engine);
    }
    (void)coprocessorHandle;  // no coprocessor branch here
    return AutonomousNCFix_Mngr(context, req, raw, params);
}
