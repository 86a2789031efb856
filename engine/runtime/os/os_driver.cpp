/*
 * Turns load, request, map and unmap calls into open, ioctl, mmap and munmap calls on the chip
 * device. Each goes through a small Device function, where one compile-time switch picks the
 * in-process driver or the C library, so the public functions hold no conditionals. The handle
 * that load stores is the plain descriptor that request and map take and unload closes. No state
 * is kept between calls, so the caller owns both the descriptor and any mapping.
 */
#include "engine/runtime/os/os_driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_root.h"
#include "engine/runtime/status.h"

// Off the phone the driver lives in this process: its entry points stand
// where the system calls would, with the argument length the kernel would
// know from the request number.
#if defined(SKYTRACE_VLBDRV_IN_PROCESS)
extern "C" {
int vlbdrv_sys_open(const char* path, int flags);
int vlbdrv_sys_close(int fd);
int vlbdrv_sys_ioctl(int fd, unsigned long request, void* arg, size_t argLength);
void* vlbdrv_sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int vlbdrv_sys_munmap(void* addr, size_t length);
}
#endif

namespace {

constexpr uint32_t kPathMax = 4096;

int DeviceOpen(const char* path, int flags)
{
#if defined(SKYTRACE_VLBDRV_IN_PROCESS)
    return vlbdrv_sys_open(path, flags);
#else
    return ::open(path, flags);
#endif
}

int DeviceClose(int fd)
{
#if defined(SKYTRACE_VLBDRV_IN_PROCESS)
    return vlbdrv_sys_close(fd);
#else
    return ::close(fd);
#endif
}

int DeviceIoctl(int fd, uint32_t command, void* arg, size_t length)
{
#if defined(SKYTRACE_VLBDRV_IN_PROCESS)
    // The command is unsigned, so widening it to unsigned long adds zero bits even when its top
    // bit is set.
    return vlbdrv_sys_ioctl(fd, command, arg, length);
#else
    (void)length;
    return ::ioctl(fd, command, arg);
#endif
}

void* DeviceMap(int fd, size_t length)
{
#if defined(SKYTRACE_VLBDRV_IN_PROCESS)
    return vlbdrv_sys_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
#else
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
#endif
}

int DeviceUnmap(void* addr, size_t length)
{
#if defined(SKYTRACE_VLBDRV_IN_PROCESS)
    return vlbdrv_sys_munmap(addr, length);
#else
    return ::munmap(addr, length);
#endif
}

}  // namespace

int32_t VlOsDriverLoad(const char*, const char*, uint32_t, const char*, void*, int32_t* pHandle)
{
    if (pHandle == nullptr) return VL_ERR_ARGUMENT;
    char path[kPathMax];
    // A path that cannot be built counts as a failed open, but it returns before the log line
    // below, which needs the finished path.
    if (VlOsRootPath(VL_OS_DRIVER_PATH, path, sizeof path) < 0) {
        *pHandle = -1;
        return VL_OS_DRIVER_OPEN_FAILED;
    }
    // O_CLOEXEC keeps the descriptor from being inherited by a program this process executes.
    const int fd = DeviceOpen(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        // The daemon cannot run without it: say which device and why.
        VlOsLogPrint(VL_OS_LOG_ERROR, "cannot open the chip driver %s: %s", path, std::strerror(errno));
        *pHandle = -1;
        return VL_OS_DRIVER_OPEN_FAILED;
    }
    *pHandle = fd;
    return VL_OK;
}

int32_t VlOsDriverUnLoad(const char*, const char*, uint32_t, const char*, void*, int32_t* pHandle)
{
    if (pHandle == nullptr) return VL_OK;
    // Since -1 is stored afterwards, a second unload with the same variable closes nothing. The
    // result of the close is dropped.
    if (*pHandle > 0) DeviceClose(*pHandle);
    *pHandle = -1;
    return VL_OK;
}

int32_t VlOsDriverRequest(int32_t handle, uint32_t command, const void* pIn, uint32_t inLength, void* pReply,
                          uint32_t replyLength)
{
    // One buffer serves both directions. With 24 bytes in and 644 out it has 644: the input fills
    // the first 24, the other 620 are zero, and the driver's answer may overwrite them all.
    const uint32_t size = inLength > replyLength ? inLength : replyLength;
    // calloc may return null for size 0, which would look like a lack of memory, so at least one
    // byte is asked for. The driver is still told 0.
    void* scratch = std::calloc(size > 0 ? size : 1, 1);
    if (scratch == nullptr) return VL_ERR_FAILED;
    if (pIn != nullptr && inLength > 0) std::memcpy(scratch, pIn, inLength);
    const int rc = DeviceIoctl(handle, command, scratch, size);
    // The input was copied out before the request, so pReply may point to the same memory as pIn.
    // A reply length with a null pReply still enlarges the buffer, but the answer is dropped.
    if (rc >= 0 && pReply != nullptr && replyLength > 0) std::memcpy(pReply, scratch, replyLength);
    std::free(scratch);
    return rc < 0 ? VL_ERR_FAILED : VL_OK;
}

int32_t VlOsDriverMap(int32_t handle, uint32_t length, void** ppAddress)
{
    if (ppAddress == nullptr) return VL_ERR_ARGUMENT;
    *ppAddress = nullptr;
    void* p = DeviceMap(handle, length);
    // mmap reports failure with MAP_FAILED, which is not null, so a null test would miss it.
    if (p == MAP_FAILED) {
        const int32_t rc = ConvertError(errno);
        // An errno of 0 converts to VL_OK; the fallback keeps a failed mapping from being reported
        // as success with a null address.
        return rc < 0 ? rc : VL_ERR_FAILED;
    }
    *ppAddress = p;
    return VL_OK;
}

int32_t VlOsDriverUnmap(void* pAddress, uint32_t length)
{
    if (pAddress == nullptr) return VL_ERR_ARGUMENT;
    // Unlike the mapping, a failure here is not converted from errno: the caller gets
    // VL_ERR_FAILED whatever the cause.
    return DeviceUnmap(pAddress, length) == 0 ? VL_OK : VL_ERR_FAILED;
}
