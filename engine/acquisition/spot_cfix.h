// The spot coherent fix: the hot start's coherent search of a 512-ms capture.
// From the age of the satellites' last measurements it chooses a Doppler
// and code-phase scope per satellite; fresh knowledge is searched only
// inside that scope, old knowledge sends the capture to the full coherent
// fix. The spot path turns every Doppler bin into a code-domain spectrum
// once, then correlates, cuts out and wipes the bits off only the scope of
// each satellite. Uses the coherent fix engine's row transforms, peak
// records and analysis; works in the caller's work pad, whose published
// size covers every block it carves; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/cfix.h"
#include "engine/runtime/work_pad.h"

constexpr int32_t VL_SPOT_ERR_ARGUMENT = -2148;
constexpr int32_t VL_SPOT_SCOPES = 14;

// The saved-measurement time of a satellite (the engine record keeps one per PRN, index PRN - 1).
struct SpotSatAge {
    uint16_t week;
    uint32_t seconds;
};

// The cut matrix of one satellite: at most 32768 code samples (W rows of N).
constexpr uint32_t kSpotCutBytes = 32768u * sizeof(ComplexS16);
// The pad the engine core reserves: every block the search carves (the
// context, the satellite's plan, the cut matrix), each 8-aligned, and 8
// bytes for a pad that does not start aligned.
constexpr uint32_t kSpotCfixMemSize =
    VlWorkPadRound(sizeof(CFixContext)) + VlWorkPadRound(256) + VlWorkPadRound(kSpotCutBytes) + 8;

int32_t SpotCfix_MemSize();

// Scope arrays from the age of the satellites: the open count (Doppler 512
// with a code scope outside 32..64).
int32_t CalcCphDoppScopeSpot2(const AgpsAiding* aiding, const SpotSatAge* ages, uint16_t week, uint32_t seconds,
                              int16_t* dopplerScope, int16_t* codeScope);

int32_t SpotCFixMngr(uint32_t padWord, void* pad, uint32_t padSize, const uint16_t* samples, const CFixRequest* req,
                     int32_t L, const SpotSatAge* ages, uint16_t week, uint32_t seconds, uint32_t nanoseconds,
                     RawResults* results, const NcfixProfile* thresholds, int16_t* codeSamples, float driftPpm,
                     uint32_t flags, int16_t* strongCount, const volatile uint8_t* abortByte, uint8_t force);

int32_t SpotCFix(void* pad, uint32_t padSize, const uint16_t* samples, const CFixRequest* req, int32_t L,
                 RawResults* results, const NcfixProfile* thresholds, const int16_t* dopplerScope,
                 const int16_t* codeScope, int16_t* codeSamples, float driftPpm, uint32_t flags,
                 const volatile uint8_t* abortByte);
