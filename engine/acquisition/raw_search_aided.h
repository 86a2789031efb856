// The aided non-coherent search managers: check a capture request, carve the
// engine's work area and profile buffer from the caller's pad, set the
// detection profile for the integration, run the centre pass and the +-1000 Hz
// side passes, pick or merge their results, and put the request back. Also
// the size functions the engine core sizes the job pads with. Uses the raw
// search engine, the acquisition records and the runtime's pad; never
// allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/raw_search.h"

// Trailing arguments of NCFIX_Mngr.
struct NcfixParams {
    int32_t remaining;  // bytes left in the pad; must be at least NCFIX_MemSize
    NcfixProfile* profile;
    uint16_t* pCount;
    SVDataCoarse* list;  // up to 10 entries
    uint8_t* pFound;
    float* pOffset;  // pass offset scratch; put back on return
    uint8_t mergeMode;
    uint8_t neverEarly;
    const volatile uint8_t* abortByte;  // any non-zero value cancels
};

// Trailing arguments of NcfixManagerAided.
struct NcfixAidedParams {
    int32_t remaining;
    NcfixProfile* profile;
    uint16_t* pCount;
    SVDataCoarse* list;
    uint8_t* pFound;
    float* pOffset;
    uint8_t controlMode;  // 0, 1: build the capture control; 2 and above: none
    const volatile uint8_t* abortByte;
    VlLockHandle resultLock;
    VlEventHandle captureEvent;
    const volatile uint32_t* capturedMs;
    uint8_t minSatCount;
    uint32_t copiedWord;
    uint32_t* progressMs;
};

constexpr int32_t VL_NCFIX_INVALID = -6;
constexpr int32_t VL_NCFIX_CANCELLED = -22;
constexpr int32_t VL_NCFIX_NO_ROOM = -3;

uint32_t NCFIX_ProfileSize(const NcfixProfile* profile);
uint32_t NCFIX_MemSize(const NcfixProfile* profile);
uint32_t AutonomousNCFIX_MemSize(const NcfixProfile* profile);

// 0 valid, -1 otherwise; a list of more than 10 is cut to 10 in the request.
int32_t Validity_Check_NCFix(NcfixRequest* req, const void* raw, uint8_t** ppCursor, const NcfixProfile* profile,
                             const uint16_t* pCount, const SVDataCoarse* list, const uint8_t* pFound,
                             const float* pOffset, int32_t remaining);

int32_t NCFIX_Mngr(void* context, NcfixRequest* req, const void* raw, uint8_t** ppCursor, const NcfixParams* params);
int32_t NcfixManagerAided(void* context, NcfixRequest* req, const void* raw, uint8_t** ppCursor,
                          const NcfixAidedParams* params);

int32_t Compare2_Hypothesis_Results(int32_t countA, const SVDataCoarse* listA, int32_t countB,
                                    const SVDataCoarse* listB,
                                    const NcfixProfile* profile);  // 0 A, 1 B
int32_t Compare3_Hypothesis_Results(int32_t countA, const SVDataCoarse* listA, int32_t countB,
                                    const SVDataCoarse* listB, int32_t countC, const SVDataCoarse* listC,
                                    const NcfixProfile* profile);  // 0, 1 or 2
void NCFix_ChunkLog(int32_t count, const SVDataCoarse* list, const NcfixProfile* profile);
// Doppler bins and passes of a search width (Hz).
void VlRawSearchWindow(int32_t widthHz, int32_t* pBins, int32_t* pPasses);
