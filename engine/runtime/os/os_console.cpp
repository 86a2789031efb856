// OS layer of standard output and input.
#include "engine/runtime/os/os_console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/status.h"

namespace {

// Between the readiness check and the write no other writer of this process
// may fill the output. Held only for writes that never wait.
std::mutex gWriter;
// The same for standard error, the log's stream.
std::mutex gLogWriter;

// A write whose reader has gone fails with EPIPE instead of ending the
// process with SIGPIPE: the signal is held back on this thread and the one
// the write raised is taken off again.
ssize_t WriteWithoutSigpipe(int fd, const char* text, uint32_t length)
{
    sigset_t pipeSet;
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const ssize_t n = write(fd, text, length);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec none{};
        sigtimedwait(&pipeSet, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// One piece of at most VL_OS_CONSOLE_PIECE bytes, under the writer lock.
int32_t WritePiece(int fd, const char* text, uint32_t length)
{
    uint32_t done = 0;
    while (done < length) {
        // A pipe that polls writable has room for a whole piece, so the
        // write below returns without waiting for the reader.
        pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ConvertError(errno);
        if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return VL_ERR_PEER_CLOSED;
        // Nothing of the piece is given up; the rest of a begun one is lost
        // too (a terminal that stopped mid-line).
        if (ready == 0) return done == 0 ? VL_ERR_FAILED : VL_ERR_TIMEOUT;
        const ssize_t n = WriteWithoutSigpipe(fd, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) return VL_ERR_PEER_CLOSED;
            if (errno == EAGAIN) return done == 0 ? VL_ERR_FAILED : VL_ERR_TIMEOUT;
            return ConvertError(errno);
        }
        done += static_cast<uint32_t>(n);
    }
    return VL_OK;
}

int32_t WriteWhole(std::mutex* pWriter, int fd, const char* text, uint32_t length)
{
    if (text == nullptr) return VL_ERR_ARGUMENT;
    std::lock_guard<std::mutex> guard(*pWriter);
    for (uint32_t done = 0; done < length;) {
        const uint32_t piece = length - done < VL_OS_CONSOLE_PIECE ? length - done : VL_OS_CONSOLE_PIECE;
        const int32_t result = WritePiece(fd, text + done, piece);
        if (result < 0) return result;
        done += piece;
    }
    return VL_OK;
}

}  // namespace

int32_t VlOsConsoleWrite(const char* text, uint32_t length)
{
    return WriteWhole(&gWriter, STDOUT_FILENO, text, length);
}

int32_t VlOsConsoleLogWrite(const char* text, uint32_t length)
{
    return WriteWhole(&gLogWriter, STDERR_FILENO, text, length);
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
