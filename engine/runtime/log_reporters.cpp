// Line reporters of the logger: file, trace, standard output, serial and
// TCP. Divisions: shared checks; file and trace; standard output; serial;
// TCP with its receive thread; factory rows and property accessors.
#include "engine/runtime/log_reporters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/runtime/context.h"
#include "engine/runtime/files.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_console.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

// Taken when VlLogToUartCreate runs; a later change does not reach a reporter that already exists.
uint8_t gLogToSerial_PortNumber = 1;
// Copied into the reporter by VlLogToTcpCreate, so it must be set before that call.
char gLogToTcp_PeerHost[VL_LOG_TCP_HOST_MAX + 1] = "127.0.0.1";
// Unlike the peer host this is not copied: TcpAcceptPeer reads it when it opens the listening
// socket, so a change counts until then.
char gLogToTcp_ServerAddress[VL_LOG_TCP_HOST_MAX + 1] = "";

namespace {

// ---- Shared ----

int32_t CheckLine(const VlLogReporter* pReporter, const char* line)
{
    // Each bad input has its own result. Past this check a line has at least one character.
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    if (line == nullptr) return VL_ERR_NULL_HANDLE;
    if (line[0] == '\0') return VL_ERR_FAILED;
    return VL_OK;
}

// Copies at most max characters and always terminates (dst holds max + 1).
void CopyBounded(char* dst, const char* src, uint32_t max)
{
    // The loop stops at max at the latest, so the terminator lands at dst[max] or before it.
    uint32_t i = 0;
    for (; i < max && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

void SetName(VlLogReporter* pReporter, const char* name)
{
    CopyBounded(pReporter->name, name, VLLOG_REPORTER_NAME_MAX);
}

// The TCP reporter's flags are shared with its receive thread.
std::atomic_ref<uint32_t> Flags(VlLogReporter* pReporter)
{
    // The field is a plain integer, so once the receive thread may run, every access has to go
    // through this wrapper; a direct read or write beside it would be a data race.
    return std::atomic_ref<uint32_t>(pReporter->flags);
}

// ---- File and trace ----

int32_t FileFlush(VlLogReporter* pReporter);

// Called by the print functions under the reporter's lock. The buffer is made at the first line,
// so a reporter that prints nothing holds none; later calls return at once and the buffer stays
// until FileStop.
int32_t AllocateBuffer(VlLogToFile* pFile)
{
    if (pFile->buffer != nullptr) return VL_OK;
    const int32_t result =
        VlMemoryAllocateEx(&pFile->buffer, VL_LOG_FILE_BUFFER_SIZE, "LogToFile", "buffer", __FILE__, __LINE__);
    if (result != VL_OK) return result;
    pFile->buffer[0] = '\0';
    pFile->used = 0;
    return VL_OK;
}

// The caller has checked that used + n stays within VL_LOG_FILE_BUFFER_LIMIT. The terminator may
// land at index VL_LOG_FILE_BUFFER_LIMIT itself, so the allocated size must be larger than that
// limit.
void Append(VlLogToFile* pFile, const char* line, uint32_t n)
{
    memcpy(pFile->buffer + pFile->used, line, n);
    pFile->used += n;
    pFile->buffer[pFile->used] = '\0';
}

// Keeps the memory and forgets the text. Clearing flushNeeded here means a flush that returns
// before this point leaves the request standing, and the next print that is not suspended tries
// again.
void EmptyBuffer(VlLogToFile* pFile)
{
    pFile->used = 0;
    pFile->buffer[0] = '\0';
    pFile->flushNeeded = 0;
}

// Collects lines in memory and writes them out when the next line would pass the flush level. That
// line is added after the flush, so it opens the new buffer. While flushing is suspended no file
// is touched and the buffer may grow to its hard limit.
int32_t FilePrint(VlLogReporter* pReporter, const char* line, uint32_t logFlags)
{
    const int32_t checked = CheckLine(pReporter, line);
    if (checked != VL_OK) return checked;
    auto* pFile = reinterpret_cast<VlLogToFile*>(pReporter);
    VlLockGuardable lockable{pFile->lock};
    // FileFlush, called below with this lock held, takes the same lock again, so the lock has to
    // allow its owner to enter twice.
    std::lock_guard<VlLockGuardable> guard(lockable);
    const int32_t allocated = AllocateBuffer(pFile);
    if (allocated != VL_OK) return allocated;
    const uint32_t n = VlStringLength(line);
    const bool suspended = (logFlags & VLLOG_FLAG_FLUSH_SUSPENDED) != 0;
    if (pFile->used + n > VL_LOG_FILE_FLUSH_LEVEL && !suspended) pFile->flushNeeded = 1;
    // With flushing suspended there is no way to make room, so the line is refused and the
    // buffered ones are kept.
    if (suspended && pFile->used + n > VL_LOG_FILE_BUFFER_LIMIT) return VL_ERR_FAILED;
    if (pFile->flushNeeded != 0 && !suspended) {
        // A flush that got as far as the file, or gave up on finding one, has emptied the buffer.
        // One that failed earlier, for example without a log folder, leaves it as it was: the line
        // is then refused, as a full ring if it no longer fits, otherwise with the flush's own
        // error.
        const int32_t flushed = FileFlush(pReporter);
        if (pFile->used + n > VL_LOG_FILE_BUFFER_LIMIT) return VL_ERR_RING_FULL;
        if (flushed < 0) return flushed;
    }
    if (pFile->used + n > VL_LOG_FILE_BUFFER_LIMIT) return VL_ERR_RING_FULL;
    Append(pFile, line, n);
    return VL_OK;
}

// "<PATH>Logs\" into folder; -20 without "PATH".
int32_t LogFolder(char* folder, uint32_t size)
{
    char* path = nullptr;
    if (VlContextGet("PATH", &path) != VL_OK || path == nullptr) return VL_ERR_PROP_BELOW_LEAF_SET;
    const int written = snprintf(folder, size, "%s%s", path, VL_LOG_FILE_FOLDER);
    // snprintf returns the length it needed, so a value of size or more means the path was cut; a
    // cut path is refused rather than used as a different folder.
    if (written < 0 || static_cast<uint32_t>(written) >= size) return VL_ERR_ARGUMENT;
    return VL_OK;
}

// Writes the whole buffer to the current numbered log file and empties it. Failures before a file
// is tried keep the lines for a later attempt; after that point the buffer is emptied whatever the
// outcome.
int32_t FileFlush(VlLogReporter* pReporter)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    auto* pFile = reinterpret_cast<VlLogToFile*>(pReporter);
    VlLockGuardable lockable{pFile->lock};
    std::lock_guard<VlLockGuardable> guard(lockable);
    // With nothing buffered, neither the folder nor a file is created.
    if (pFile->buffer == nullptr || pFile->used == 0) return VL_OK;

    char folder[VLFILE_PATH_SIZE];
    const int32_t named = LogFolder(folder, sizeof folder);
    if (named != VL_OK) return named;
    const int32_t made = VlFileMkDir(folder);
    // The folder is there from the second flush on, so VL_ERR_EXISTS counts as success.
    if (made < 0 && made != VL_ERR_EXISTS) return made;

    // The size is tested once per flush and a buffer is not split over two files, so a file can
    // pass maxFileSize by up to one buffer. fileBytes counts what this reporter wrote, not what
    // the file held before.
    if (pFile->fileBytes >= pFile->maxFileSize) {
        pFile->fileIndex++;
        pFile->fileBytes = 0;
    }
    VlFileHandle file = nullptr;
    // Looks for a file that opens, moving to the next number after each failure. Index 1 gives
    // log00001.txt, index 2 log00002.txt.
    for (;;) {
        char name[VLFILE_PATH_SIZE + 32];
        const int length = snprintf(name, sizeof name, "%s%s%05u.txt", folder, "log", pFile->fileIndex);
        // The extra 32 bytes let the full name be formed first; its length is then held to the
        // path limit of the file functions.
        if (length < 0 || static_cast<uint32_t>(length) >= VLFILE_PATH_SIZE) return VL_ERR_ARGUMENT;
        const int32_t opened = VlFileOpen(name, &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_APPEND);
        if (opened == VL_OK) break;
        // At the last index the search ends. The lines are given up so that the buffer can take
        // new ones, and the index stays, so the next flush tries this same file again.
        if (pFile->fileIndex >= pFile->lastIndex) {
            EmptyBuffer(pFile);  // nowhere to put them
            return opened;
        }
        pFile->fileIndex++;
        pFile->fileBytes = 0;
    }
    bool shortWrite = false;
    for (uint32_t at = 0; at < pFile->used;) {
        const uint32_t chunk = std::min(VL_LOG_FILE_WRITE_CHUNK, pFile->used - at);
        const uint32_t written = VlFileWrite(pFile->buffer + at, 1, chunk, file);
        // Counts what was really written, also for a short chunk, so the size limit stays right.
        pFile->fileBytes += written;
        if (written != chunk) {
            shortWrite = true;
            break;
        }
        at += chunk;
    }
    // The file is closed on the short-write path too. The unwritten rest is then discarded with
    // the buffer, so a later flush does not repeat the part already in the file.
    const int32_t closed = VlFileClose(&file);
    EmptyBuffer(pFile);
    // A full disk must not look like a written log.
    if (shortWrite) return VL_ERR_FAILED;
    return closed;
}

// Serves both the file and the trace reporter and tells them apart by their flush pointer: a file
// reporter writes its remaining lines first, a trace is released without being written. Callers
// must have stopped printing, since the lock and the record are gone afterwards.
int32_t FileStop(VlLogReporter* pReporter)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    auto* pFile = reinterpret_cast<VlLogToFile*>(pReporter);
    // Lines still buffered are written, not dropped, when the logger stops.
    if (pReporter->flush == FileFlush) FileFlush(pReporter);
    if (pFile->buffer != nullptr) VlMemoryFreeEx(&pFile->buffer, __FILE__, __LINE__);
    if (pFile->lock != nullptr) VlLockDestroy(&pFile->lock);
    return VlMemoryFreeEx(&pFile, __FILE__, __LINE__);
}

// Keeps the first lines and ignores the later ones, the reverse of a ring. Nothing on the trace
// path calls EmptyBuffer, so once flushNeeded is set the buffer stays as it is until the reporter
// stops.
int32_t TracePrint(VlLogReporter* pReporter, const char* line, uint32_t logFlags)
{
    const int32_t checked = CheckLine(pReporter, line);
    if (checked != VL_OK) return checked;
    auto* pTrace = reinterpret_cast<VlLogToTrace*>(pReporter);
    VlLockGuardable lockable{pTrace->lock};
    std::lock_guard<VlLockGuardable> guard(lockable);
    if (pTrace->flushNeeded != 0) return VL_OK;  // full: later lines are ignored
    const int32_t allocated = AllocateBuffer(pTrace);
    if (allocated != VL_OK) return allocated;
    const uint32_t n = VlStringLength(line);
    const bool suspended = (logFlags & VLLOG_FLAG_FLUSH_SUSPENDED) != 0;
    // The line that passes the level is still added if it fits below the hard limit; the ones
    // after it are ignored. A suspended line does not set the mark, so such lines can fill the
    // space up to the limit.
    if (pTrace->used + n > VL_LOG_FILE_FLUSH_LEVEL && !suspended) pTrace->flushNeeded = 1;
    if (suspended && pTrace->used + n > VL_LOG_FILE_BUFFER_LIMIT) return VL_ERR_FAILED;
    if (pTrace->used + n > VL_LOG_FILE_BUFFER_LIMIT) return VL_ERR_RING_FULL;
    Append(pTrace, line, n);
    return VL_OK;
}

int32_t TraceFlush(VlLogReporter* pReporter)
{
    return pReporter == nullptr ? VL_ERR_ARGUMENT : VL_OK;
}

// Builds the record that the file and trace reporters share; the two differ in their print and
// flush functions, names and start flags. The caller's pointer stays null unless everything
// succeeded.
int32_t CreateFileLike(VlLogReporter** ppReporter, const char* lockName, const char* name, uint32_t startFlags,
                       int32_t (*print)(VlLogReporter*, const char*, uint32_t), int32_t (*flush)(VlLogReporter*))
{
    if (ppReporter == nullptr) return VL_ERR_ARGUMENT;
    *ppReporter = nullptr;
    VlLogToFile* pFile = nullptr;
    int32_t result = VlMemoryAllocateEx(&pFile, sizeof *pFile, "LogToFile", "global", __FILE__, __LINE__);
    if (result != VL_OK) return result;
    result = VlLockCreate(&pFile->lock, lockName);
    // Without its lock the record is unusable, so it is released again and the lock's error
    // returned.
    if (result != VL_OK) {
        VlMemoryFreeEx(&pFile, __FILE__, __LINE__);
        return result;
    }
    pFile->base.print = print;
    pFile->base.stop = FileStop;
    pFile->base.flush = flush;
    SetName(&pFile->base, name);
    pFile->base.flags = startFlags;
    // Numbering starts at 1 for each new reporter, and files are opened for append, so a new run
    // continues log00001.txt. buffer, used and flushNeeded are not set here: the code relies on
    // the allocator handing out zeroed memory.
    pFile->fileIndex = 1;
    pFile->fileBytes = 0;
    pFile->maxFileSize = VL_LOG_FILE_MAX_SIZE;
    pFile->lastIndex = VL_LOG_FILE_LAST_INDEX;
    *ppReporter = &pFile->base;
    return VL_OK;
}

// ---- Standard output ----
//
// The console's log lines go to standard error: standard output carries the
// STDIO interface's sentences, and a log line there would break the stream.

int32_t StdoutPrint(VlLogReporter* pReporter, const char* line, uint32_t /*logFlags*/)
{
    const int32_t checked = CheckLine(pReporter, line);
    if (checked != VL_OK) return checked;
    // Written straight through, without a buffer or a lock of its own, so flush has nothing to do.
    VlOsConsoleLogWrite(line, VlStringLength(line));
    return VL_OK;
}

int32_t StdoutFlush(VlLogReporter* /*pReporter*/)
{
    return VL_OK;
}

int32_t StdoutStop(VlLogReporter* pReporter)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    auto* pStdout = reinterpret_cast<VlLogToStdout*>(pReporter);
    return VlMemoryFreeEx(&pStdout, __FILE__, __LINE__);
}

