// The five fields a sort or reset moves are PRN, status, code phase, Doppler
// and SNR: the kind, ranking words and integration length belong to the slot.
#include "engine/acquisition/acq_records.h"

#include "engine/dsp/heap_sort.h"

namespace {

// Shared by the full copy and the sort. The kind, ranking words and integration length of the
// target are left as they were, which is what lets a sort move results between slots.
void VlMeasureCopyFive(const SVDataCoarse& from, SVDataCoarse& to)
{
    to.prn = from.prn;
    to.status = from.status;
    to.codePhase = from.codePhase;
    to.doppler = from.doppler;
    to.snr = from.snr;
}

}  // namespace

int32_t Copy_SVDataCoarse(const SVDataCoarse* source, SVDataCoarse* destination, int32_t count)
{
    if (source == nullptr || destination == nullptr) return 0;
    for (int32_t i = 0; i < count; ++i) {
        destination[i].kind = source[i].kind;
        VlMeasureCopyFive(source[i], destination[i]);
        destination[i].rankWord1 = source[i].rankWord1;
        destination[i].rankWord2 = source[i].rankWord2;
        destination[i].integrationMs = source[i].integrationMs;
    }
    return 0;
}

int32_t Compare_2_Measure_SNR(const SVDataCoarse* a, const SVDataCoarse* b, SVDataCoarse* destination)
{
    if (a == nullptr || b == nullptr || destination == nullptr) return 0;
    const SVDataCoarse* chosen = (a->snr >= b->snr) ? a : b;
    if (chosen->snr > 0.0f) Copy_SVDataCoarse(chosen, destination, 1);
    return 0;
}

// The return value is 0 for a hit and for a miss, so a caller must preset *ppFound to tell them
// apart.
int32_t GetSatMeasurements(SVDataCoarse* list, int32_t count, uint8_t prn, SVDataCoarse** ppFound)
{
    if (list == nullptr || ppFound == nullptr) return 0;
    for (int32_t i = 0; i < count; ++i) {
        if (list[i].prn == prn) {
            *ppFound = &list[i];
            return 0;
        }
    }
    return 0;
}

int32_t sortRawResultsBySNR(int32_t n, float thresholdDb, int32_t m, SVDataCoarse* list, SVDataCoarse* scratch,
                            int16_t* index, float* snrs)
{
    // With n <= 0 nothing is written, index[0] included.
    if (list == nullptr || scratch == nullptr || index == nullptr || snrs == nullptr || n <= 0) return 0;
    if (m > n) m = n;
    for (int32_t i = 0; i < n; ++i) {
        snrs[i] = list[i].snr;
        index[i] = static_cast<int16_t>(i);
    }
    // The order is ascending, so the strongest record is read from the end: SNRs 6, 20, 11 give
    // index 0, 2, 1, and k = 0 below takes slot 1.
    Gsl_heapsort_index(index, snrs, static_cast<uint32_t>(n), sizeof(float), cmp_float);
    if (m <= 0) {
        index[0] = -1;
        return 0;
    }
    // Going through scratch keeps a slot from being overwritten before its old record has been
    // read. Slots from m on keep their contents, so a record moved forward can still stand there
    // too.
    for (int32_t k = 0; k < m; ++k) VlMeasureCopyFive(list[index[n - 1 - k]], scratch[k]);
    index[0] = -1;
    const double limit = static_cast<double>(thresholdDb) + 3.5;
    for (int32_t k = 0; k < m; ++k) {
        VlMeasureCopyFive(scratch[k], list[k]);
        if (index[0] < 0 && static_cast<double>(list[k].snr) < limit) index[0] = static_cast<int16_t>(k);
    }
    return 0;
}

// The cleared status 0 equals VL_MEASURE_FOUND, so status alone does not tell an empty record from
// a found one; PRN 0 does.
int32_t VlAgpsMeasureReset(SVDataCoarse* list, int32_t count)
{
    if (list == nullptr) return 0;
    for (int32_t i = 0; i < count; ++i) {
        list[i].prn = 0;
        list[i].status = 0;
        list[i].codePhase = 0.0f;
        list[i].doppler = 0.0f;
        list[i].snr = 0.0f;
    }
    return 0;
}
