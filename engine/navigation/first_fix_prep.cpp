/*
 * Turns each listed satellite's frames into one range in metres, written at the index of its
 * packed record. FillInBufftoFrame builds those records, FindLastTimetoExtrapolate picks the
 * newest frame time as reference, and the Calibrate pair carries the frames to it in that order,
 * because the second reads the relative times of the first. With mode 0, three frames are
 * unwrapped and averaged, and the whole 20-ms periods come from the list; with other modes one
 * frame is used and the periods come from its coarse time. The steps share the record block, where
 * a cleared inUse marks a rejection that no later step undoes, so a range counts only while inUse
 * is 1.
 */
#include "engine/navigation/first_fix_prep.h"

#include <cmath>

#include "engine/runtime/log.h"

namespace {

// Both limits apply to sample standard deviations over the frames of one satellite, and a value
// equal to its limit still passes.
constexpr float kMaxCphSpread = 5.0f;    // chips
constexpr float kMaxTsyncSpread = 0.2f;  // ms
constexpr double kMsToMetres = 0.001 * kPrepC;

// The second bound keeps the scan inside the array when count exceeds its capacity.
int32_t CountPrn(const RawResults* pMeas, uint8_t prn)
{
    int32_t n = 0;
    for (int32_t i = 0; i < pMeas->count && i < VL_RAW_RESULTS_MAX; ++i) n += pMeas->measurements[i].prn == prn;
    return n;
}

}  // namespace

// Packs the frames of entries whose PRN occurs exactly once in the measurement set. With PRNs 3, 9
// and 22 listed, 3 absent from the set and 9 in it twice, only 22 gets a record, and that is
// record 0.
int32_t FillInBufftoFrame(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, int32_t frames,
                          const RawResults* pMeas)
{
    int16_t index = 0;
    const int32_t count = pList->count < kInitialPosListEntries ? pList->count : kInitialPosListEntries;
    for (int32_t e = 0; e < count; ++e) {
        InitialPosListEntry& entry = pList->entries[e];
        if (CountPrn(pMeas, entry.prn) != 1) {
            // The later loops step through valid entries and packed records together. An entry
            // that gets no record must therefore be invalid, or each satellite after it would be
            // paired with the wrong record.
            entry.valid = 0;
            continue;
        }
        InitialFixFrameRecord& rec = pBlock->records[index++];
        for (int32_t k = 0; k < frames && k < kInitialPosFrames; ++k) {
            const InitialPosFrame& f = entry.frames[k];
            rec.absoluteTime[k] = f.seconds + f.nanoseconds * 1e-9;
            rec.codePhase[k] = f.codePhase;
            rec.doppler[k] = f.doppler;
            rec.timeSync[k] = f.timeSync;
            // For other modes the coarse time stays as the caller left it in the block, though the
            // extrapolation still adds to it.
            if (pList->mode == 1) rec.coarseTime[k] = f.coarseTime;
        }
    }
    pBlock->prepared = index;
    return 0;
}

int32_t CorrectTimeToSyncFrame(InitialPosList*, InitialFixMeasurementBlock*, int32_t)
{
    return 0;
}