// ---- Serial ----

int32_t SerialPrint(VlLogReporter* pReporter, const char* line, uint32_t /*logFlags*/)
{
    const int32_t checked = CheckLine(pReporter, line);
    if (checked != VL_OK) return checked;
    auto* pSerial = reinterpret_cast<VlLogToSerial*>(pReporter);
    // The port is opened by the first line, not at creation. As long as opening fails, each line
    // costs one attempt and the caller still gets VL_OK, so a missing port does not disturb
    // logging.
    if (pSerial->portOpen.load() == 0) {
        // No port yet: this line is dropped, the next one tries again.
        if (VlSerialPortOpen(pSerial->port, pSerial) != VL_OK) return VL_OK;
        pSerial->portOpen.store(1);
    }
    VlSerialPortWrite(pSerial->port, reinterpret_cast<const uint8_t*>(line), VlStringLength(line));
    return VL_OK;
}

int32_t SerialFlush(VlLogReporter* pReporter)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    return VlSerialPortFlush(reinterpret_cast<VlLogToSerial*>(pReporter)->port);
}

int32_t SerialStop(VlLogReporter* pReporter)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    auto* pSerial = reinterpret_cast<VlLogToSerial*>(pReporter);
    // Closes the port only if a print managed to open it, with the same record that was passed on
    // opening.
    if (pSerial->portOpen.load() != 0) VlSerialPortClose(pSerial->port, pSerial);
    return VlMemoryFreeEx(&pSerial, __FILE__, __LINE__);
}

