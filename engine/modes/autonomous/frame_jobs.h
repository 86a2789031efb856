// Navigation-frame jobs of the autonomous start: the strips each satellite
// saved during the HOW capture (job 12, re-timed once GPS time is known) and
// during the subframe download captures (job 8) are decoded on "JOBE": bit
// edge, data bits, HOW, subframes 1 to 3 merged into the satellite's
// extracted-data slot, navigation bits, TLM word and, once complete, its
// ephemeris handed to the aiding data manager. The jobs also feed the
// first-position candidate list with each satellite's bit edge and HOW
// position. SendJobsToProcessSM and DownloadSubFrameProcessJobs post them
// from "_FM_". Every mask both threads touch is an atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/acquisition/how_match.h"
#include "engine/core/agps_data.h"
#include "engine/core/results_list.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_FRAME_SYNC_BITS = 311;    // bit buffers of job 12
constexpr uint32_t FM_FRAME_BITS = 358;         // bit buffers of job 8
constexpr int32_t FM_FRAME_BIT_SYNC_MS = 3072;  // strip the bit edge is found on
constexpr int32_t FM_FRAME_SHORT_DETECT_MS = 3072;
constexpr int32_t FM_FRAME_LONG_DETECT_MS = 6220;
constexpr int32_t FM_FRAME_JOB_WORD = 3;          // priority of the posted jobs
constexpr int16_t FM_FRAME_HOW_INDEX_MAX = 32;    // larger HOW indexes are not used
constexpr uint8_t FM_FRAME_EARLY_BLOCKS_MIN = 3;  // early blocks that give a bit edge
constexpr uint32_t FM_INITIAL_POS_ENTRIES = 18;
constexpr int32_t FM_FRAME_MERGE_LIMIT = 10;
constexpr uint8_t FM_HOW_VALIDATION_MIN_QUALITY = 45;
constexpr float FM_FRAME_DOWNLOAD_LEAD_S = 0.72f;
constexpr uint8_t FM_FRAME_DOWNLOAD_ALIGNMENT = 60;  // 0.1 s
constexpr uint16_t FM_FRAME_DOWNLOAD_DETECTION_MS = 512;
constexpr uint32_t FM_FRAME_DOWNLOAD_BLOCK_MS = 512;

// The re-timing of a strip job slot once GPS time is known (the
// subframe, capture length and block counts of a slot are the capture's:
// the autonomous region's and the HOW capture's per-slot records).
struct FmFrameSlotTiming {
    int32_t sampleOffset;   // first sample the bits are detected from
    int32_t wholeMsOffset;  // from the strip time to the re-timed reference
    float restMs;           // the offset's sub-millisecond rest
    AgpsTime firstBlockTime;
};

// What a frame job reads of its slot.
struct FmFrameSlotInfo {
    uint8_t subframeIndex;     // 0..4: subframe of the frame the strip starts in
    uint32_t captureLengthMs;  // strip samples (1 ms each)
    uint8_t earlyBlocks;       // blocks measured among the first six
    float snr;                 // dB
    FmFrameSlotTiming timing;
};

struct VlFrameJobsState {
    FmFrameSlotTiming slots[FM_STRIP_SLOTS];
    std::atomic<uint32_t> howValidationMask;
    std::atomic<uint32_t> howValidationCount;
    std::atomic<uint32_t> tlmWordByPrn[32];  // 0: not yet extracted
    int16_t roundedEdgeByPrn[32];
    HowMergeRecord howMerge[32];
    // The candidates as the engine core keeps them; the first position's
    // list (autonomous region) mirrors every change.
    FmInitialPosEntry candidates[FM_INITIAL_POS_ENTRIES];
    uint32_t queuedJobs[2];  // "JOBE", "JENF" after the last posting
    VlHardwareTimeRef oldReference;
    int32_t offsetWholeMs;
    float offsetRestMs;
    uint16_t detectionLengthMs;  // of the coming download captures
    uint32_t blockStepMs;
    // The running job's bit buffers ("EPHDL"/"DiffBits"): transitions and
    // their confidences.
    uint8_t* diffBits;
    uint8_t* dataBits;
    uint32_t bitBufferBytes;
    // Extracted-data slots whose satellite gets satellite-side ephemeris: its
    // broadcast one is collected again once stored.
    uint8_t saEphemerisMark[FM_EXTRACTED_SLOTS];
    // Per PRN: 0x80 once a HOW was read, with its alert (bit 1) and
    // anti-spoofing (bit 0) flags.
    uint8_t howFlagsByPrn[32];
};

