// Test mode of the raw search for bench work on the front end: instead of a
// search, the capture goes out through the engine core's test-data channel as
// hexadecimal sample lines (mode 4) or as averaged 16384-point magnitude
// spectra (modes 2, 3); other modes run the autonomous search. Uses the
// autonomous search and the runtime's pad and text; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/raw_search_auto.h"

constexpr int32_t kTestModeLog2 = 14;  // 16384-point spectra
constexpr int32_t kTestModePoints = 1 << kTestModeLog2;
constexpr int32_t kTestModeBlockWords = 4096;  // 16 ms of 2-bit samples
constexpr uint32_t kTestModeSpectrumBytes = 327680;
constexpr uint32_t kTestModeFftBytes = 262176;

// The engine core's test-data sender (it appends the comma and sends a
// message of type 10); its result is not looked at.
using NcfixTestSendFn = int32_t (*)(void* engine, const char* text);

int32_t DoAutonomousNCFix_testmode(int32_t testMode, void* context, NcfixRequest* req, const void* raw,
                                   const NcfixAutoParams* params, uint32_t coprocessorHandle, NcfixTestSendFn send,
                                   void* engine);
// The output of modes 2 to 4; count, found byte and offset word end at 0.
int32_t AutonomousNCFix_Mngr_test(NcfixRequest* req, int32_t testMode, const void* raw, uint8_t** ppCursor,
                                  int32_t remaining, uint16_t* pCount, uint8_t* pFound, float* pOffset,
                                  NcfixTestSendFn send, void* engine);

// 4096 words from word `start` to 16384 samples (levels +3, +1, -1, -3);
// *pNext = start + 4096.
void Unpack_Testmode_1024(const uint8_t* rawWords, ComplexS16* out, int32_t* pNext, int32_t start);
// The four 2-bit fields of each byte of word `index` in reverse order.
void Pack_Testmode(const uint8_t* rawWords, uint16_t* out, int32_t index);
// Subtracts the mean (sum >> p) of I and of Q from 2^p samples.
void DC_CANC(const ComplexS16* in, ComplexS16* out, int32_t p);
// 2^p-point transform (Four_Test), each part >> 5 saturated to 16 bits;
// buffer: 4 x 2^p int32.
void FFT_TestMode(const ComplexS16* in, ComplexS16* out, int32_t p, int32_t* buffer);
// In-place radix-2 forward transform of 2^p complex values (I, Q pairs in
// buffer[0 .. 2^(p+1))), Q9 twiddles rounded half away from zero, no scaling
// per stage; the values are 32-bit, so no stage can overflow. The second half
// of the buffer is the reordering scratch.
void Four_Test(int32_t* buffer, int32_t p);
// acc[i] += trunc(|spectrum[i]|), then acc[0] = 0.
void Noch_FFT_Data(const ComplexS16* spectrum, uint16_t* acc, int32_t p);
