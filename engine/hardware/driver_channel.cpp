/*
 * Carries engine calls to the kernel driver: a bus operation fills a zeroed request block, sends
 * it through Send or SendPlain to VlDriverRequest, and picks its answer out of the reply by byte
 * offset. Failures come from two places, the request itself and the status word inside the reply,
 * and most operations fold them into one result with the request's failure first. The shared state
 * is driverHandle in the hardware object, which VLB700_BusOpen has to fill before other operations
 * can reach the driver, plus one process-wide flag that thins out GPIO log lines.
 */
#include "engine/hardware/driver_channel.h"

#include <atomic>
#include <cstring>

#include "engine/hardware/hardware.h"
#include "engine/runtime/files.h"
#include "engine/runtime/os/os_driver.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/system.h"

namespace {

struct CommandName {
    uint32_t command;
    const char* name;
};

// The empty names differ from the null that VlDriverCommandName gives for a command with no row.
// VlDriverRequest leaves before the lookup for these two commands, so an empty name never reaches
// its log line.
constexpr CommandName kCommandNames[] = {
    {VLB_IOCTL_INIT, "VLB_IOCTL_INIT"},
    {VLB_IOCTL_STOP, "VLB_IOCTL_STOP"},
    {VLB_IOCTL_WRITE, "VLB_IOCTL_WRITE"},
    {VLB_IOCTL_PREPARE_RECEIVE, "VLB_IOCTL_PREPARE_RECEIVE"},
    {VLB_IOCTL_RESET, "VLB_IOCTL_RESET"},
    {VLB_IOCTL_POWER_UP, "VLB_IOCTL_POWER_UP"},
    {VLB_IOCTL_STATUS, "VLB_IOCTL_STATUS"},
    {VLB_IOCTL_GPIO_SET, "VLB_IOCTL_GPIO_SET"},
    {VLB_IOCTL_GPIO_GET, "VLB_IOCTL_GPIO_GET"},
    {VLB_IOCTL_GPIO_MODE_SET, "VLB_IOCTL_GPIO_MODE_SET"},
    {VLB_IOCTL_RECORD_START, "VLB_IOCTL_RECORD_START"},
    {VLB_IOCTL_RECORD_WAIT, "VLB_IOCTL_RECORD_WAIT"},
    {VLB_IOCTL_RECORD_STOP, "VLB_IOCTL_RECORD_STOP"},
    {VLB_IOCTL_GET_VERSION, "VLB_IOCTL_GET_VERSION"},
    {VLB_IOCTL_CLEAR_OVERRUN, "VLB_IOCTL_CLEAR_OVERRUN"},
    {VLB_IOCTL_WAIT_RCV, "VLB_IOCTL_WAIT_RCV"},
    {VLB_IOCTL_CANCEL_RECEIVE, "VLB_IOCTL_CANCEL_RECEIVE"},
    {VLB_IOCTL_ALLOC_BUFF, "VLB_IOCTL_ALLOC_BUFF"},
    {VLB_IOCTL_FREE_BUFF, "VLB_IOCTL_FREE_BUFF"},
    {VLB_IOCTL_REG_READ, ""},
    {VLB_IOCTL_REG_WRITE, ""},
    {VLB_IOCTL_POWER_DOWN, "VLB_IOCTL_POWER_DOWN"},
    {VLB_IOCTL_COUNTER_RESET, "VLB_IOCTL_COUNTER_RESET"},
    {VLB_IOCTL_READ_MEM, "VLB_IOCTL_READ_MEM"},
    {VLB_IOCTL_READ_RTC, "VLB_IOCTL_READ_RTC"},
    {VLB_IOCTL_CPU_REVISION, "VLB_IOCTL_CPU_REVISION"},
    {VLB_IOCTL_RESUME_CLEAR, "VLB_IOCTL_RESUME_CLEAR"},
    {VLB_IOCTL_TCXO_ENABLE, "VLB_IOCTL_TCXO_ENABLE"},
    {VLB_IOCTL_POWER_OFF, "VLB_IOCTL_POWER_OFF"},
    {VLB_IOCTL_POWER_ON, "VLB_IOCTL_POWER_ON"},
    {VLB_IOCTL_READ_SYS_REG, "VLB_IOCTL_READ_SYS_REG"},
    {VLB_IOCTL_RF_WRITE_CONTROL, "VLB_IOCTL_RF_WRITE_CONTROL"},
    {VLB_IOCTL_DMA_TEST, "VLB_IOCTL_DMA_TEST"},
};

// One flag for every handle and for both GPIO directions: a logged GPIO_SET also silences the next
// GPIO_GET.
std::atomic<bool> gGpioLogged{false};

// Both halves start zeroed, so unused words go out as 0. A reply the driver did not touch also
// reads as status 0, which looks like success; the request's own result must therefore be checked
// before the reply is believed.
struct Exchange {
    VlDriverRequestBlock block{};
    VlDriverReply reply{};
};

// One command with the object's handle; the request's failure, else the
// driver status.
int32_t Send(VlHardware* pHw, uint32_t command, Exchange& x)
{
    const int32_t rc =
        VlDriverRequest(pHw->driverHandle, command, &x.block, sizeof x.block, &x.reply, sizeof x.reply, nullptr);
    if (rc < 0) return rc;
    return static_cast<int32_t>(VlDriverReplyWord(x.reply, VL_REPLY_STATUS));
}

// For commands whose only answer is the status. Words 2 to 5 stay 0, and a zero handle is turned
// away later, in VlDriverRequest.
int32_t SendPlain(VlHardware* pHw, uint32_t command, uint32_t word0 = 0, uint32_t word1 = 0)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    Exchange x;
    x.block.word[0] = word0;
    x.block.word[1] = word1;
    return Send(pHw, command, x);
}