// The engine's state (one engine per process).
VlFrameJobsState* VlFrameJobsOf(VlAgpsData* pData);
void VlFrameJobsReset(VlAgpsData* pData);

// SendJobsToProcessSM (2 states).
extern const VlStateMachine kVlSendJobsToProcessMachine;
int32_t SubFrameSendJobs(void* pUserData, void* pContext, int32_t previousResult);
int32_t SendInitialPositionJob(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadSubFrameProcessJobs(void* pUserData, void* pContext, int32_t previousResult);
// The view of strip job slot index the frame jobs work on.
FmFrameSlotInfo FmFrameSlotInfoOf(VlAgpsData* pData, int32_t index);
// Index 0..3 of the first free first-position job block (cleared), or -1.
int32_t GetInitialPositinJobIndex(VlAgpsData* pData);

// Jobs 8 and 12 ("JOBE"): context the engine record, the job a strip slot.
namespace vlmodes {
int32_t HandleFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
int32_t HandleFrameInTimeSync(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes

// Re-extracts the HOW at the known (or searched) position of the running
// job's bits; a satellite whose HOW fails everywhere with good bits joins
// the HOW-validation mask.
int32_t HowValidation(VlAgpsData* pData, void* pWorkPad, uint32_t workPadSize, uint8_t prn, const AgpsTime* pStripTime,
                      int16_t howIndex, uint8_t howKnown, int32_t bitCount);
// The HOW index a correlation gives the candidate list: true with *pIndex
// (whole bits of edge + offset, less 31) when edge + offset (ms, the offset
// counted from the bit edge) lies strictly between 660 and 760 ms.
bool FmHowCorrelationIndex(float edgeMs, float offsetMs, int16_t* pIndex);
// Correlates the predicted HOW bits with the slot's 2-ms strip; a HOW in
// the window goes to the candidate list. The correlation's result.
int32_t HowCorrelation(VlAgpsData* pData, FmStripJobSlot* pSlot, const uint8_t* pStrip, float edgeMs, void* pWorkPad,
                       uint32_t workPadSize);
// Updates (or takes) the PRN's candidate entry; a change clears its bits in
// the bit-sync request mask and the candidate mask. 1 changed, else 0.
int32_t InitialPositionBitSyncUpdate(VlAgpsData* pData, const FmStripJobSlot* pSlot, float edgeMs, int16_t howIndex,
                                     int32_t extraWord);
// The PRN's TLM word as TLM data at the strip time. FmSetData's result.
int32_t FmSendTlmDataToAdm(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint32_t tlmWord);
// The job's two bit buffers of bitCount bytes (rounded up to 8); -1 when
// either cannot be had (nothing kept then).
int32_t HandleFrameMemoryAllocate(VlAgpsData* pData, uint32_t bitCount);
int32_t HandleFrameMemoryFree(VlAgpsData* pData);
// The 240 data bits (10 words x 24, upright) of a decoded subframe in the
// navigation-bits layout, from the merged words 3..10, the TLM word and the
// HOW of the detected bits at TLM position start (or the time of week).
void FmFrameSubframeDataBits(const uint32_t* pWords3To10, uint32_t tlmWord, uint32_t howWord, uint8_t* pOut30);