// ---- TCP ----

void TcpCloseSockets(VlLogToTcp* pTcp)
{
    // TcpPrint holds this lock while it sends, so a connection cannot be closed in the middle of a
    // line. The exchange takes each socket out of the record before closing it, so when both the
    // thread and TcpStop come here the second call finds VL_OS_SOCKET_NONE.
    VlLockGuardable lockable{pTcp->lock};
    std::lock_guard<VlLockGuardable> guard(lockable);
    uint32_t connection = pTcp->socket.exchange(VL_OS_SOCKET_NONE);
    VlNetworkCloseSocket(&connection);
    uint32_t listening = pTcp->listenSocket.exchange(VL_OS_SOCKET_NONE);
    VlNetworkCloseSocket(&listening);
}

// A count passing the limit switches the reporter off; its thread then ends.
void TcpCountFailure(VlLogToTcp* pTcp, std::atomic<uint32_t>* pCount)
{
    // fetch_add returns the old value, hence the + 1. If the limit were 3, failures one to three
    // would be tolerated and the fourth would switch the reporter off.
    if (pCount->fetch_add(1) + 1 <= VL_LOG_TCP_GIVE_UP) return;
    // Starts the count afresh, so a reporter that is enabled again gets the full number of
    // attempts.
    pCount->store(0);
    // One atomic step: without ENABLED the thread leaves its loop and prints are dropped, and
    // without STARTED a later print may start a new thread.
    Flags(&pTcp->base).fetch_and(~(VLLOG_REPORTER_ENABLED | VL_LOG_TCP_STARTED | VL_LOG_TCP_CONNECTED));
}

