/*
 * Gives the ephemeris download its job handlers and frame helpers by handing each call to its
 * counterpart of the autonomous start. Arguments go through unchanged and the counterpart's result
 * is returned as it is. Nothing is kept or checked here, so null pointers, the work pad's size and
 * the cancel flag are matters for the called function. A change in the autonomous code therefore
 * changes the ephemeris download too.
 */
#include "engine/modes/eph_download/eph_download_jobs.h"

#include "engine/modes/autonomous/frame_jobs.h"

int32_t HandleAutonomousNcfix(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    return vlmodes::HandleAdditionSearch(pContext, pJob, pWorkPad, workPadSize);
}

int32_t AutonomousNcfixSF(VlAgpsData* pData, AdditionSearchJob* pJob, void* pWorkPad, uint32_t workPadSize,
                          const FmReqSatsList* pList, RawResults* pResults, const std::atomic<uint8_t>* pCancel)
{
    return AdditionSearch(pData, pJob, pWorkPad, workPadSize, pList, pResults, pCancel);
}

int32_t CreateNcfixReqSatList(VlAgpsData* pData)
{
    return CreateAdditionSatellitesList(pData);
}

int32_t HandleAutonomousFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    return vlmodes::HandleFrame(pContext, pJob, pWorkPad, workPadSize);
}

int32_t HandleFrameAlocateMemory(VlAgpsData* pData, uint32_t bitCount)
{
    return HandleFrameMemoryAllocate(pData, bitCount);
}

int32_t HandleFrameFreeMemory(VlAgpsData* pData)
{
    return HandleFrameMemoryFree(pData);
}

int32_t RefreshFrameForInitialPosition(VlAgpsData* pData, const FmStripJobSlot* pSlot, float edgeMs, int16_t howIndex,
                                       int32_t extraWord)
{
    return InitialPositionBitSyncUpdate(pData, pSlot, edgeMs, howIndex, extraWord);
}

int32_t SendTlmDataToAdm(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint32_t tlmWord)
{
    return FmSendTlmDataToAdm(pData, pSlot, tlmWord);
}
