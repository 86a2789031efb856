// OS layer: the chip's kernel driver "/dev/vlbdrv". The only code of the
// engine that opens the device, issues its ioctl requests and maps its sample
// buffer. The path goes through the device root. On the phone these are the
// C library's open/ioctl/mmap; on this machine the same calls reach the
// in-process driver stand-in through its own small C interface. Never logs.
#pragma once

#include <cstdint>

constexpr const char* VL_OS_DRIVER_PATH = "/dev/vlbdrv";
constexpr int32_t VL_OS_DRIVER_OPEN_FAILED = -12;

// Opens the device read-write with synchronous writes; the name, prefix, mode
// and directory are not used on this platform. Success: *pHandle = the
// descriptor, 0. Failure: *pHandle = -1, -12 (-1 for a null handle address).
int32_t VlOsDriverLoad(const char* driverName, const char* devicePrefix, uint32_t mode, const char* directory,
                       void* reserved, int32_t* pHandle);
// Closes the descriptor when it is above 0, then stores -1; always 0.
int32_t VlOsDriverUnLoad(const char* driverName, const char* devicePrefix, uint32_t mode, const char* directory,
                         void* reserved, int32_t* pHandle);
// One request: a zero-filled scratch buffer of max(inLength, replyLength)
// bytes takes the input, goes to the driver, and on success its first
// replyLength bytes are copied to pReply. 0, or -3 when the request fails or
// the scratch buffer cannot be had (pReply is then untouched).
int32_t VlOsDriverRequest(int32_t handle, uint32_t command, const void* pIn, uint32_t inLength, void* pReply,
                          uint32_t replyLength);
// Maps length bytes of the device's sample buffer read-write and shared at
// offset 0. 0 and *ppAddress set; otherwise *ppAddress = null and the mapped
// errno (-5 when the driver gave no buffer).
int32_t VlOsDriverMap(int32_t handle, uint32_t length, void** ppAddress);
// Unmaps a region from VlOsDriverMap; 0, -1 for a null address, or -3.
int32_t VlOsDriverUnmap(void* pAddress, uint32_t length);