// Finds the largest frame time and returns it both as a double and as seconds with nanoseconds.
// The comparison is strict, so of equal times the first wins, and with no time above zero the
// reference and both indices are 0. The week in pRefTime is left alone, and either index pointer
// may be null.
int32_t FindLastTimetoExtrapolate(int32_t listCount, const InitialFixMeasurementBlock* pBlock, double* pRefSeconds,
                                  int32_t frames, AgpsTime* pRefTime, int16_t* pFrameIndex, int16_t* pRecordIndex)
{
    double best = 0.0;
    int16_t frame = 0;
    int16_t record = 0;
    // Records past the prepared ones are cleared, so they never win.
    const int32_t n = listCount < kInitialPosListEntries ? listCount : kInitialPosListEntries;
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t k = 0; k < frames && k < kInitialPosFrames; ++k) {
            if (pBlock->records[r].absoluteTime[k] > best) {
                best = pBlock->records[r].absoluteTime[k];
                frame = static_cast<int16_t>(k);
                record = static_cast<int16_t>(r);
            }
        }
    }
    *pRefSeconds = best;
    // Only a time within a 32-bit second count converts.
    const uint32_t seconds = best >= 0.0 && best < 4294967296.0 ? static_cast<uint32_t>(best) : 0u;
    // When the whole seconds are 0, either the time is below one second or it did not fit.
    // Clearing the latter keeps the fraction below 1, so the nanosecond conversion stays in range.
    if (seconds == 0u) best = best >= 0.0 && best < 1.0 ? best : 0.0;
    pRefTime->seconds = seconds;
    // The product is truncated, so a fraction that a double holds slightly low can come out one
    // nanosecond short.
    pRefTime->nanoseconds = static_cast<uint32_t>((best - seconds) * 1e9);
    if (pFrameIndex != nullptr) *pFrameIndex = frame;
    if (pRecordIndex != nullptr) *pRecordIndex = record;
    return 0;
}

// The reference is the latest frame time, so for prepared records the differences are zero or
// negative.
int32_t CalibrateTimetoExtrapolate(InitialFixFrameRecord* pRec, int32_t, double refSeconds, int32_t frames)
{
    for (int32_t k = 0; k < frames && k < kInitialPosFrames; ++k)
        pRec->relativeTime[k] = pRec->absoluteTime[k] - refSeconds;
    return 0;
}

// Moves code phase and time-sync along the Doppler to the reference time. A frame 0.4 s old at
// 2000 Hz gives x = -800 cycles, which is about -152 m, -0.52 chips or -0.00051 ms. The measured
// values are kept beside the results, except for the coarse time, which is overwritten, so a
// second call would shift it twice.
int32_t CalibrateTsyncCPHtoExtrapolate(InitialFixFrameRecord* pRec, int32_t frames)
{
    for (int32_t k = 0; k < frames && k < kInitialPosFrames; ++k) {
        const double x = static_cast<double>(pRec->doppler[k]) * pRec->relativeTime[k];  // cycles
        pRec->codePhaseExt[k] = pRec->codePhase[k] + static_cast<float>(x * kPrepC / kPrepL1 / kPrepChip);
        const float s = static_cast<float>(x * 1000.0 * kPrepC / kPrepL1 / kPrepC);  // ms
        pRec->timeSyncExt[k] = pRec->timeSync[k] + s;
        pRec->coarseTime[k] = pRec->coarseTime[k] + s;
    }
    return 0;
}

// Brings the later frames onto the same side of the rollover as frame 0, which never changes. Code
// phases 1022.9 and 0.1 become 1022.9 and 1023.1; left alone they would average near 511. Results
// may fall below 0 or pass 1023, and at most one period is added or removed.
int32_t UnwrapTsyncCPH(InitialFixFrameRecord* pRec, int32_t frames)
{
    for (int32_t k = 1; k < frames && k < kInitialPosFrames; ++k) {
        const float dc = pRec->codePhaseExt[k] - pRec->codePhaseExt[0];
        if (dc > 500.0f) {
            pRec->codePhaseExt[k] -= 1023.0f;
        } else if (dc < -500.0f) {
            pRec->codePhaseExt[k] += 1023.0f;
        }
        // Time-sync repeats every 20 ms, so it is unwrapped by its own half-period test,
        // independently of the code phase.
        const float dt = pRec->timeSyncExt[k] - pRec->timeSyncExt[0];
        if (dt > 10.0f) {
            pRec->timeSyncExt[k] -= 20.0f;
        } else if (dt < -10.0f) {
            pRec->timeSyncExt[k] += 20.0f;
        }
    }
    return 0;
}