struct CpuPatch {
    const char* name;
    int32_t (*Patch)(VlHardware* pHw);
};

// VLB700_BusOpen walks this table until it meets a null name, so new rows go above the last one.
constexpr CpuPatch gHwCpuPatch[] = {
    {"S3C2450-R1", CpuPatchForS3C2450R0},
    {nullptr, nullptr},
};

constexpr uint32_t kCpuPatchS3C2450 = 496;

}  // namespace

uint32_t VlDriverReplyWord(const VlDriverReply& reply, uint32_t offset)
{
    // Offset 640 still fits, since 640 + 4 equals 644; offset 641 yields 0, which the caller
    // cannot tell from a real zero word.
    if (offset + 4 > sizeof reply.bytes) return 0;
    const uint8_t* b = reply.bytes + offset;
    // Built byte by byte, so neither host byte order nor alignment matters: bytes 00 1B 00 02 give
    // 0x02001B00.
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

const char* VlDriverCommandName(uint32_t command)
{
    for (const CommandName& row : kCommandNames) {
        if (row.command == command) return row.name;
    }
    return nullptr;
}

int32_t VlDriverLoad(const char* driverName, const char* devicePrefix, uint32_t mode, const char* directory,
                     void* reserved, int32_t* pHandle)
{
    return VlOsDriverLoad(driverName, devicePrefix, mode, directory, reserved, pHandle);
}

int32_t VlDriverUnLoad(const char* driverName, const char* devicePrefix, uint32_t mode, const char* directory,
                       void* reserved, int32_t* pHandle)
{
    return VlOsDriverUnLoad(driverName, devicePrefix, mode, directory, reserved, pHandle);
}

void VlDriverGpioLogRearm()
{
    gGpioLogged.store(false);
}

// The result covers only the request, not what the driver decided. If the driver refuses a command
// with status -2 but the request itself returns 0, this returns 0 and logs at debug level; callers
// have to read the status word themselves.
int32_t VlDriverRequest(int32_t handle, uint32_t command, const void* pIn, uint32_t inLength, void* pReply,
                        uint32_t replyLength, void*)
{
    if (handle == 0) return VL_ERR_ARGUMENT;
    const int32_t rc = VlOsDriverRequest(handle, command, pIn, inLength, pReply, replyLength);
    // Register accesses leave before any logging, even when they fail.
    if (command == VLB_IOCTL_REG_READ || command == VLB_IOCTL_REG_WRITE) return rc;
    if (command == VLB_IOCTL_GPIO_SET || command == VLB_IOCTL_GPIO_GET) {
        // exchange sets the flag and hands back its old value in one step, so among concurrent
        // callers just one sees false and logs. Later GPIO requests stay silent until the rearm,
        // failed ones included.
        if (gGpioLogged.exchange(true)) return rc;
    }
    const char* name = VlDriverCommandName(command);
    // A request that was done is a trace line; only a failed one is an error.
    const int32_t priority = rc < 0 ? VL_OS_LOG_ERROR : VL_OS_LOG_DEBUG;
    VlOsLogPrint(priority, "====>>>>vldriver request:%s ret = %d", name != nullptr ? name : "UNKNOWN", rc);
    return rc;
}

// Tries the load with an empty directory first, then with the engine's base path, and finally
// probes the driver with STATUS. When the probe fails the handle stays stored in the object.
int32_t VlbDriverLoad(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    pHw->driverHandle = 0;
    int32_t rc = VlDriverLoad("vlbdrv", "", 0, "", nullptr, &pHw->driverHandle);
    // A zero handle counts as failure even with a good result, because VlDriverRequest refuses
    // handle 0.
    if (rc < 0 || pHw->driverHandle == 0) {
        char base[260] = {};
        VlFileBasePath(base, sizeof base);
        rc = VlDriverLoad("vlbdrv", "", 0, base, nullptr, &pHw->driverHandle);
        if (rc < 0 || pHw->driverHandle == 0) {
            // a descriptor 0 from a successful open is no handle of ours
            if (rc == VL_OK && pHw->driverHandle == 0) VlDriverUnLoad("", "", 0, "", nullptr, &pHw->driverHandle);
            pHw->driverHandle = 0;
            return VL_ERR_DRIVER_OPEN;
        }
    }
    if (pHw->driverHandle == -1) return VL_ERR_DRIVER_HANDLE;
    Exchange x;
    // Calls VlDriverRequest rather than Send to keep the two failures apart: the kernel log is
    // dumped only when the driver answered with a negative status, not when the request failed.
    rc = VlDriverRequest(pHw->driverHandle, VLB_IOCTL_STATUS, &x.block, sizeof x.block, &x.reply, sizeof x.reply,
                         nullptr);
    const int32_t status = static_cast<int32_t>(VlDriverReplyWord(x.reply, VL_REPLY_STATUS));
    if (rc == VL_OK && status < 0) {
        VlSystemKernelLogDump();
        return status;
    }
    return rc;
}

// Only records the value in the object; no request is sent.
int32_t CpuPatchForS3C2450R0(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    pHw->cpuPatch = kCpuPatchS3C2450;
    return VL_OK;
}

// The order is fixed: the load supplies the handle that INIT needs, and the revision is asked last
// because its failure does not fail the open.
int32_t VLB700_BusOpen(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VlbDriverLoad(pHw);
    if (rc < 0) return rc;
    pHw->snapBlockSize = 16;
    rc = SendPlain(pHw, VLB_IOCTL_INIT);
    if (rc < 0) return rc;
    // Cleared first so that a failed revision request or an unlisted revision leaves 0, not a
    // value from an earlier open.
    pHw->cpuPatch = 0;
    Exchange x;
    if (Send(pHw, VLB_IOCTL_CPU_REVISION, x) < 0) return VL_OK;
    // 644 - 224 + 1 gives 421 bytes: 420 from the reply and one zero that stays, so strcmp ends
    // even if the driver sent no terminator.
    char revision[VL_DRIVER_REPLY_BYTES - VL_REPLY_CPU_REVISION + 1] = {};
    std::memcpy(revision, x.reply.bytes + VL_REPLY_CPU_REVISION, sizeof revision - 1);
    for (const CpuPatch* row = gHwCpuPatch; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, revision) == 0) return row->Patch(pHw);
    }
    return VL_OK;
}

