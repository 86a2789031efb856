// The download list and bookkeeping of the ephemeris-download handlers that
// no mode machine runs: their own small state record, the merge of new
// search results into FmDownloadList, the ageing of its entries, the masks
// and counts the first fix is gated on, the per-cycle flags and request
// word, and the guards and terminations of those handlers. Works on the
// autonomous region's download list through the download loop's routines;
// runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/history.h"

constexpr uint32_t FM_ED_LIST_TARGET = 9;          // no further search with this many listed
constexpr uint32_t FM_ED_HISTORY_MIN_SATS = 3;     // a history set counts with this many of the mask
constexpr uint32_t FM_ED_REQUEST_ALWAYS = 0x1;     // request word: the tracking capture
constexpr uint32_t FM_ED_REQUEST_SUBFRAMES = 0x6;  // the two subframe captures
constexpr uint32_t FM_ED_REQUEST_SEARCH = 0x10;    // the additional search
constexpr uint32_t FM_ED_STATE_RESTORE = 2;        // state word: a search to stop and the time to restore
constexpr uint32_t FM_ED_STATE_RESTORED = 3;

// What the handlers keep beside the autonomous region.
struct VlEphDownloadState {
    uint32_t stateWord;
    uint32_t requestWord;
    AgpsTime savedTime;  // restored into the search time with state word 2
    uint8_t ncfixDone;
    uint8_t downloadRetry;  // the download goes on regardless of the stored count
    uint32_t preSyncFailures;
    uint32_t initialPositionTries;
    AgpsTime downloadStart;  // week 0: not set
    AgpsTime lastFixAttempt;
    RawResults bestSet;
};

VlEphDownloadState* VlEphDownloadOf(VlAgpsData* pData);
void VlEphDownloadReset();

// Empty entries (PRN 0) removed by moving the last entry into each hole; the
// count shrinks by the holes. -1 for a null list.
int32_t ShrinkAidingList(AgpsAiding* pList);
// Keeps the set's entries whose PRN is in the mask. -1 for a null set.
int32_t RemoveSatellitesWithoutEph(RawResults* pSet, uint32_t prnMask);
// Newest first, the history's sets holding more than 2 satellites of the
// mask, counted up to the limit.
uint32_t CountHistoryWithEphemeris(VlHistory* pHistory, uint32_t prnMask, uint32_t limit);
// Adds the prediction list's ephemeris satellites and the decoded ones. -1
// for a null argument.
int32_t AddValidEphMask(VlAgpsData* pData, uint32_t* pMask);
// 1 when at least n satellites of ephemerisDecodedMask are in the set.
int32_t EphDownloadCheckSnapValidity(VlAgpsData* pData, const RawResults* pSet, uint32_t n);

// The results' satellites of status 4 into the download list and the
// prediction list, their subframes 1 to 3 needed, each PRN's newest time
// kept (moved by the time-sync delta once the time is synchronised).
int32_t CheckAndUpdateDownloadList(VlAgpsData* pData, const RawResults* pResults);
// Entries not seen for more than 45 s before the capture go (with their
// prediction entries), except decoded satellites; the list is compacted.
int32_t RemoveSatWithOldTimeStampFromDownloadList(VlAgpsData* pData);
// 1 while fewer ephemerides than CONFIG/THRESHOLD/EPHEMERIS/MIN-COUNT are
// decoded or a retry is set.
int32_t EphCheckEhpemerisDownload(VlAgpsData* pData);

// State action of each cycle (see the state record's words).
int32_t EphDownloadSFPrepareFlags(void* pUserData, void* pContext, int32_t previousResult);

// Guards.
int32_t NeedToFindMoreSatellites(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FirstNcfixSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);

// Terminations: the previous result.
int32_t FindMoreSatellitesSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t FirstNcfixSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t LteFirstNcfixSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t VerifySatellitesParamsSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t LteVerifySatellitesParamsSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t PerformPreSyncSnapSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t HandleBlocksSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t HandleSubFrameSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatsSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t PreSyncSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadEphDataSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t EphDownloadTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t AdditionNcfixSMTermination(void* pUserData, void* pContext, int32_t previousResult);
