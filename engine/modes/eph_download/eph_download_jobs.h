// Jobs of the ephemeris-download handlers that no mode machine runs: the
// autonomous NCFIX search (job 7 on "JENF") over the satellites not
// predicted, whose finds join the download list, and the navigation-frame
// job (job 8 on "JOBE") with its bit buffers, TLM hand-over and first-
// position candidate refresh. They are the autonomous start's own jobs.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/core/mode_helper_state.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/runtime/jobs_executor.h"

// Job 7: context the engine record.
int32_t HandleAutonomousNcfix(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
int32_t AutonomousNcfixSF(VlAgpsData* pData, AdditionSearchJob* pJob, void* pWorkPad, uint32_t workPadSize,
                          const FmReqSatsList* pList, RawResults* pResults, const std::atomic<uint8_t>* pCancel);
// PRNs 1 to 32, the predicted ones marked to be skipped, into the search list.
int32_t CreateNcfixReqSatList(VlAgpsData* pData);

// Job 8: context the engine record, the job a strip slot.
int32_t HandleAutonomousFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
// Two buffers of bitCount bytes rounded up to 8 (owner "EPHDL", "DiffBits").
int32_t HandleFrameAlocateMemory(VlAgpsData* pData, uint32_t bitCount);
int32_t HandleFrameFreeMemory(VlAgpsData* pData);
int32_t RefreshFrameForInitialPosition(VlAgpsData* pData, const FmStripJobSlot* pSlot, float edgeMs, int16_t howIndex,
                                       int32_t extraWord);
int32_t SendTlmDataToAdm(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint32_t tlmWord);
