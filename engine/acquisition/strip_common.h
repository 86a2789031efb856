// Decisions shared by the strip correlators and the non-coherent search:
// detection thresholds by integration length, the strip correlators'
// argument checks, the interferer test on a power map, and the removal of
// smeared satellites (cross-correlation images of a strong one). Uses the
// acquisition records, thresholds record and the runtime's work pad.
// Stateless; never allocates (scratch comes from the caller's pad).
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/snap_channel.h"
#include "engine/acquisition/thresholds.h"

constexpr uint8_t VL_SMEARED_PRN = 250;  // marks a smeared measurement

// Threshold tables (dB) by integration length (ms): the value of the last row
// whose breakpoint is at or below ms, the first row below the first one.
float NC_Threshold(int32_t ms);
float NC_Threshold4NCFIX(int32_t ms);
float NCFIX_Threshold_dBAboveNoise(int32_t ms);
float NC_Smear_Threshold_Define(int32_t ms);
float C_Threshold(int32_t ms);

// Argument checks of the strip correlators: 0 or -1. A channel whose bit-edge
// offset is outside -20..20 gets offset 1 and the check fails at once.
int32_t Test_STC_Parameter_Validity(int32_t gates, const uint16_t* pCount, const SVDataCoarse* results,
                                    FmSnapChannel* channels, int32_t channelCount, const void* strip, int32_t snapMs,
                                    int32_t bitAligned, int32_t spanMs, const void* workArea,
                                    const NcfixProfile* profile);
// The same with one channel allowed (coherent correlator).
int32_t Test_STC_C_Parameter_Validity(int32_t gates, const uint16_t* pCount, const SVDataCoarse* results,
                                      FmSnapChannel* channels, int32_t channelCount, const void* strip, int32_t snapMs,
                                      int32_t bitAligned, int32_t spanMs, const void* workArea,
                                      const NcfixProfile* profile);

struct InterferenceQuery {
    int32_t rows;       // rows of the power map
    int32_t rowLength;  // not read by the test
    int32_t peakRow;
    int32_t peakColumn;
    int32_t threshold;   // power level
    int32_t countLimit;  // more rows above the level than this: interference
};

// 1 when the peak's column is an interferer (the column is then set to 1, so
// it drops out of later maximum searches), else 0 with the map unchanged.
int32_t FindInterfearence(int32_t* map, const InterferenceQuery* query, int32_t rowStride);

// Runs the eleven smeared-satellite passes over results[0..*pCount): 0, -1
// for a null list or count or span 0, -3 when the pad cannot hold a pass's
// scratch (earlier passes keep their effect). The pad is taken by value.
int32_t SpFindSmearedSVs(SVDataCoarse* results, uint16_t* pCount, int32_t spanMs, const void* unused,
                         uint8_t* padCursor, uint32_t padRemaining);
// One pass: 0 or -3.
int32_t FindSmearedSVs2(SVDataCoarse* results, uint16_t* pCount, int32_t spanMs, uint8_t strongKind1,
                        uint8_t strongKind0, uint8_t toleranceHz, uint8_t weakBelow, uint8_t victimMode,
                        uint8_t* padCursor, uint32_t padRemaining);

// x reduced into [0, m) by repeated subtraction or addition of m.
float mod_float(float x, float m);
// Copies count 32-bit words; -6 for a null destination.
int32_t copyVec(const int32_t* source, int32_t* destination, int32_t count);
// Copies kind, PRN, status, code phase, Doppler and SNR of count records.
int32_t CopySTCMeasure(const SVDataCoarse* source, SVDataCoarse* destination, int32_t count);