// The loop has two ways to end: the thread is asked to shut down, or the reporter is switched off
// through its flags.
bool TcpKeepRunning(VlLogToTcp* pTcp, VlThreadRecord* pThread)
{
    uint8_t stop = 0;
    VlThreadIsShutdownCalled(pThread, &stop);
    return stop == 0 && (Flags(&pTcp->base).load() & VLLOG_REPORTER_ENABLED) != 0;
}

// Server mode: listen (once) and take one peer. VL_OK with the connection
// stored, 1 while nobody has called yet, or a failure.
int32_t TcpAcceptPeer(VlLogToTcp* pTcp)
{
    uint32_t listening = pTcp->listenSocket.load();
    // The listening socket is kept in the record between calls, so later calls go straight to
    // waiting for a peer.
    if (listening == VL_OS_SOCKET_NONE) {
        const int32_t result = VlNetworkListen(gLogToTcp_ServerAddress, pTcp->port, &listening);
        if (result != VL_OK) return result;
        uint32_t bound = 0;
        // Stores the port really bound, which differs from the requested one when that was 0 and
        // the system chose.
        if (VlNetworkBoundPort(listening, &bound) == VL_OK) pTcp->port = bound;
        pTcp->listenSocket.store(listening);
    }
    const int32_t prepared = VlNetworkSocketServer(&listening);
    if (prepared != VL_OK) return prepared;
    uint8_t ready = 0;
    // Waiting for a limited time before accepting brings control back to RcvThread regularly, so a
    // stop request is noticed even if nobody ever connects.
    const int32_t waited = VlNetworkWaitReadable(listening, VL_LOG_TCP_POLL_US, &ready);
    if (waited != VL_OK) return waited;
    // A result of its own, because waiting for a peer must not count as a connection failure.
    if (ready == 0) return 1;
    uint32_t peer = VL_OS_SOCKET_FAILED;
    VlNetworkAccept(listening, &peer);
    if (peer == VL_OS_SOCKET_FAILED) return VL_ERR_FAILED;
    pTcp->socket.store(peer);
    return VL_OK;
}

