// Companions of the autonomous search that keep its satellites results list
// trustworthy and complete: the verification (a raw capture aided by the
// found satellites once a result is older than 20 s; the mode gives up when
// nothing survives), the refresh (a 512-ms strip capture of the found
// satellites at most every 15 s) and the additional search (job 7 on "JENF"
// over the last capture's samples, for the satellites not yet found). Also
// the channel fill and noise channels every strip capture of the mode uses.
// Uses the autonomous region, the engine core's results list, snap service
// and detection states; the job copies what it searches when it is posted.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_ADDITION_SEARCH_BYTES = 262144;  // samples of the last capture a job carries
constexpr uint32_t FM_REFRESH_CAPTURE_MS = 512;
constexpr double FM_REFRESH_PERIOD_S = 14.0;       // a refresh needs more than this since the last
constexpr double FM_VERIFY_RESULT_AGE_S = 20.0;
constexpr uint8_t FM_NOISE_PRN_NONE_FREE = 33;
constexpr int16_t FM_NO_RANGE_MIGRATION = 0x7fff;
constexpr uint8_t FM_NOISE_POWER_WORD = 5;
constexpr uint32_t FM_ADDITION_JOB_WORD = 3;
constexpr int32_t FM_ADDITION_JOB_PRIORITY = 3;

// Job 7: everything the additional search needs, copied when it is posted.
struct AdditionSearchJob {
    VlJob header;
    uint32_t jobWord;
    FmSnapRequest request;  // its aiding list replaced by the prediction list
    uint32_t sampleBytes;   // copied
    uint8_t maxSats;        // 0: no limit
    uint8_t option;         // the engine record's search option
    uint8_t* samples;       // FM_ADDITION_SEARCH_BYTES of the job's own
};

struct VlAutonomousVerifyState {
    AdditionSearchJob job;
    FmReqSatsList additionList;  // PRNs in search order, skip bytes
    RawResults additionResults;
    std::atomic<uint8_t> additionSearchDone;
    AgpsTime additionSearchTime;     // the job's capture start
    SVDataCoarse lastStripResult[33];  // element PRN: the latest result of a strip capture
};

VlAutonomousVerifyState* VlAutonomousVerifyOf(VlAgpsData* pData);
// Only when no job 7 is queued or running.
void VlAutonomousVerifyReset(VlAgpsData* pData);
// The additional search's job block and results emptied (the last strip
// results stay for the download captures). Only when no job 7 is queued or
// running. 0.
int32_t VlAdditionSearchJobClear(VlAgpsData* pData);

// Channel fill of a strip capture for one satellite with its stored code
// phase (chips), Doppler (Hz), the time of that result and its SNR (dB).
void FmFillStripChannel(FmSnapChannel* pChannel, const FmSnapRequest& request, uint8_t prn, float codePhase,
                        float doppler, const AgpsTime& resultTime, float snr);
// The code phase (chips) of a result moved from its time to the capture start.
double FmStripCodePhaseAtStart(const FmSnapRequest& request, float codePhase, float doppler,
                               const AgpsTime& resultTime);
// The power word of an SNR (dB) at a Doppler-span byte.
uint8_t FmStripPowerWord(float snr, uint8_t dopplerSpanByte);
// A noise-reference channel.
void SetFalseSatellite(FmSnapChannel* pChannel, uint8_t prn);
// The noise PRN (first PRN in neither list, else 33) into the request and
// one noise channel (two with the flag) behind its satellite channels; the
// channel count grows by them. -8 when the channels would not fit.
int32_t AddSnapFalseSatellites(const FmSatResultsList* pFound, const AgpsAiding* pAiding, FmSnapRequest* pRequest,
                               uint8_t twoChannels);
// The ephemeris reference time of the download from the block's start.
int32_t AutonomousSyncTimeSave(VlAgpsData* pData, uint32_t blockIndex);
// PRNs 1..32 with a skip byte for those of the request's aiding list, the
// predicted satellites first (ephemeris, then elevation), into the list.
int32_t CreateAdditionSatellitesList(VlAgpsData* pData);

// The strip detection of one block of the running strip capture over the
// detection length (ms): measurement set published, SNR reference, download
// list and the PRNs' last strip results refreshed, the results list updated
// even when nothing was found (then -3).
int32_t FmStripDetectBlock(VlAgpsData* pData, uint32_t blockIndex, uint16_t length);

// Aiding helpers (run just before the capture).
int32_t VerificationSnapProcessAidingHelper(VlAgpsData* pData);
int32_t RefreshSatellitesAidingHelper(VlAgpsData* pData);

// State actions and guards.
int32_t CheckResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t SearchRequiredCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t RefreshSatellitesCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t RefreshSatellites(void* pUserData, void* pContext, int32_t previousResult);
int32_t RefreshSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RefreshSatellitesSnapWait(void* pUserData, void* pContext, int32_t previousResult);
int32_t RefreshSatellitesSnapDetect(void* pUserData, void* pContext, int32_t previousResult);
int32_t SendAdditionSearchJob(void* pUserData, void* pContext, int32_t previousResult);
int32_t VerifySatelitesSMTerminate(void* pUserData, void* pContext, int32_t previousResult);

// Job 7 ("JENF"): context the engine record.
namespace vlmodes {
int32_t HandleAdditionSearch(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes
int32_t AdditionSearch(VlAgpsData* pData, AdditionSearchJob* pJob, void* pWorkPad, uint32_t workPadSize,
                       const FmReqSatsList* pList, RawResults* pResults, const std::atomic<uint8_t>* pCancel);

// Machines.
extern const VlStateMachine kVlSatellitesVerificationMachine;  // SatellitesVerificationSM
extern const VlStateMachine kVlVerificationSnapProcessMachine;  // VerificationSnapProcessSM
extern const VlStateMachine kVlRefreshSatellitesMachine;        // RefreshSatellitesSM
extern const VlStateMachine kVlSendTimeSyncNcfixMachine;        // SendTimeSyncNcfixSM
// SaveSnapResultsSM of the engine core.
extern const VlStateMachine kVlSaveSnapResultsMachine;