// STOP needs the handle, so it goes before the unload. The unload runs even if STOP failed, and
// the result returned is that of STOP.
int32_t VLB700_BusClose(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    const int32_t rc = SendPlain(pHw, VLB_IOCTL_STOP);
    if (rc < 0) VlSystemKernelLogDump();
    VlDriverUnLoad("", "", 0, "", nullptr, &pHw->driverHandle);
    return rc;
}

int32_t VLB700_BusReset(VlHardware* pHw, uint32_t level)
{
    return SendPlain(pHw, VLB_IOCTL_RESET, level);
}

int32_t VLB700_BusReadRegister(VlHardware* pHw, uint32_t address, uint32_t* pValue)
{
    if (pHw == nullptr || pValue == nullptr || pHw->driverHandle == 0) return VL_ERR_ARGUMENT;
    uint8_t down = 0;
    // The chip is powered up before the register request if it is reported down. The zero handle
    // was rejected above, so this does not happen for an object that was never opened.
    VlHardwareIsPowerDown(pHw, &down);
    if (down) VlHardwarePowerUp();
    Exchange x;
    x.block.word[0] = address;
    const int32_t rc = Send(pHw, VLB_IOCTL_REG_READ, x);
    *pValue = rc < 0 ? 0 : VlDriverReplyWord(x.reply, VL_REPLY_VALUE);
    return rc;
}