// Owns the connection: it connects or accepts, then keeps reading until it is told to stop or too
// many failures switch the reporter off. Lines are sent by TcpPrint on the caller's thread, not
// here. The two sides meet in the atomic flags, the socket field and the failure counter.
int32_t RcvThread(VlThreadRecord* pThread)
{
    auto* pTcp = static_cast<VlLogToTcp*>(pThread->userArg);
    Flags(&pTcp->base).fetch_or(VL_LOG_TCP_STARTED);
    VlNetworkStartup();
    // Whatever the peer sends is read into this buffer and thrown away.
    uint8_t scrap[VL_LOG_TCP_RECEIVE_SIZE];
    while (TcpKeepRunning(pTcp, pThread)) {
        if ((Flags(&pTcp->base).load() & VL_LOG_TCP_CONNECTED) == 0) {
            int32_t result;
            // The mode is read for each attempt, so a change through the property takes effect at
            // the next one, while an existing connection stays.
            if ((Flags(&pTcp->base).load() & VL_LOG_TCP_SERVER) != 0) {
                result = TcpAcceptPeer(pTcp);
                if (result == 1) continue;  // still waiting for the peer
            } else {
                uint32_t connection = VL_OS_SOCKET_NONE;
                result = VlNetworkSocketConnect(pTcp->host, pTcp->port, VL_OS_SOCKET_KIND_STREAM, &connection);
                if (result == VL_OK) pTcp->socket.store(connection);
            }
            if (result == VL_OK) {
                pTcp->connectFailures.store(0);
                pTcp->failures.store(0);
                // Set after the socket has been stored, so a print that sees the flag finds a
                // connection to send on.
                Flags(&pTcp->base).fetch_or(VL_LOG_TCP_CONNECTED);
                continue;
            }
            TcpCountFailure(pTcp, &pTcp->connectFailures);
            // The failure just counted may have been the one that switched the reporter off; the
            // thread then ends without sitting through the pause.
            if (!TcpKeepRunning(pTcp, pThread)) break;
            // The wake event ends the pause at once when the reporter stops.
            VlThreadEventWait(pThread, VlOsWaitGet(VL_OS_WAIT_LOG_TCP_RETRY_US));
            continue;
        }
        uint8_t ready = 0;
        const uint32_t connection = pTcp->socket.load();
        if (VlNetworkWaitReadable(connection, VL_LOG_TCP_POLL_US, &ready) != VL_OK) {
            TcpCountFailure(pTcp, &pTcp->failures);
            continue;
        }
        // Silence from the peer is normal for a log connection and is not counted as a failure.
        if (ready == 0) continue;
        uint32_t got = 0;
        if (VlNetworkReceive(connection, scrap, sizeof scrap, 0, &got) != VL_OK) {
            TcpCountFailure(pTcp, &pTcp->failures);
        } else {
            pTcp->failures.store(0);
        }
    }
    // Whoever ends the thread drops the connection with it.
    TcpCloseSockets(pTcp);
    Flags(&pTcp->base).fetch_and(~VL_LOG_TCP_CONNECTED);
    // Switched off (not stopped): leave the thread table so that the watchdog
    // does not take this planned end for a dead thread. The record goes with
    // the thread; after this the reporter is not touched again.
    VlLock(pTcp->lock);
    // Decides who destroys the thread record. TcpStop takes the pointer out under the same lock,
    // so if it is still here nobody else is ending this thread and it removes itself; otherwise
    // TcpStop does it.
    if (pTcp->rcvThread == pThread) {
        VlThreadRecord* self = pTcp->rcvThread;
        pTcp->rcvThread = nullptr;
        Flags(&pTcp->base).fetch_and(~VL_LOG_TCP_STARTED);
        VlThreadDestroy(&self);
    }
    VlLockRelease(pTcp->lock);
    return VL_OK;
}

