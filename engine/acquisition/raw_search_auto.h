// The autonomous non-coherent search: the request's own satellites first, then
// every candidate PRN through 1-kHz Doppler windows (0, +1, -1, +2 kHz ...),
// seven at a time over one column store; detections seen in several windows
// are resolved and the list comes back sorted by SNR. With a wanted count of 0
// it confirms the request's list with the aided manager. Uses the raw search
// engine and managers, the records and the runtime's pad; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/raw_search_aided.h"

constexpr int32_t kNcfixCandidates = 32;
constexpr int32_t kNcfixAutoMaxResults = 32;
constexpr float kNcfixDriftLimitMax = 4.3f;  // ppm
constexpr int32_t kNcfixMaxWindows = 29;
constexpr int32_t VL_NCFIX_AUTO_INVALID = -2049;

// PRN candidate table of the caller (copied before use).
struct NcfixCandidateTable {
    uint16_t count;
    int16_t prns[kNcfixCandidates];
    uint8_t tail[36];  // tail[i + 2]: non-zero excludes candidate i
};
static_assert(sizeof(NcfixCandidateTable) == 102, "candidate table layout");

// Arguments of the autonomous search after the request and the samples.
struct NcfixAutoParams {
    uint8_t** ppCursor;
    int32_t remaining;
    NcfixProfile* profile;
    float driftLimitPpm;  // clamped to 4.3
    uint16_t* pCount;
    SVDataCoarse* results;  // up to 32
    uint8_t* pFound;
    float* pOffset;
    uint8_t* pWanted;  // 0: confirm the request's list; at most 32
    const AgpsAiding* aiding;
    const NcfixCandidateTable* candidates;
    const volatile uint8_t* abortByte;  // any non-zero value cancels
    int8_t windowCount;                 // 0: from the drift limit
    uint8_t mergeMode;
    uint8_t selection;
};

// Scratch of one call, carved after the pad is cleared.
struct NcfixAutoScratch {
    SVDataCoarse listA[VL_RAW_RESULTS_MAX];
    SVDataCoarse listB[VL_RAW_RESULTS_MAX];
    AgpsAiding aidingCopy;
    AgpsAiding working;
    NcfixCandidateTable table;
    int16_t index[VL_RAW_RESULTS_MAX];
    SVDataCoarse listC[VL_RAW_RESULTS_MAX];
    uint32_t countWord;
    float keys[VL_RAW_RESULTS_MAX];
    uint8_t codeCache[kNcfixNoisePrns * kNcfixCodeCacheSlotBytes];
};
constexpr uint32_t kNcfixAutoExtraBytes = 235224;  // scratch and engine work area beside the profile buffer

int32_t AutonomousNCFix_Mngr(void* context, NcfixRequest* req, const void* raw, const NcfixAutoParams* params);
// Coprocessor handle 0 (the only one this chip has) runs the search; -2
// otherwise.
int32_t DoAutonomousNCFix(void* context, NcfixRequest* req, const void* raw, const NcfixAutoParams* params,
                          uint32_t coprocessorHandle);
int32_t Short_Validity_Check_NCFix(const NcfixRequest* req);  // -1 or 0
int32_t searchSVidFound(uint8_t prn, const SVDataCoarse* list,
                        int32_t count);  // 32767 when confirmed
// Window w (1-based) centre in Hz: 0, +1000, -1000, +2000 ...
int32_t VlRawSearchWindowCentre(int32_t w);
int32_t VlRawSearchWindowCount(int8_t requested, float driftLimitPpm);