int32_t VLB700_BusWriteRegister(VlHardware* pHw, uint32_t address, uint32_t value)
{
    return SendPlain(pHw, VLB_IOCTL_REG_WRITE, address, value);
}

// Sends its request without the power check of VLB700_BusReadRegister. A failure stores 0 in the
// output, so only the return value tells it from a register that holds 0.
int32_t VLB700_BusReadSysRegister(VlHardware* pHw, uint32_t number, uint32_t* pValue)
{
    if (pHw == nullptr || pValue == nullptr || pHw->driverHandle == 0) return VL_ERR_ARGUMENT;
    Exchange x;
    x.block.word[0] = number;
    const int32_t rc = Send(pHw, VLB_IOCTL_READ_SYS_REG, x);
    *pValue = rc < 0 ? 0 : VlDriverReplyWord(x.reply, VL_REPLY_VALUE);
    return rc;
}

int32_t VLB700_BusPrepareReceive(VlHardware* pHw, uint32_t bufferAddress, uint32_t physical, uint32_t snapBytes,
                                 uint32_t blockBytes)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    Exchange x;
    x.block.word[0] = snapBytes;
    x.block.word[1] = blockBytes;
    // The block order differs from the parameter order: both sizes come first, then this fixed 2,
    // then the two addresses.
    x.block.word[2] = 2;
    x.block.word[3] = bufferAddress;
    x.block.word[4] = physical;
    return Send(pHw, VLB_IOCTL_PREPARE_RECEIVE, x);
}

// Turns the driver's time-out into either success or VL_ERR_CAPTURE_WAIT; other results pass
// through unchanged. blockMode is not sent to the driver, it only decides how a time-out is judged
// here.
int32_t VLB700_BusWaitComplete(VlHardware* pHw, uint32_t* pDataAddress, uint32_t* pSecond, uint32_t timeoutMs,
                               uint8_t blockMode, uint32_t blockIndex)
{
    if (pHw == nullptr || pDataAddress == nullptr) return VL_ERR_ARGUMENT;
    Exchange x;
    x.block.word[0] = timeoutMs;
    x.block.word[1] = blockIndex;
    const int32_t rc = Send(pHw, VLB_IOCTL_WAIT_RCV, x);
    *pDataAddress = VlDriverReplyWord(x.reply, VL_REPLY_DATA_ADDRESS);
    // Both outputs are written before the result is looked at, since the time-out check below
    // relies on the data address from this reply.
    if (pSecond != nullptr) *pSecond = VlDriverReplyWord(x.reply, VL_REPLY_SECOND_VALUE);
    if (rc != VL_ERR_TIMEOUT) return rc;
    if (blockMode) return VL_ERR_CAPTURE_WAIT;
    // A time-out counts as complete only when the driver shows every armed
    // byte delivered and a data address came back; two zero words (nothing
    // armed, nothing captured) are no capture.
    uint8_t status[VL_DRIVER_STATUS_BLOCK_BYTES];
    if (VLB700_Status(pHw, status) < 0) return VL_ERR_CAPTURE_WAIT;
    uint32_t done = 0, armed = 0;
    // These offsets are within the status block, so they are reply bytes 320 and 324 (288 + 32 and
    // 288 + 36).
    std::memcpy(&done, status + 32, 4);
    std::memcpy(&armed, status + 36, 4);
    // With 65536 done of 65536 armed and a nonzero address the capture is complete; 32768 of 65536
    // is not. Equal counts of 4 are refused just like equal zeros.
    if (done == armed && done != 4 && done != 0 && *pDataAddress != 0) return VL_OK;
    return VL_ERR_CAPTURE_WAIT;
}

int32_t VLB700_BusReceiveCancel(VlHardware* pHw, uint32_t bytes)
{
    return SendPlain(pHw, VLB_IOCTL_CANCEL_RECEIVE, bytes);
}