// Under the reporter's lock.
int32_t TcpStartThread(VlLogToTcp* pTcp)
{
    // Set before the thread exists, so prints arriving meanwhile do not take the path that starts
    // one.
    Flags(&pTcp->base).fetch_or(VL_LOG_TCP_STARTED);
    const int32_t result = VlThreadStart(&pTcp->rcvThread, VL_LOG_TCP_THREAD_NAME, RcvThread, VL_LOG_TCP_THREAD_STACK,
                                         pTcp, 0, VL_LOG_TCP_THREAD_PRIORITY, VL_LOG_TCP_THREAD_MAX_BASE);
    // Without a thread record the flag is withdrawn, and the next print tries to start the thread
    // again.
    if (result != VL_OK && pTcp->rcvThread == nullptr) {
        Flags(&pTcp->base).fetch_and(~VL_LOG_TCP_STARTED);
    }
    return result;
}

int32_t TcpPrint(VlLogReporter* pReporter, const char* line, uint32_t /*logFlags*/)
{
    const int32_t checked = CheckLine(pReporter, line);
    if (checked != VL_OK) return checked;
    auto* pTcp = reinterpret_cast<VlLogToTcp*>(pReporter);
    // Sends directly if a peer is connected and otherwise drops the line; nothing is queued. After
    // the argument check, a thread that could not be started is the one failure a caller sees:
    // send errors are counted, not returned.
    uint32_t flags = Flags(pReporter).load();
    if ((flags & VLLOG_REPORTER_ENABLED) == 0) return VL_OK;
    if ((flags & VL_LOG_TCP_STARTED) == 0) {
        VlLock(pTcp->lock);
        int32_t started = VL_OK;
        // Several callers can find STARTED clear at the same time. Testing the pointer again under
        // the lock lets one of them start the thread.
        if (pTcp->rcvThread == nullptr) started = TcpStartThread(pTcp);
        VlLockRelease(pTcp->lock);
        // Read again because the new thread may have connected in the meantime.
        flags = Flags(pReporter).load();
        if ((flags & VL_LOG_TCP_CONNECTED) == 0) return started;
    }
    if ((flags & VL_LOG_TCP_CONNECTED) == 0) return VL_OK;  // dropped until the peer is there
    VlLockGuardable lockable{pTcp->lock};
    std::lock_guard<VlLockGuardable> guard(lockable);
    // CONNECTED can still be set here with no socket, since the thread closes its sockets before
    // it clears the flag. This is treated like a failed send.
    const uint32_t connection = pTcp->socket.load();
    uint32_t sent = 0;
    const int32_t result = connection == VL_OS_SOCKET_NONE
                               ? VL_ERR_PEER_CLOSED
                               : VlNetworkSend(connection, line, VlStringLength(line), 0, &sent);
    if (result != VL_OK) {
        TcpCountFailure(pTcp, &pTcp->failures);
    } else {
        // The receive thread uses the same counter, and a success on either side resets it, so the
        // limit applies to failures in a row.
        pTcp->failures.store(0);
    }
    return VL_OK;
}

int32_t TcpFlush(VlLogReporter* /*pReporter*/)
{
    return VL_OK;
}

