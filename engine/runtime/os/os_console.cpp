// OS layer of standard output.
#include "engine/runtime/os/os_console.h"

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
