#include "engine/navigation/measurement_noise.h"

#include "engine/runtime/status.h"

double VlFirstFixWeightBySnr(float snr)
{
    if (snr > 32.0f) return kFirstFixWeightAbove32;
    if (snr > 25.0f) return kFirstFixWeightAbove25;
    if (snr > 18.0f) return kFirstFixWeightAbove18;
    if (snr > 15.0f) return kFirstFixWeightAbove15;
    return kFirstFixWeightWeak;
}

int32_t SetR_FF(TrackKalmanCovariances* pCov, const TrackUtilData* pRows, const int16_t* pFlags)
{
    if (pCov == nullptr || pRows == nullptr || pFlags == nullptr || pCov->Rv == nullptr) return VL_ERR_ARGUMENT;
    int32_t rows = pCov->m < pRows->usedCount ? pCov->m : pRows->usedCount;
    if (rows > static_cast<int32_t>(TRACK_UTIL_MAX_ROWS)) rows = TRACK_UTIL_MAX_ROWS;
    int32_t next = 1;
    for (int32_t i = 0; i < rows; ++i) {
        if (pFlags[i] == 1) continue;
        pCov->Rv[next][next] = VlFirstFixWeightBySnr(pRows->entries[i].snr);
        ++next;
    }
    return VL_OK;
}
