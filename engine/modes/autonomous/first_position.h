// The first position of the autonomous start (job 17 on "JOBE"): from the
// best measurement set the snap service kept and the satellites whose bit
// timing and ephemeris are known, the first fix without position aiding, its
// DOP gate, and on success the drift, clock bias and reference position the
// fine sync takes, with a running subframe capture cut so the download ends.
// Works on the engine record and the autonomous region; the job's four
// blocks are the region's.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"

// Capture kinds of the subframe download (the snap kind word).
constexpr uint32_t FM_SNAP_KIND_SUBFRAME_SHORT = 1;
constexpr uint32_t FM_SNAP_KIND_SUBFRAME_LONG = 2;
// Above this many stored ephemerides without a position the mode starts over.
constexpr uint32_t FM_FIRST_POSITION_EPHEMERIS_LIMIT = 6;
constexpr double FM_FIRST_POSITION_L1_HZ = 1.57542e9;

namespace vlmodes {
// Job 17. The job header must be one of the region's initialPositionJobs
// (-1 otherwise); the work pad is NavFirstFixAutonomous_MemSize bytes. 0.
int32_t HandleInitialPosition(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes

// The candidates compacted, the set reduced to satellites with a candidate
// and valid ephemeris. -1 for a missing set; -3 when the mode flags do not
// ask for a position, fewer than 3 candidates or satellites remain.
int32_t PrepareForInitialPosition(VlAgpsData* pData, RawResults* pSet, uint32_t* pValidEphemerisMask,
                                  uint32_t* pBitSyncMask);
// The week of a time taken from the reference (the download's ephemeris
// week) when both are set; an unset reference would give week 0 or 65535.
void VlFirstPositionWeekCorrect(AgpsTime* pTime, const AgpsTime& reference);
// Keeps the entries whose PRN is in the mask, packed from the first. -1 for
// a missing set.
int32_t RemoveSatellitesWithoutEphemeris(RawResults* pSet, uint32_t prnMask);
