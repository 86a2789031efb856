#include "engine/core/os_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/runtime/log.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_root.h"

namespace {


// Lock-free atomics: safe in a handler and read by the main thread.
std::atomic<int> gFatalSignal{0};
std::atomic<int> gMustExit{0};
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "usable in a signal handler");
// The first fault's thread (kernel id) and the last function it logged,
// for the report the main thread writes.
std::atomic<uint32_t> gFatalThread{0};
std::atomic<const char*> gFatalFunction{nullptr};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free);
// Descriptor of the status file for the handler; -1 none. Lock-free atomic
// int: a plain load in the handler.
std::atomic<int> gStatusFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe work: atomics, the thread id and one pwrite; the
// report line is written by the main thread.
void FatalHandler(int signalNumber, siginfo_t* pInfo, void* /*machineContext*/)
{
    const int savedErrno = errno;
    int unset = 0;
    if (gFatalSignal.compare_exchange_strong(unset, signalNumber)) {
        const auto thread = static_cast<uint32_t>(syscall(SYS_gettid));
        gFatalFunction = VlLogLastFuncNameFreeze(thread);
        gFatalThread = thread;
    }
    const int fd = gStatusFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const uint32_t word = VL_STATUS_FATAL_SIGNAL;
        if (pwrite(fd, &word, sizeof(word), 0) == static_cast<ssize_t>(sizeof(word))) (void)ftruncate(fd, sizeof(word));
    }
    gMustExit = 1;
    errno = savedErrno;
    // A signal sent by a process (kill, tgkill) left no fault behind: the
    // thread goes on until the main thread stops the engine. A real fault
    // would come back at once on return, so the thread waits here for the
    // process's end, holding nothing the stop needs.
    if (pInfo != nullptr && pInfo->si_code <= 0) return;
    sigset_t none;
    sigemptyset(&none);
    for (;;) sigsuspend(&none);
}

void StopHandler(int signalNumber)
{
    int none = 0;
    gStopSignal.compare_exchange_strong(none, signalNumber);
}

void KeepDescriptor(int fd)
{
    const int old = gStatusFd.exchange(fd);
    if (old >= 0) close(old);
}

}  // namespace

int32_t VlOsSignalsInstall()
{
    constexpr int kFatal[] = {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP};
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = FatalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (int s : kFatal) {
        if (sigaction(s, &action, nullptr) != 0) {
            perror("sigaction");
            return -3;
        }
    }
    struct sigaction stop;
    std::memset(&stop, 0, sizeof(stop));
    stop.sa_handler = StopHandler;
    sigemptyset(&stop.sa_mask);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGTERM, &stop, nullptr) != 0 || sigaction(SIGINT, &stop, nullptr) != 0 ||
        sigaction(SIGIO, &ignore, nullptr) != 0) {
        perror("sigaction");
        return -3;
    }
    return 0;
}

int32_t VlOsSignalsFatalSignal()
{
    return gFatalSignal;
}

bool VlOsSignalsMustExit()
{
    return gMustExit.load() != 0;
}

int32_t VlOsSignalsStopRequested()
{
    return gStopSignal;
}

uint32_t VlOsSignalsFatalThread()
{
    return gFatalThread;
}

const char* VlOsSignalsFatalLastFunction()
{
    return gFatalFunction;
}

int32_t VlOsSignalsFatalReport()
{
    const int signalNumber = gFatalSignal;
    if (signalNumber == 0) return -1;
    const char* function = gFatalFunction;
    VlOsLogPrint(VL_OS_LOG_ERROR, "[PID=%u] Oops... Signal [%d] delivered to thread [0X%X] LastFunc [%s]\n",
                 static_cast<unsigned>(getpid()), signalNumber, static_cast<unsigned>(gFatalThread.load()),
                 function != nullptr ? function : "none");
    return 0;
}

void VlOsSignalsResetForTest()
{
    gFatalSignal = 0;
    gMustExit = 0;
    gStopSignal = 0;
    gFatalThread = 0;
    gFatalFunction = nullptr;
}

int32_t VlOsStatusFileWrite(const char* devicePath, uint32_t word)
{
    if (devicePath == nullptr) return -3;
    const int fd = VlOsRootOpen(devicePath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -3;
    // The umask may have taken bits away; the reader outside needs 0644.
    const bool ok = fchmod(fd, 0644) == 0 && write(fd, &word, sizeof(word)) == static_cast<ssize_t>(sizeof(word));
    if (!ok) {
        close(fd);
        return -3;
    }
    KeepDescriptor(fd);
    return 0;
}

int32_t VlOsStatusFileRead(const char* devicePath, uint32_t* pWord)
{
    if (pWord == nullptr) return -1;
    *pWord = 0;
    if (devicePath == nullptr) return -31;
    const int fd = VlOsRootOpen(devicePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return -31;
    uint32_t word = 0;
    if (read(fd, &word, sizeof(word)) == static_cast<ssize_t>(sizeof(word))) *pWord = word;
    close(fd);
    return 0;
}

int32_t VlOsStatusFilePrepare(const char* devicePath)
{
    if (devicePath == nullptr) return -3;
    const int fd = VlOsRootOpen(devicePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -3;
    (void)fchmod(fd, 0644);
    KeepDescriptor(fd);
    return 0;
}
