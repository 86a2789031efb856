// Measurement preparation of the first fix without aiding: the modes' list
// of time-synchronised satellites, copied into per-satellite frame records,
// carried to one reference time, unwrapped, averaged and screened, and
// turned into ranges free of the 1-ms and 20-ms ambiguities. Uses the
// acquisition records and the runtime log; never allocates, never fails by
// status (rejections are marked in the records and the failure mask).
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/runtime/gps_time.h"

constexpr int32_t kInitialPosListEntries = 18;
constexpr int32_t kInitialPosFrames = 3;
constexpr int32_t kFirstFixMaxSats = 33;
constexpr double kPrepL1 = 1.57542e9;            // Hz
constexpr double kPrepC = 299792458.0;           // m/s
constexpr double kPrepChip = 293.0522561;        // m
constexpr double kPrepPeriodRange = 5995849.16;  // m, one 20-ms period of light travel

// One sync frame of a satellite, as the modes hand it over.
struct InitialPosFrame {
    uint32_t seconds;  // GPS seconds of week
    uint32_t nanoseconds;
    float timeSync;    // ms within the 20-ms bit
    float doppler;     // Hz
    float codePhase;   // chips
    float coarseTime;  // ms, read by the coarse-time preparation only
};

struct InitialPosListEntry {
    uint8_t prn;
    uint8_t valid;    // cleared when the PRN is not exactly once in the measurement set
    int16_t periods;  // whole 20-ms periods
    InitialPosFrame frames[kInitialPosFrames];
};

// The modes' list of time-synchronised satellites.
struct InitialPosList {
    uint8_t count;
    uint32_t mode;         // non-zero: coarse-time preparation; 1 also fills the coarse
                           // time values
    uint32_t failureMask;  // bit PRN - 1 for each satellite the first fix rejects
    InitialPosListEntry entries[kInitialPosListEntries];
};

// One satellite's frames carried to the reference time.
struct InitialFixFrameRecord {
    double relativeTime[kInitialPosFrames];  // s, frame time minus the reference time
    double absoluteTime[kInitialPosFrames];  // GPS seconds of week
    float codePhase[kInitialPosFrames];      // chips
    float codePhaseExt[kInitialPosFrames];   // chips at the reference time
    float doppler[kInitialPosFrames];        // Hz
    float timeSync[kInitialPosFrames];       // ms
    float timeSyncExt[kInitialPosFrames];    // ms at the reference time
    float coarseTime[kInitialPosFrames];     // ms, extrapolated in place
    int16_t inUse;
    int16_t prn;
};

struct InitialFixMeasurementBlock {
    InitialFixFrameRecord records[kInitialPosListEntries];
    int16_t prepared;                    // records filled
    double residuals[kFirstFixMaxSats];  // scratch of the grid cost
};

int32_t PrepareNavInitialFix(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, const float* pRefTable,
                             double* pRanges, AgpsTime* pRefTime, const RawResults* pMeas, uint32_t* pFailureMask);
int32_t PrepareNavInitialFixACS(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, const float* pRefTable,
                                double* pRanges, AgpsTime* pRefTime, const RawResults* pMeas, uint32_t* pFailureMask);
int32_t FillInBufftoFrame(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, int32_t frames,
                          const RawResults* pMeas);
int32_t CorrectTimeToSyncFrame(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, int32_t frames);
int32_t FindLastTimetoExtrapolate(int32_t listCount, const InitialFixMeasurementBlock* pBlock, double* pRefSeconds,
                                  int32_t frames, AgpsTime* pRefTime, int16_t* pFrameIndex, int16_t* pRecordIndex);
int32_t CalibrateTimetoExtrapolate(InitialFixFrameRecord* pRec, int32_t unused, double refSeconds, int32_t frames);
int32_t CalibrateTsyncCPHtoExtrapolate(InitialFixFrameRecord* pRec, int32_t frames);
int32_t UnwrapTsyncCPH(InitialFixFrameRecord* pRec, int32_t frames);
int32_t FindMeanStdInitialFixUtil(const InitialFixFrameRecord* pRec, float* pMeanTsync, float* pMeanCph,
                                  float* pCphSpread, float* pTsyncSpread, int32_t frames, int16_t* pWrapped);
// t (ms), p (chips), m whole 20-ms periods; *pRange in metres.
int32_t CalcNoAmbigRange(InitialFixFrameRecord* pRec, float t, float p, int16_t m, double* pRange);
int32_t CalcNoAmbigRangeACS(InitialFixFrameRecord* pRec, float t, float p, float coarse, int32_t unused1,
                            int32_t unused2, double* pRange);
int32_t CorrectTsyncTo_C_Frame(InitialFixMeasurementBlock* pBlock, float t, float t0, double* pRange, int32_t k);
int32_t CheckSatsInitialFixACS(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, const float* pRefTable,
                               double* pRanges, uint32_t* pFailureMask, int32_t listCount, int32_t smallList,
                               int32_t* pFailures, double refSeconds, int32_t frames);
