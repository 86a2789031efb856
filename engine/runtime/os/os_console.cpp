// OS layer of standard output and input.
#include "engine/runtime/os/os_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/status.h"

int32_t VlOsConsoleWrite(const char* text, uint32_t length)
{
    if (text == nullptr) return VL_ERR_ARGUMENT;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(STDOUT_FILENO, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ConvertError(errno);
        }
        done += static_cast<uint32_t>(n);
    }
    return VL_OK;
}

int32_t VlOsConsoleRead(char* buffer, uint32_t size, uint32_t waitUs, uint32_t* pCount)
{
    if (pCount != nullptr) *pCount = 0;
    if (buffer == nullptr || pCount == nullptr || size == 0) return VL_ERR_ARGUMENT;
    pollfd entry{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    // Rounded up, so a short wait still waits rather than only peeking.
    const int waitMs = static_cast<int>((static_cast<uint64_t>(waitUs) + 999) / 1000);
    const int ready = poll(&entry, 1, waitMs);
    if (ready < 0) return errno == EINTR ? VL_OK : ConvertError(errno);
    if (ready == 0) return VL_OK;
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? VL_OK : ConvertError(errno);
    if (n == 0) return VL_ERR_FILE_NOT_FOUND;
    *pCount = static_cast<uint32_t>(n);
    return VL_OK;
}