int32_t TcpStop(VlLogReporter* pReporter)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    auto* pTcp = reinterpret_cast<VlLogToTcp*>(pReporter);
    // Cleared first, so that the thread's loop ends by itself and new prints are dropped while the
    // rest is taken down.
    Flags(pReporter).fetch_and(~(VLLOG_REPORTER_ENABLED | VL_LOG_TCP_STARTED | VL_LOG_TCP_CONNECTED));
    VlLock(pTcp->lock);
    // Taking the pointer out tells the thread not to destroy its own record. The lock is released
    // before the thread is ended, because the thread needs it for its last steps and would
    // otherwise wait for this function while this function waits for it.
    VlThreadRecord* thread = pTcp->rcvThread;
    pTcp->rcvThread = nullptr;
    VlLockRelease(pTcp->lock);
    if (thread != nullptr && VlThreadDestroy(&thread) == VL_ERR_TIMEOUT) {
        // The thread still runs on this record: leave it rather than free it
        // under the thread.
        return VL_ERR_TIMEOUT;
    }
    // The thread normally closed these already; this covers a reporter whose thread was not there
    // to do it.
    TcpCloseSockets(pTcp);
    VlLockDestroy(&pTcp->lock);
    return VlMemoryFreeEx(&pTcp, __FILE__, __LINE__);
}

