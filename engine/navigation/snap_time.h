// Snap-time bookkeeping of the navigation solution: the time step between
// epochs (from the navigation history or the snap times), the current and
// previous snap time, the per-epoch counters, trajectory copies, the copy of
// a measurement set into the context and the published work-pad sizes.
// Uses the runtime's history and time; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/navigation/tracking.h"
#include "engine/navigation/user_pos_traject.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/history.h"

constexpr uint32_t kTrackingMngrMemSize = 166912;           // bytes (0x28c00)
constexpr uint32_t kTrackingPredictionMemSize = 149664;     // bytes
constexpr double kDeltaTimeNoHistory = 0.999999941;         // s, history cannot be counted
constexpr double kDeltaTimeShortHistory = 0.9999999819994;  // s, fewer than 2 slots
constexpr double kWeekFoldLimit = 604750.0;                 // s
constexpr int32_t kCounterLimit = 2140000000;
constexpr int32_t kCounterRestart = 2000;

int32_t CopyVlUserPosTraject(const VlUserPosTraject* pSource, VlUserPosTraject* pDestination);
// Header and the first count (at most 33) entries; reserved header words and
// each entry's integration length stay as the destination had them.
void CopyRawResults(const RawResults* pSource, RawResults* pDestination);
int32_t ResetBadVelocitySituationResult(VlTracking* pContext, VlUserPosTraject* pTraject, double velNorth,
                                        double velEast, double velUp, double drift);
// pCopy[0] the newest slot's measurement set, pCopy[1] the one before.
int32_t DeltaTimeCalc(VlHistory* pHistory, RawResults* pCopy, double* pDeltaTime);
int32_t DeltaTimeLastSnapCalc(const AgpsTime* pCurrent, const AgpsTime* pPrevious, double* pDeltaTime);
void SetCurrPrevSnapsTime(AgpsTime* pCurrent, AgpsTime* pPrevious, const AgpsTime* pNew, int32_t epochCount);
void AdvanceAccumNumSnapsAtTerminate(VlTracking* pContext);
uint32_t TrackingMngrMemSize();
uint32_t TrackingPredictionMemSize();