// Expects unwrapped frames, since a rollover between them would appear as a huge spread. The
// spreads divide by n - 1 and are 0 for fewer than two frames; the means are 0 for none.
int32_t FindMeanStdInitialFixUtil(const InitialFixFrameRecord* pRec, float* pMeanTsync, float* pMeanCph,
                                  float* pCphSpread, float* pTsyncSpread, int32_t frames, int16_t* pWrapped)
{
    const int32_t n = frames < kInitialPosFrames ? frames : kInitialPosFrames;
    float st = 0.0f;
    float sc = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        st += pRec->timeSyncExt[k];
        sc += pRec->codePhaseExt[k];
    }
    const float mt = n > 0 ? st / static_cast<float>(n) : 0.0f;
    const float mc = n > 0 ? sc / static_cast<float>(n) : 0.0f;
    float vt = 0.0f;
    float vc = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        vt += (pRec->timeSyncExt[k] - mt) * (pRec->timeSyncExt[k] - mt);
        vc += (pRec->codePhaseExt[k] - mc) * (pRec->codePhaseExt[k] - mc);
    }
    *pCphSpread = n >= 2 ? std::sqrt(vc / static_cast<float>(n - 1)) : 0.0f;
    *pTsyncSpread = n >= 2 ? std::sqrt(vt / static_cast<float>(n - 1)) : 0.0f;
    *pMeanCph = mc;
    *pWrapped = 0;
    *pMeanTsync = mt;
    // Unwrapping can leave the mean just below zero, so -0.5 is reported as 19.5 ms. Only the
    // returned mean moves; the spread was taken around the original one, and the code phase mean
    // is not wrapped.
    if (mt < 0.0f) {
        *pMeanTsync = mt + 20.0f;
        *pWrapped = 1;
    }
    return 0;
}

// Takes the whole milliseconds from t and the fraction from the finer code phase p, then adds m
// periods. q is the fraction of t in chips minus p, and it tells whether the two lie in the same
// millisecond. For t = 12.3 and p = 306, q is 0.9 and the result is 12 + 306/1023 ms.
int32_t CalcNoAmbigRange(InitialFixFrameRecord* pRec, float t, float p, int16_t m, double* pRange)
{
    // A bit-edge time beyond any millisecond count is no measurement (it
    // would not even convert): the record is dropped like an ambiguous one.
    if (!std::isfinite(t) || std::fabs(t) >= 32767.0f) {
        pRec->inUse = 0;
        *pRange = 0.0;
        return 0;
    }
    const int16_t w = static_cast<int16_t>(t);
    const float q = (t - static_cast<float>(w)) * 1023.0f - p;
    const double base = static_cast<double>(m) * 20.0 + w;  // ms
    double ms;
    if (std::fabs(q) < 250.0f) {
        // The sum is rounded to single precision here, which between 64 and 128 ms means steps of
        // about 2.3 m.
        ms = static_cast<double>(static_cast<float>(base) + p / 1023.0f);
    } else if (q > 767.0f) {
        // The code phase has already rolled over while t has not: t = 12.99 and p = 5 give q near
        // 1008, hence 13 + 5/1023 ms.
        ms = base + 1.0 + p / 1023.0;
    } else if (q < -750.0f) {
        ms = base - 1.0 + p / 1023.0;
    } else {
        // A difference near half a millisecond fits neither neighbour. A NaN code phase also ends
        // here, because it fails all three comparisons.
        pRec->inUse = 0;
        *pRange = 0.0;
        return 0;
    }
    *pRange = ms * 0.001 * kPrepC;
    return 0;
}

// Compares the time-sync t with the reference t0, allowing for the 20-ms wrap. With t = 0.5 and t0
// = 19.5 the difference is 19, so one period is added; with 5.0 and 6.6 it is 1.6 and the record
// is rejected. Rejection leaves the range as it was.
int32_t CorrectTsyncTo_C_Frame(InitialFixMeasurementBlock* pBlock, float t, float t0, double* pRange, int32_t k)
{
    const float x = t0 - t;
    if (x > 18.5f) {
        *pRange += kPrepPeriodRange;
    } else if (x < -18.5f) {
        *pRange -= kPrepPeriodRange;
    } else if (std::fabs(x) > 1.5f) {
        pBlock->records[k].inUse = 0;
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "CorrectTsyncTo_C_Frame:EPHEMERIS Failed on Sat %d.\n",
               pBlock->records[k].prn);
    }
    return 0;
}

