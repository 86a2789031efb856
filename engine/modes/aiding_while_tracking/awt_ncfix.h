// NCFIX search while tracking: a satellite that needs ephemeris but is only
// known from the almanac gets no subframe capture until it is found. One
// 512-ms raw capture is taken, its samples and request are copied into the
// NCFIX job record and handed to job 5 on "JENF"; the job runs the unaided
// non-coherent search over the candidates and writes every satellite found
// into the download list, the found masks and the downloading-satellite
// list, from where the next subframe captures aim a channel at it. The
// machine runs on "_FM_", the job on "JENF"; the job owns its record from
// posting until it ends.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_NCFIX_SAMPLE_BYTES = 262144;  // 1024 x 2 x 512 / 4
constexpr uint32_t FM_NCFIX_SNAP_MS = 512;
constexpr uint16_t FM_NCFIX_SAMPLES_PER_MS = 1024;
constexpr uint8_t FM_NCFIX_SAMPLE_SIZE = 2;
constexpr uint8_t FM_NCFIX_REPETITION = 10;
constexpr uint32_t FM_NCFIX_THRESHOLD_WORD = 1000;
constexpr uint32_t FM_NCFIX_JOB_PRIORITY = 3;
constexpr uint32_t FM_NCFIX_PREDICTION_SOURCES = 11;
constexpr uint32_t FM_NCFIX_EPHEMERIS_SOURCES = 0x11;  // broadcast or SA ephemeris
constexpr float FM_NCFIX_SNR_CLASS_BIAS = 3.0f;        // dB added for the downloading list
constexpr double FM_NCFIX_CODE_PERIOD_M = 299792.458;
constexpr double FM_NCFIX_CHIP_M = 293.0522561;

// The job record: header, the request as posted (its prediction list holds
// the candidates), the samples, and the almanac prediction per PRN.
struct VlNcfixJobRecord {
    VlJob job;
    FmSnapRequest request;
    uint8_t samples[FM_NCFIX_SAMPLE_BYTES];
    uint32_t sampleBytes;
    float pseudoRange[33];  // m, by PRN
    float doppler[33];      // Hz, by PRN
};

VlNcfixJobRecord* VlNcfixJobOf(VlAgpsData* pData);
// The record back to free and zero (engine start, tests).
void VlNcfixJobReset(VlAgpsData* pData);

// States of the machine Ncfix.
int32_t NCFixPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RequestNcfixSnap(void* pUserData, void* pContext, int32_t previousResult);
// -3 without a candidate (or while the job still holds its record), else the candidate count.
int32_t NCFixCreateReqSatsList(void* pUserData, void* pContext, int32_t previousResult);
int32_t SendNcfixJob(void* pUserData, void* pContext, int32_t previousResult);

// Every PRN not in the list (not visible) loses its ephemeris and TLM needs. 0.
int32_t CleanEphRequireFlags(VlAgpsData* pData, const AgpsAiding* pList);
// The search over the record's samples into the results; the downloading
// list follows it. The lock's result with satellites found, -3 without,
// -22 when cancelled, the search's failure.
int32_t NCFixProcess(VlAgpsData* pData, const uint8_t* pSamples, uint32_t sampleBytes, void* pWorkPad,
                     uint32_t workPadSize, RawResults* pResults, const FmSnapRequest* pRequest);
// A found satellite into the download list: its entry replaced when listed,
// else appended with an SNR above 0. 1 when the list changed, else 0.
int32_t InsertSatelliteToDownload(VlAgpsData* pData, const SVDataCoarse* pResult);
// The results into the download list, the found rows and masks. 0.
int32_t ProcessResults(VlAgpsData* pData, const RawResults* pResults, const FmSnapRequest* pRequest,
                       const float* pPseudoRange, const float* pDoppler);

namespace vlmodes {
// Job 5: the result count, or the first failure.
int32_t HandleNcfixProcess(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes

extern const VlStateMachine kVlAwtNcfixMachine;  // Ncfix