// Finds the reporter by the name VlLogToTcpCreate gives it. The cast rests on that name, so no
// other reporter type may call itself "TCP". Empty slots in the table are skipped.
int32_t FindTcpReporter(VlLogToTcp** ppTcp)
{
    VlLogControl* pLogger = VlLogControlPtr();
    for (VlLogReporter* r : pLogger->reporters) {
        if (r != nullptr && VlStringEqual(r->name, "TCP", VLLOG_REPORTER_NAME_MAX + 1) == VL_STRING_EQUAL) {
            *ppTcp = reinterpret_cast<VlLogToTcp*>(r);
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

}  // namespace

// ---- Create functions ----

int32_t VlLogToFileCreate(VlLogReporter** ppReporter)
{
    // Start flags of 0 leave the file reporter disabled until someone sets its enabled bit.
    return CreateFileLike(ppReporter, "LogToFile", "FILE", 0, FilePrint, FileFlush);
}

// The factory row is called "TRACE", but the reporter names itself "FILE-TRACE"; a search by
// reporter name must use the latter.
int32_t VlLogToFileTraceCreate(VlLogReporter** ppReporter)
{
    return CreateFileLike(ppReporter, "LogToTrace", "FILE-TRACE", VL_LOG_TOFILE_TRACE_REPORTER_STARTUP, TracePrint,
                          TraceFlush);
}

int32_t VlLogToStdoutCreate(VlLogReporter** ppReporter)
{
    if (ppReporter == nullptr) return VL_ERR_ARGUMENT;
    *ppReporter = nullptr;
    VlLogToStdout* pStdout = nullptr;
    const int32_t result = VlMemoryAllocateEx(&pStdout, sizeof *pStdout, "LogToStdout", "global", __FILE__, __LINE__);
    if (result != VL_OK) return result;
    pStdout->base.print = StdoutPrint;
    pStdout->base.stop = StdoutStop;
    pStdout->base.flush = StdoutFlush;
    SetName(&pStdout->base, "STDIO");
    // Enabled from the start, whatever the other reporters' defaults say. Its own name is "STDIO",
    // while its factory row is "STDOUT".
    pStdout->base.flags = VLLOG_REPORTER_ENABLED;
    *ppReporter = &pStdout->base;
    return VL_OK;
}

int32_t VlLogToUartCreate(VlLogReporter** ppReporter)
{
    if (ppReporter == nullptr) return VL_ERR_ARGUMENT;
    *ppReporter = nullptr;
    VlLogToSerial* pSerial = nullptr;
    int32_t result = VlMemoryAllocateEx(&pSerial, sizeof *pSerial, "LogToSerial", "gloabal", __FILE__, __LINE__);
    if (result != VL_OK) return result;
    // Prepares the port without opening it; SerialPrint does that with the first line.
    result = VlSerialPortCreate(&pSerial->port, gLogToSerial_PortNumber, VL_LOG_SERIAL_BAUD, 8, VL_SERIAL_STOP_1,
                                VL_SERIAL_PARITY_NONE, nullptr);
    if (result == VL_OK) result = VlSerialPortOutputSettings(pSerial->port, 0);
    if (result != VL_OK) {
        VlMemoryFreeEx(&pSerial, __FILE__, __LINE__);
        return result;
    }
    pSerial->base.print = SerialPrint;
    pSerial->base.stop = SerialStop;
    pSerial->base.flush = SerialFlush;
    SetName(&pSerial->base, "SERIAL");
    pSerial->base.flags = VL_LOG_TOSERIAL_REPORTER_STARTUP;
    *ppReporter = &pSerial->base;
    return VL_OK;
}

int32_t VlLogToTcpCreate(VlLogReporter** ppReporter)
{
    if (ppReporter == nullptr) return VL_ERR_ARGUMENT;
    *ppReporter = nullptr;
    VlLogToTcp* pTcp = nullptr;
    int32_t result = VlMemoryAllocateEx(&pTcp, sizeof *pTcp, "LogToTcp", "global", __FILE__, __LINE__);
    if (result != VL_OK) return result;
    result = VlLockCreate(&pTcp->lock, "LogToTcp");
    if (result != VL_OK) {
        VlMemoryFreeEx(&pTcp, __FILE__, __LINE__);
        return result;
    }
    pTcp->base.print = TcpPrint;
    pTcp->base.stop = TcpStop;
    pTcp->base.flush = TcpFlush;
    SetName(&pTcp->base, "TCP");
    pTcp->port = VL_LOG_TCP_PORT;
    CopyBounded(pTcp->host, gLogToTcp_PeerHost, VL_LOG_TCP_HOST_MAX);
    // Set explicitly because 0 can be a valid socket number, so a zeroed field would not mean "no
    // socket".
    pTcp->socket.store(VL_OS_SOCKET_NONE);
    pTcp->listenSocket.store(VL_OS_SOCKET_NONE);
    pTcp->base.flags =
        VL_LOG_TO_TCP_REPORTER_STARTUP | (VL_DEFAULTS_LOG_TO_TCP_REPORTER_SERVER != 0 ? VL_LOG_TCP_SERVER : 0);
    *ppReporter = &pTcp->base;
    // If the reporter starts enabled, the thread is started now; otherwise the first print after
    // enabling does it. The caller's pointer is already set, so a failed start returns an error
    // together with a reporter that still has to be stopped.
    if ((pTcp->base.flags & VLLOG_REPORTER_ENABLED) != 0) {
        VlLock(pTcp->lock);
        result = TcpStartThread(pTcp);
        VlLockRelease(pTcp->lock);
        return result;
    }
    return VL_OK;
}

// Maps the configured names to create functions; the row with a null name ends the table.
const VlLookupRow gLogFactoryObj[] = {
    {.name = "FILE", .value = VlLookupFromPointer(&VlLogToFileCreate)},
    {.name = "TRACE", .value = VlLookupFromPointer(&VlLogToFileTraceCreate)},
    {.name = "STDOUT", .value = VlLookupFromPointer(&VlLogToStdoutCreate)},
    {.name = "SERIAL", .value = VlLookupFromPointer(&VlLogToUartCreate)},
    {.name = "TCP", .value = VlLookupFromPointer(&VlLogToTcpCreate)},
    {.name = nullptr, .value = 0},
};

// ---- Property accessors ----

int32_t GetLogTCPReporterServer(void* /*context*/, const char* /*name*/, VlVariant* value,
                                const VlPropertyEntry* /*child*/, uint32_t /*user1*/, uint32_t /*user2*/)
{
    VlLogToTcp* pTcp = nullptr;
    const int32_t found = FindTcpReporter(&pTcp);
    if (found != VL_OK) return found;
    // Writes 1 in server mode and leaves the value alone in client mode, so the caller has to pass
    // it in as 0. A null value is accepted and merely tells whether the reporter exists.
    if (value != nullptr && (Flags(&pTcp->base).load() & VL_LOG_TCP_SERVER) != 0) value->value.u8 = 1;
    return VL_OK;
}

int32_t SetLogTCPReporterServer(void* /*context*/, const char* /*name*/, VlVariant* value,
                                const VlPropertyEntry* /*child*/, uint32_t /*user1*/, uint32_t /*user2*/)
{
    VlLogToTcp* pTcp = nullptr;
    const int32_t found = FindTcpReporter(&pTcp);
    if (found != VL_OK) return found;
    // Exactly 1 selects server mode; any other number, and also a null value, selects client mode.
    if (value != nullptr && value->value.u8 == 1) {
        Flags(&pTcp->base).fetch_or(VL_LOG_TCP_SERVER);
    } else {
        Flags(&pTcp->base).fetch_and(~VL_LOG_TCP_SERVER);
    }
    return VL_OK;
}
