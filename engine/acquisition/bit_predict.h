// Navigation data-bit prediction: the bits a satellite sends at a given time,
// from the time of week (HOW), the stored TLM word and the stored data bits
// of subframes 1 to 3 (re-encoded with their parity), in the data-bit form
// (1 for bit value 1, 255 for bit value 0, 0 for no prediction). Reads the
// TLM and navigation-bits collections of the aiding data; keeps no state,
// never allocates, never writes outside the caller's output.
#pragma once

#include <cstdint>

#include "engine/aiding/gps_bits.h"
#include "engine/aiding/tlm.h"

constexpr int32_t VL_PREDICT_BUFFER_BYTES = 60;  // TLM bits 0..29, HOW bits 30..59
constexpr int32_t VL_PREDICT_HOW_BITS = 22;      // HOW data bits before d23, d24 and parity
constexpr int32_t VL_PREDICT_WORD_BITS = 30;
constexpr int32_t VL_PREDICT_SUBFRAME_BITS = 300;
constexpr uint32_t VL_PREDICT_TOW_COUNTS = 100800;  // 6-s counts in a week
constexpr uint8_t VL_BIT_PLUS = 1;                  // bit value 1
constexpr uint8_t VL_BIT_MINUS = 255;               // bit value 0
constexpr uint8_t VL_BIT_NONE = 0;

// 22 HOW bits of the subframe starting at tow (s); *pValid = 1.
int32_t HowDataBitsGenerator(uint32_t tow, uint8_t antiSpoof, uint8_t* pOut, uint8_t* pValid);
// HOW bits still ahead of the receiver time week/s/ns; *pCount of them.
int32_t HowDataBitsGenerator1(uint16_t week, uint32_t seconds, uint32_t nanoseconds, uint8_t antiSpoof, uint8_t* pOut,
                              uint8_t* pValid, int32_t* pCount);
// 30 bits of the stored TLM word of prn; the preamble and 22 x +1 with
// *pValid = 0 when the record is missing or does not start with the preamble.
int32_t GetAgpsTLMBits(uint32_t unused, uint8_t prn, const VlAgpsTlmCollection* pTlm, uint8_t* pOut, uint8_t* pValid);
// Completes the HOW of a 60-byte buffer (bytes 30..51 its data bits) with
// d23, d24 and parity against the TLM's D29*, D30* in bytes 28, 29.
int32_t CalcCheckSum(uint8_t* pBuffer, uint8_t tlmValid);
// 22 bits sent over the 440 ms from tow (s) into pOut (60 bytes cleared).
int32_t DataBitsGenerator(uint32_t tow, uint8_t antiSpoof, uint8_t prn, uint8_t ephemerisBits, const VlGpsBits* pBits,
                          uint8_t* pOut, uint8_t* pValid);
// Up to 22 stored subframe 1..3 bits from a capture starting at receiver
// time week/s/ns, lengthMs long; *pCount bits written.
int32_t GetEphemerisFrameBits(uint16_t week, uint32_t seconds, uint32_t nanoseconds, uint8_t prn,
                              const VlGpsBits* pBits, uint8_t* pOut, int32_t lengthMs, int32_t* pCount);
// Transmitted bits start.. of one stored 30-byte subframe, at most limit,
// never past the subframe's 300 bits; *pCount bits written.
int32_t ConvertCompressBitsToRealBits(const uint8_t* pBlock, uint8_t* pOut, int32_t limit, uint16_t start,
                                      int32_t* pCount);

// The 30-bit word (D1 in bit 29) sent for data24 (d1 in bit 23) after a word
// ending in prev (D29* << 1 | D30*); solve sets d23, d24 so D29 = D30 = 0.
uint32_t VlBitPredictEncodeWord(uint32_t data24, uint32_t prev, bool solve);
// The 300 transmitted bits (0/1) of a stored subframe block.
void VlBitPredictSubframe(const uint8_t* pBlock, uint8_t* pBits300);