// Works in two steps: the driver reserves the memory, then the OS layer maps it. The output is
// null unless both succeed and the address fits the request block.
int32_t VLB700_BusAllocateBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer)
{
    if (pHw == nullptr || ppBuffer == nullptr) return VL_ERR_ARGUMENT;
    *ppBuffer = nullptr;
    Exchange x;
    x.block.word[0] = length;
    const int32_t rc = VlDriverRequest(pHw->driverHandle, VLB_IOCTL_ALLOC_BUFF, &x.block, sizeof x.block, &x.reply,
                                       sizeof x.reply, nullptr);
    // a failed request is a failure, not the zero status of an untouched reply
    if (rc < 0) return rc;
    const int32_t status = static_cast<int32_t>(VlDriverReplyWord(x.reply, VL_REPLY_STATUS));
    if (status < 0) return status;
    void* p = nullptr;
    const int32_t mapped = VlOsDriverMap(pHw->driverHandle, length, &p);
    if (mapped < 0) {
        // nothing can reach the buffer any more: say so, and leave no
        // closed descriptor behind as if it were open
        VlDriverUnLoad("", "", 0, "", nullptr, &pHw->driverHandle);
        return mapped;
    }
    // Summed in 64 bits so it cannot wrap at 32: a buffer at 0xFFFF0000 with length 65536 ends at
    // 0x100000000 and is refused.
    if (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) + length > uint64_t{0xFFFFFFFF}) {
        // the request block carries the address in 32 bits
        VlOsDriverUnmap(p, length);
        return VL_ERR_RANGE;
    }
    *ppBuffer = p;
    return status;
}

int32_t VLB700_BusFreeBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer)
{
    if (pHw == nullptr || ppBuffer == nullptr) return VL_ERR_ARGUMENT;
    // A null pointer skips the unmap but FREE_BUFF is still sent, so this can be called after an
    // allocation that gave no buffer. The length serves both the unmap and the driver, so it has
    // to match the allocation.
    if (*ppBuffer != nullptr) VlOsDriverUnmap(*ppBuffer, length);
    *ppBuffer = nullptr;
    return SendPlain(pHw, VLB_IOCTL_FREE_BUFF, length);
}

int32_t VLB700_BusHostGpioWrite(VlHardware* pHw, uint32_t pin, uint32_t level)
{
    return SendPlain(pHw, VLB_IOCTL_GPIO_SET, pin, level);
}

int32_t VLB700_BusHostGpioRead(VlHardware* pHw, uint32_t pin, uint32_t* pLevel)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    Exchange x;
    x.block.word[0] = pin;
    const int32_t rc = Send(pHw, VLB_IOCTL_GPIO_GET, x);
    // Written even when the request failed, so the level means something only with a non-negative
    // result.
    if (pLevel != nullptr) *pLevel = VlDriverReplyWord(x.reply, VL_REPLY_GPIO_LEVEL);
    return rc;
}

// The caller's buffer must hold 356 bytes. The copy runs exactly to the end of the reply (288 +
// 356 = 644) and also takes place on failure.
int32_t VLB700_Status(VlHardware* pHw, uint8_t* pStatusBlock)
{
    if (pHw == nullptr || pStatusBlock == nullptr) return VL_ERR_ARGUMENT;
    Exchange x;
    const int32_t rc = Send(pHw, VLB_IOCTL_STATUS, x);
    std::memcpy(pStatusBlock, x.reply.bytes + VL_REPLY_STATUS_BLOCK, VL_DRIVER_STATUS_BLOCK_BYTES);
    return rc;
}

namespace {

int32_t Tcxo(VlHardware* pHw, uint8_t on)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    const int32_t rc = SendPlain(pHw, VLB_IOCTL_TCXO_ENABLE, on);
    // a refused switch is reported: a counter that does not run is no time base
    if (rc < 0) VlSystemKernelLogDump();
    return rc;
}

}  // namespace

int32_t VLB700_TcxoEnable(VlHardware* pHw)
{
    return Tcxo(pHw, 1);
}
int32_t VLB700_TcxoDisable(VlHardware* pHw)
{
    return Tcxo(pHw, 0);
}
int32_t VLB700_PowerUp(VlHardware* pHw)
{
    return SendPlain(pHw, VLB_IOCTL_POWER_UP);
}
int32_t VLB700_PowerDown(VlHardware* pHw)
{
    return SendPlain(pHw, VLB_IOCTL_POWER_DOWN);
}
int32_t VLB700_ResumeClear(VlHardware* pHw)
{
    return SendPlain(pHw, VLB_IOCTL_RESUME_CLEAR);
}
int32_t VLB700_WriteRFControl(VlHardware* pHw, uint32_t value)
{
    // The value travels in word 1, with word 0 left at 0.
    return SendPlain(pHw, VLB_IOCTL_RF_WRITE_CONTROL, 0, value);
}
int32_t VLB700_ClearOverrun(VlHardware*)
{
    return VL_OK;
}
