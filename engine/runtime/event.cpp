// Counting events over the OS layer.
#include "engine/runtime/event.h"

#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

// The block's size is asked from the OS layer, which owns the event's layout. The handle is
// cleared first and set only after both the allocation and the initialisation have succeeded, so a
// failure in either leaves it null.
int32_t VlEventCreate(VlEventHandle* pHandle, const char* name)
{
    if (pHandle == nullptr) return VL_ERR_ARGUMENT;
    *pHandle = nullptr;
    VlOsEvent* pEvent = nullptr;
    int32_t rc = VlMemoryAllocateEx(&pEvent, VlOsEventSize(), "event", name != nullptr ? name : "", __FILE__, __LINE__);
    if (rc < 0) return rc;
    rc = VlOsEventInit(pEvent);
    if (rc < 0) {
        // Initialisation failed, so only the memory is given back; there is no event to
        // deinitialise.
        VlMemoryFreeEx(&pEvent, __FILE__, __LINE__);
        return rc;
    }
    *pHandle = pEvent;
    return VL_OK;
}

int32_t VlEventDestroy(VlEventHandle* pHandle)
{
    if (pHandle == nullptr) return VL_ERR_ARGUMENT;
    if (*pHandle == nullptr) return VL_ERR_NULL_HANDLE;
    const int32_t rc = VlOsEventDeinit(*pHandle);
    // The block must outlive a failed deinitialisation, so it is not freed here and the caller
    // keeps a usable handle.
    if (rc < 0) return rc;
    VlMemoryFreeEx(pHandle, __FILE__, __LINE__);
    return VL_OK;
}

int32_t VlEventWait(VlEventHandle handle, uint32_t microseconds)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    return VlOsEventWait(handle, microseconds);
}

int32_t VlEventSignal(VlEventHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    return VlOsEventSignal(handle);
}

int32_t VlEventReset(VlEventHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    return VlOsEventReset(handle);
}