// Builds h, the milliseconds within the bit, from t and p, then takes the whole 20-ms bits from
// the coarse time. The coarse time must agree with h to within 1.5 ms, directly or across a bit
// edge.
int32_t CalcNoAmbigRangeACS(InitialFixFrameRecord* pRec, float t, float p, float coarse, int32_t, int32_t,
                            double* pRange)
{
    if (!std::isfinite(t) || std::fabs(t) >= 32767.0f) {
        pRec->inUse = 0;
        *pRange = 0.0;
        return 0;
    }
    const int16_t w = static_cast<int16_t>(t);
    const double q = (static_cast<double>(t) - w) * 1023.0 - p;
    float h;
    if (std::fabs(q) < 255.0) {
        h = static_cast<float>(w) + p / 1023.0f;
    } else if (q > 768.0) {
        h = static_cast<float>(w) + p / 1023.0f + 1.0f;
    } else if (q < -768.0) {
        h = static_cast<float>(w) + p / 1023.0f - 1.0f;
    } else {
        pRec->inUse = 0;
        h = t;
    }
    const double a = coarse;
    const double mod = static_cast<float>(std::fmod(a, 20.0));
    const double d = mod - h;
    double ms = 0.0;
    bool ok = true;
    if (std::fabs(d) < 1.5) {
        ms = a - mod + h;
    } else if (d > 18.5 && d <= 20.0) {
        // The coarse time lies just before a bit edge and h just after it. For a = 59.2 and h =
        // 0.5, mod is 19.2 and d is 18.7, giving 40 + 0.5 + 20 = 60.5 ms.
        ms = a - mod + h + 20.0;
    } else if (d >= -20.0 && d < -18.5) {
        // The opposite case: a = 40.5 and h = 19.5 give d = -19 and 40 + 19.5 - 20 = 39.5 ms.
        ms = a - mod + h - 20.0;
    } else {
        ok = false;
        pRec->inUse = 0;
    }
    // An undecided code phase above has already cleared inUse, so it gives a zero range even when
    // the coarse time happens to agree.
    if (ok && pRec->inUse == 1) {
        *pRange = ms * kPrepC * 0.001;
    } else {
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "CalcNoAmbigRangeACS:Failed on Sat %d.\n", pRec->prn);
        *pRange = 0.0;
    }
    return 0;
}

int32_t CheckSatsInitialFixACS(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, const float* pRefTable,
                               double* pRanges, uint32_t* pFailureMask, int32_t listCount, int32_t, int32_t* pFailures,
                               double refSeconds, int32_t frames)
{
    int32_t result = 0;
    int32_t i = 0;
    const int32_t n = listCount < kInitialPosListEntries ? listCount : kInitialPosListEntries;
    for (int32_t e = 0; e < n && i < pBlock->prepared; ++e) {
        const InitialPosListEntry& entry = pList->entries[e];
        if (entry.valid == 0) continue;
        InitialFixFrameRecord& rec = pBlock->records[i];
        rec.inUse = 1;
        rec.prn = entry.prn;
        // This also carries the coarse time forward, so it is compared with h at the same instant.
        if (CalibrateTimetoExtrapolate(&rec, 0, refSeconds, frames) == 0) CalibrateTsyncCPHtoExtrapolate(&rec, frames);
        result =
            CalcNoAmbigRangeACS(&rec, rec.timeSyncExt[0], rec.codePhaseExt[0], rec.coarseTime[0], 0, 0, &pRanges[i]);
        const float ref = entry.prn >= 1 && entry.prn <= 32 ? pRefTable[entry.prn - 1] : 0.0f;
        CorrectTsyncTo_C_Frame(pBlock, rec.timeSyncExt[0], ref, &pRanges[i], i);
        if (rec.inUse == 0) {
            // Tested once after both checks, so a satellite that fails both counts once.
            ++*pFailures;
            // The PRN bound keeps the shift within 32 bits.
            if (entry.prn >= 1 && entry.prn <= 32) *pFailureMask |= 1u << (entry.prn - 1);
        }
        ++i;
    }
    return result;
}

