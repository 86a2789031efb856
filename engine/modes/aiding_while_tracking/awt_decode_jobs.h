// Decoding jobs of the downloads while tracking, run on "JOBE" once a
// download capture has filled its strip slots: the ephemeris subframes 1 to
// 3 (job types 0-2) and the TLM word (job type 6). Each turns the slot's
// joined 2-ms prompt strip into data bits, decodes them and stores what it
// got in the aiding data manager, and follows the need masks of the
// downloads so that the next cycles know what is still missing. Also the bit
// timing of a strip, which the almanac job shares. Uses the engine core's
// strip slots, bit detection, merger and aiding adoption; allocates one
// small scratch block per job and frees it before returning.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"

constexpr int32_t FM_AWT_EPH_STRIP_MS = 5320;  // a subframe capture
constexpr int32_t FM_AWT_ALM_STRIP_MS = 5632;  // 11 blocks of 512 ms
constexpr int32_t FM_AWT_TLM_STRIP_MS = 1536;  // 3 blocks of 512 ms
constexpr uint8_t FM_AWT_STRIP_SPAN_MS = 2;    // the download strips' time-sample span
constexpr uint32_t FM_AWT_EPH_SCRATCH = 1020;
constexpr uint32_t FM_AWT_TLM_SCRATCH = 160;
constexpr float FM_AWT_LIGHT_SPEED = 299792448.0f;  // m/s as the strips are timed

// Where the data bits start in a slot's strip.
struct VlAwtBitTiming {
    int32_t bitOffset;    // 2-ms samples to the first bit edge
    int16_t tlmPosition;  // TLM position of the subframe the strip is aimed at, in the detected bits
};
// From the capture start (GPS time) and the predicted pseudo-range (m):
// the offset is floor((travel - (ms mod 20) - 60) / 2 + 0.5), 0 when
// negative. The TLM position counts in the merger's convention (transition
// k ends bit k) and points at the TLM of the subframe whose first half holds
// the first bit, else at the next one.
VlAwtBitTiming VlAwtStripTiming(const AgpsTime& capture, float pseudoRangeM);

// The strip slot a job is, and its index; null for a job that is not one of
// the record's slots.
FmStripJobSlot* VlAwtJobSlot(VlAgpsData* pData, VlJob* pJob, int32_t* pIndex);

// Bit detection over lengthMs of the slot's strip into the flag and
// confidence buffers (capacity bits each); the bit-extraction pointers of
// the record point at them while it runs. *pCount the transitions found.
// The detector's result; -1 for null arguments, -5 for a pad too small.
int32_t VlAwtDetectStrip(VlAgpsData* pData, FmStripJobSlot* pSlot, float pseudoRangeM, void* pPad, uint32_t padSize,
                         int32_t lengthMs, uint8_t* pFlags, uint8_t* pConfidences, int32_t capacity, int16_t* pCount);
// Drops the record's bit-extraction pointers (the scratch is about to go).
void VlAwtReleaseBitPointers(VlAgpsData* pData);

namespace vlmodes {

// Job types 0, 1, 2: one ephemeris subframe of one satellite. Returns the
// result of freeing the scratch (decoding failures only set the need again).
int32_t HandlerEphSubFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
// Job type 6: the TLM word of one satellite.
int32_t HandleTlmProcess(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);

}  // namespace vlmodes
