// Driver channel: the engine's side of the chip's kernel driver. Owns the
// request block and reply layouts, the command table with the names the log
// shows, the generic request with its log line, and one bus operation per
// driver command. Uses the OS layer's driver seam (VlOsDriver*) only; never
// touches the device any other way, keeps no lock (each request is one call).
#pragma once

#include <cstdint>

struct VlHardware;

struct VlDriverRequestBlock {
    uint32_t word[6];
};
static_assert(sizeof(VlDriverRequestBlock) == 24, "request block is six words");

constexpr uint32_t VL_DRIVER_REPLY_BYTES = 644;
constexpr uint32_t VL_DRIVER_STATUS_BLOCK_BYTES = 356;
// Reply offsets the engine reads.
constexpr uint32_t VL_REPLY_STATUS = 0;
constexpr uint32_t VL_REPLY_DATA_ADDRESS = 8;
constexpr uint32_t VL_REPLY_SECOND_VALUE = 12;
constexpr uint32_t VL_REPLY_GPIO_LEVEL = 20;
constexpr uint32_t VL_REPLY_VALUE = 220;
constexpr uint32_t VL_REPLY_CPU_REVISION = 224;
constexpr uint32_t VL_REPLY_STATUS_BLOCK = 288;

struct VlDriverReply {
    uint8_t bytes[VL_DRIVER_REPLY_BYTES];
};
static_assert(sizeof(VlDriverReply) == 644, "reply is 644 bytes");

// Little-endian word of the reply at a byte offset.
uint32_t VlDriverReplyWord(const VlDriverReply& reply, uint32_t offset);

enum VlDriverCommand : uint32_t {
    VLB_IOCTL_INIT = 1,
    VLB_IOCTL_STOP = 2,
    VLB_IOCTL_WRITE = 3,
    VLB_IOCTL_PREPARE_RECEIVE = 4,
    VLB_IOCTL_RESET = 5,
    VLB_IOCTL_POWER_UP = 6,
    VLB_IOCTL_STATUS = 7,
    VLB_IOCTL_GPIO_SET = 8,
    VLB_IOCTL_GPIO_GET = 9,
    VLB_IOCTL_GPIO_MODE_SET = 10,
    VLB_IOCTL_RECORD_START = 21,
    VLB_IOCTL_RECORD_WAIT = 22,
    VLB_IOCTL_RECORD_STOP = 23,
    VLB_IOCTL_GET_VERSION = 26,
    VLB_IOCTL_CLEAR_OVERRUN = 27,
    VLB_IOCTL_WAIT_RCV = 28,
    VLB_IOCTL_CANCEL_RECEIVE = 29,
    VLB_IOCTL_ALLOC_BUFF = 30,
    VLB_IOCTL_FREE_BUFF = 31,
    VLB_IOCTL_REG_READ = 32,
    VLB_IOCTL_REG_WRITE = 33,
    VLB_IOCTL_POWER_DOWN = 34,
    VLB_IOCTL_COUNTER_RESET = 35,
    VLB_IOCTL_READ_MEM = 36,
    VLB_IOCTL_READ_RTC = 40,
    VLB_IOCTL_CPU_REVISION = 41,
    VLB_IOCTL_RESUME_CLEAR = 42,
    VLB_IOCTL_TCXO_ENABLE = 48,
    VLB_IOCTL_POWER_OFF = 64,
    VLB_IOCTL_POWER_ON = 65,
    VLB_IOCTL_READ_SYS_REG = 66,
    VLB_IOCTL_RF_WRITE_CONTROL = 80,
    VLB_IOCTL_DMA_TEST = 256,
};

// Log name of a command ("" for the register accesses, null when unknown).
const char* VlDriverCommandName(uint32_t command);

// The OS layer's open and close, forwarded.
int32_t VlDriverLoad(const char* driverName, const char* devicePrefix, uint32_t mode, const char* directory,
                     void* reserved, int32_t* pHandle);
int32_t VlDriverUnLoad(const char* driverName, const char* devicePrefix, uint32_t mode, const char* directory,
                       void* reserved, int32_t* pHandle);
// Handle 0: -1 without a request. Otherwise the OS layer's result (0 or -3);
// the driver status is in the reply. Every command but the register accesses
// writes one log line (see VlDriverRequestLogMode).
int32_t VlDriverRequest(int32_t handle, uint32_t command, const void* pIn, uint32_t inLength, void* pReply,
                        uint32_t replyLength, void* context);

// GPIO requests come by the thousand per RF stream: their log line is
// written for the first request after VlDriverGpioLogRearm only.
void VlDriverGpioLogRearm();

// Bus operations; each returns -1 for a null object or output, the request's
// own failure when negative, else the driver status.
int32_t VlbDriverLoad(VlHardware* pHw);
int32_t VLB700_BusOpen(VlHardware* pHw);
int32_t VLB700_BusClose(VlHardware* pHw);
int32_t VLB700_BusReset(VlHardware* pHw, uint32_t level);
int32_t VLB700_BusReadRegister(VlHardware* pHw, uint32_t address, uint32_t* pValue);
int32_t VLB700_BusWriteRegister(VlHardware* pHw, uint32_t address, uint32_t value);
int32_t VLB700_BusReadSysRegister(VlHardware* pHw, uint32_t number, uint32_t* pValue);
int32_t VLB700_BusPrepareReceive(VlHardware* pHw, uint32_t bufferAddress, uint32_t physical, uint32_t snapBytes,
                                 uint32_t blockBytes);
int32_t VLB700_BusWaitComplete(VlHardware* pHw, uint32_t* pDataAddress, uint32_t* pSecond, uint32_t timeoutMs,
                               uint8_t blockMode, uint32_t blockIndex);
int32_t VLB700_BusReceiveCancel(VlHardware* pHw, uint32_t bytes);
int32_t VLB700_BusAllocateBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer);
int32_t VLB700_BusFreeBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer);
int32_t VLB700_BusHostGpioWrite(VlHardware* pHw, uint32_t pin, uint32_t level);
int32_t VLB700_BusHostGpioRead(VlHardware* pHw, uint32_t pin, uint32_t* pLevel);
int32_t VLB700_Status(VlHardware* pHw, uint8_t* pStatusBlock);
int32_t VLB700_TcxoEnable(VlHardware* pHw);
int32_t VLB700_TcxoDisable(VlHardware* pHw);
int32_t VLB700_PowerUp(VlHardware* pHw);
int32_t VLB700_PowerDown(VlHardware* pHw);
int32_t VLB700_ResumeClear(VlHardware* pHw);
int32_t VLB700_WriteRFControl(VlHardware* pHw, uint32_t value);
int32_t VLB700_ClearOverrun(VlHardware* pHw);
// The CPU patch hook of the revision "S3C2450-R1".
int32_t CpuPatchForS3C2450R0(VlHardware* pHw);