// The single-frame preparation runs its check once: a second pass would
// carry the coarse times forward again and count every rejection twice.
int32_t PrepareNavInitialFixACS(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, const float* pRefTable,
                                double* pRanges, AgpsTime* pRefTime, const RawResults* pMeas, uint32_t* pFailureMask)
{
    FillInBufftoFrame(pList, pBlock, 1, pMeas);
    double refSeconds = 0.0;
    FindLastTimetoExtrapolate(pList->count, pBlock, &refSeconds, 1, pRefTime, nullptr, nullptr);
    int32_t failures = 0;
    return CheckSatsInitialFixACS(pList, pBlock, pRefTable, pRanges, pFailureMask, pList->count, pList->count <= 3,
                                  &failures, refSeconds, 1);
}

int32_t PrepareNavInitialFix(InitialPosList* pList, InitialFixMeasurementBlock* pBlock, const float* pRefTable,
                             double* pRanges, AgpsTime* pRefTime, const RawResults* pMeas, uint32_t* pFailureMask)
{
    // Starts from the caller's bits, so earlier rejections stay set.
    uint32_t mask = *pFailureMask;
    if (pList->mode != 0) {
        const int32_t r = PrepareNavInitialFixACS(pList, pBlock, pRefTable, pRanges, pRefTime, pMeas, &mask);
        *pFailureMask = mask;
        return r;
    }
    FillInBufftoFrame(pList, pBlock, kInitialPosFrames, pMeas);
    CorrectTimeToSyncFrame(pList, pBlock, kInitialPosFrames);
    double refSeconds = 0.0;
    int16_t frame = 0;
    int16_t record = 0;
    FindLastTimetoExtrapolate(pList->count, pBlock, &refSeconds, kInitialPosFrames, pRefTime, &frame, &record);
    int32_t k = 0;
    const int32_t n = pList->count < kInitialPosListEntries ? pList->count : kInitialPosListEntries;
    for (int32_t e = 0; e < n && k < pBlock->prepared; ++e) {
        const InitialPosListEntry& entry = pList->entries[e];
        if (entry.valid == 0) continue;
        float meanTsync = 0.0f;
        float meanCph = 0.0f;
        float cphSpread = 1000.0f;
        float tsyncSpread = 1000.0f;
        int16_t wrapped = 0;
        InitialFixFrameRecord& rec = pBlock->records[k];
        rec.inUse = 1;
        rec.prn = entry.prn;
        CalibrateTimetoExtrapolate(&rec, 0, refSeconds, kInitialPosFrames);
        CalibrateTsyncCPHtoExtrapolate(&rec, kInitialPosFrames);
        // Must follow the extrapolation, whose shift can itself push a phase across the rollover,
        // and precede the averaging.
        UnwrapTsyncCPH(&rec, kInitialPosFrames);
        FindMeanStdInitialFixUtil(&rec, &meanTsync, &meanCph, &cphSpread, &tsyncSpread, kInitialPosFrames, &wrapped);
        if (cphSpread > kMaxCphSpread || tsyncSpread > kMaxTsyncSpread) {
            if (entry.prn >= 1 && entry.prn <= 32) mask |= 1u << (entry.prn - 1);
            rec.inUse = 0;
        }
        CalcNoAmbigRange(&rec, meanTsync, meanCph, entry.periods, &pRanges[k]);
        const float ref = entry.prn >= 1 && entry.prn <= 32 ? pRefTable[entry.prn - 1] : 0.0f;
        // This also settles a wrapped mean: 19.5 ms with 3 periods is 79.5 ms, and a reference of
        // 0.5 takes off one period, leaving 59.5 ms.
        CorrectTsyncTo_C_Frame(pBlock, meanTsync, ref, &pRanges[k], k);
        ++k;
    }
    *pFailureMask = mask;
    return 0;
}
