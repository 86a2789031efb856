// The engine's text helpers: bounded copies and comparisons with the engine's
// result convention, a splitting tokenizer, number text (with unit suffixes)
// to integers, floating point and GPS time offsets, and the unit table
// gValueType. Reaches the C library only through os/os_string; never
// allocates.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/lookup.h"

constexpr int32_t VL_STRING_EQUAL = 0;
constexpr int32_t VL_STRING_AFTER = -100;   // a sorts after b
constexpr int32_t VL_STRING_BEFORE = -101;  // a sorts before b

uint32_t VlStringLength(const char* s);  // 0 for null
char* VlStringFindChar(const char* s, char c);
char* VlStringFindLastChar(const char* s, char c);
char* VlStringFindCharSet(const char* s, const char* set);
char* VlStringFindString(const char* s, const char* pattern);
// n 0 or >= length + 1: the whole text with terminator; otherwise exactly n
// characters and no terminator. -1 for null.
int32_t VlStringCopy(char* dst, const char* src, uint32_t n);
char* VlStringConcat(char* dst, const char* src);
// n characters, or for n 0 the longer of the two lengths; 0, -100 or -101;
// -1 for null.
int32_t VlStringEqual(const char* a, const char* b, uint32_t n);
// snprintf: the full text's length (more than size when cut); 0 for a null
// buffer or format or an encoding error.
int32_t VlStringFormat(char* buffer, uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int32_t VlStringFormatV(char* buffer, uint32_t size, const char* format, va_list args);

constexpr uint32_t VL_TOKENIZER_SET_MAX = 15;  // characters per set

// Splits a text in place; the caller owns it and must not use a token after
// the next call.
struct VlStringTokenizer {
    char* text;
    uint32_t length;
    char separators[VL_TOKENIZER_SET_MAX + 1];
    char quotes[VL_TOKENIZER_SET_MAX + 1];
    uint32_t position;
    char saved;  // character replaced by the last cut
};

int32_t VlStringTokenizerInit(VlStringTokenizer* pTok, char* text, const char* separators, const char* quotes);
// 0 and the next token; -8 at the end, -9 when only separators are left.
int32_t VlStringTokenizerNext(VlStringTokenizer* pTok, char** ppToken);

// Unit suffixes of number text (13 rows): multipliers, except that SEC, MSEC,
// USEC and NSEC (1 to 4) select the unit of a GPS time offset.
extern const VlLookupRow gValueType[];

int32_t VlStringCharToDigit(char c, uint32_t base, uint32_t* pDigit);  // -18 bad digit
int32_t VlStringToU32(const char* text, uint32_t* pValue);
int32_t VlStringToU16(const char* text, uint16_t* pValue);  // -1 when it does not fit
int32_t VlStringToU8(const char* text, uint8_t* pValue);    // -1 when it does not fit
int32_t VlStringToS32(const char* text, int32_t* pValue);
int32_t VlStringToU64(const char* text, uint64_t* pValue);
// Always 0; text that does not parse to its end gives 0.0.
int32_t VlStringToFloat(const char* text, float* pValue);
int32_t VlStringToDouble(const char* text, double* pValue);
// Sum of "<number><unit>" terms (no unit: milliseconds); -9 for an unknown
// unit (the term then counts as milliseconds).
int32_t VlStringToGpsTime(const char* text, AgpsTime* pTime);

// Longest text VlStringGpsTimeToString writes, with terminator.
constexpr uint32_t VL_GPS_TIME_TEXT_MAX = 40;
// "%dW", "%dSEC", "%dNSEC" of the non-zero fields, "0NSEC" when all are 0;
// buffer must hold VL_GPS_TIME_TEXT_MAX bytes.
int32_t VlStringGpsTimeToString(uint16_t week, uint32_t seconds, uint32_t nanoseconds, char* buffer);
