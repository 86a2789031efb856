// Almanac job of the downloads while tracking (job types 3 and 4 on "JOBE"):
// decodes the subframe-4 or subframe-5 page one satellite's strip carries, an
// almanac page, the ionosphere and UTC page or a page 25. An almanac record
// is stored only once the page-25 reference (week and toa) of the satellite
// that sent it is known; until then it waits in the staging area. Page 25
// also applies the broadcast health to the stored almanac and ephemeris. The
// page-25 state lives here, one per engine; "_FM_" clears it through
// ClearAlmanacPage25Data. Uses the strip timing of the decoding jobs, the
// page decoder and the aiding data manager; one scratch block per job.
#pragma once

#include <cstdint>

#include "engine/acquisition/almanac_pages.h"
#include "engine/aiding/almanac.h"
#include "engine/aiding/ionosphere.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"

constexpr uint32_t FM_AWT_ALM_SCRATCH = 720;
constexpr uint8_t FM_AWT_TOA_NONE = 255;
constexpr uint8_t FM_AWT_TOA_LAST = 148;  // the last toa of a week (x 4096 s) and one over
constexpr uint32_t FM_AWT_PAGE25_RECEIVED = 0x1;
constexpr uint32_t FM_AWT_PAGE_SOURCES = 33;  // PRN 1..33, index PRN - 1

// A satellite's page-25 reference: the almanac week and time it belongs to.
struct VlAwtPage25Reference {
    uint8_t toa;   // 4096 s; FM_AWT_TOA_NONE: not received
    int16_t week;  // full week
};

// An almanac record waiting for its page-25 reference.
struct VlAwtStagedAlmanac {
    uint8_t svId;
    int16_t week;
    uint8_t toa;  // FM_AWT_TOA_NONE: empty
    AlmanacData record;
    uint8_t sourcePrn;
};

struct VlAwtPage25State {
    Page25Record records[FM_AWT_PAGE_SOURCES];  // per source PRN, as the decoder keeps it
    VlAwtPage25Reference references[FM_AWT_PAGE_SOURCES];
    VlAwtStagedAlmanac staged[FM_AWT_PAGE_SOURCES];  // index SV - 1
    uint32_t stagedCount;
    uint32_t flags;            // FM_AWT_PAGE25_RECEIVED
    AgpsTime newestReference;  // week, toa x 4096 s
    AgpsTime lastApplied;      // of the health
    AgpsTime jobReference;     // the capture request's time when the running job began
};

VlAwtPage25State* VlAwtPage25Of(VlAgpsData* pData);

// Mode 0: every reference forgotten; mode 1: the staging area too. 0; -1 for
// a null record.
int32_t ClearAlmanacPage25Data(VlAgpsData* pData, uint32_t mode);

// The two steps below are the job's and run with its hold on the page-25
// state (ClearAlmanacPage25Data waits for it).
// The page-25 step of a decoded page of the slot (page 1..25; decoded the
// record the decoder filled: a page 25 of subframe 5 leaves its toa and
// week there). *pPage25 := 1 for a page 25. 0, or the first store error.
int32_t HandlePage25Data(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint8_t page, const AlmanacData& decoded,
                         uint8_t previousStatus, uint8_t* pPage25);

// The ionosphere/UTC step (flags: VL_ALMANAC_FLAG_IONO bit 1, bit 0 UTC).
// *pHandled := 1 when the page carried either. -3 when the ionosphere is not
// wanted, else 0 or the store's error. A decoded leap count of 0 never
// replaces a known one.
int32_t HandleIonosphereData(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint8_t flags,
                             const VlAgpsIonosphere& iono, const UtcParameters& utc, uint8_t* pHandled);

// One almanac record into the aiding data manager (with a save request).
int32_t SendAlmanacToAdm(VlAgpsData* pData, const AgpsTime* pTime, const AlmanacData* pRecord);
// 1 when the reference is later (whole seconds) than the last applied one.
int32_t AlmanacPage25UpdateCond(VlAgpsData* pData, const AgpsTime* pReference);

// The full week of a page-25 week byte, nearest the capture week.
int16_t VlAwtPage25Week(uint8_t week8, uint16_t captureWeek);
// SV of a page: subframe index 4 pages 1-24, index 3 pages 1-10; else 0.
uint8_t VlAwtPageSv(uint8_t subframeIndex, uint8_t page);

namespace vlmodes {

// Job types 3 and 4. -35 without an almanac collection, -3 for a page not
// needed, else the result of freeing the scratch.
int32_t HandlerAlmanacSubFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);

}  // namespace vlmodes
