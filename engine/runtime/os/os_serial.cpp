// OS layer of serial ports over the POSIX terminal interface.
#include "engine/runtime/os/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_root.h"
#include "engine/runtime/status.h"

// The row with baud 0 ends the table; lookups stop there, so new rates must go before it.
const VlOsSerialSpeedRow gVlOsSerialSpeeds[] = {
    {.baud = 1200, .code = B1200},   {.baud = 2400, .code = B2400},     {.baud = 4800, .code = B4800},
    {.baud = 9600, .code = B9600},   {.baud = 19200, .code = B19200},   {.baud = 38400, .code = B38400},
    {.baud = 57600, .code = B57600}, {.baud = 115200, .code = B115200}, {.baud = 230400, .code = B230400},
    {.baud = 0, .code = 0},
};

namespace {

// Mapped device paths may be longer than a device name: the root is ours.
constexpr uint32_t kMappedPathSize = 4096;

// One range of port numbers, both ends included, and the device name its members share.
struct DeviceFamily {
    uint32_t first;
    uint32_t last;
    const char* prefix;
    bool hexMinus200;  // suffix: number - 200 in lower-case hex, else number % 50
};

// The ranges do not overlap, so their order does not matter. Numbers from 140 to 199 and above 210
// belong to no family and are refused.
constexpr DeviceFamily kFamilies[] = {
    {.first = 0, .last = 49, .prefix = "/dev/ttySAC", .hexMinus200 = false},
    {.first = 50, .last = 99, .prefix = "/dev/tcc-uart", .hexMinus200 = false},
    {.first = 100, .last = 126, .prefix = "/dev/ttyV", .hexMinus200 = false},
    {.first = 127, .last = 139, .prefix = "/dev/AMA", .hexMinus200 = false},
    {.first = 200, .last = 210, .prefix = "/dev/ttyp", .hexMinus200 = true},
};

}  // namespace

// Returns 0 for a rate that is not in the table, which the open takes as a refusal.
uint32_t VlOsSerialSpeedCode(uint32_t baud)
{
    for (const VlOsSerialSpeedRow* row = gVlOsSerialSpeeds; row->baud != 0; ++row) {
        if (row->baud == baud) return row->code;
    }
    return 0;
}

// Builds deviceName from portNumber through the first family whose range holds it; with no match
// the name is left as it was.
int32_t VlOsSerialPortCreateKeyFromPortNumber(VlSerialPort* pPort)
{
    if (pPort == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t number = pPort->portNumber;
    for (const DeviceFamily& family : kFamilies) {
        if (number < family.first || number > family.last) continue;
        if (family.hexMinus200) {
            // Port 210 gives 10, which is "a" in hex: "/dev/ttypa".
            snprintf(pPort->deviceName, sizeof pPort->deviceName, "%s%x", family.prefix, number - 200);
        } else {
            // Port 57 gives "/dev/tcc-uart7" and port 130 gives "/dev/AMA30".
            snprintf(pPort->deviceName, sizeof pPort->deviceName, "%s%u", family.prefix, number % 50);
        }
        return VL_OK;
    }
    return VL_ERR_ARGUMENT;
}

// Switching blocking on writes 0 and so clears the other settable status flags as well; switching
// it off adds O_NONBLOCK to the flags already there.
int32_t uart_setblocking(int32_t descriptor, int32_t on)
{
    const int flags = on != 0 ? 0 : fcntl(descriptor, F_GETFL) | O_NONBLOCK;
    if (fcntl(descriptor, F_SETFL, flags) != 0) return ConvertError(errno);
    return VL_OK;
}

int32_t VlOsSerialPortOpen(VlSerialPort* pPort)
{
    if (pPort == nullptr) return VL_ERR_ARGUMENT;
    // A name already in the record wins; the port number is used only when the name is empty.
    if (pPort->deviceName[0] == '\0') {
        const int32_t named = VlOsSerialPortCreateKeyFromPortNumber(pPort);
        if (named != VL_OK) return named;
    }
    // A rate the table does not hold is a configuration error: refuse it
    // rather than run the line at a speed nobody asked for.
    const uint32_t speed = VlOsSerialSpeedCode(pPort->baud);
    if (speed == 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "serial %s: no line speed for %u baud", pPort->deviceName, pPort->baud);
        return VL_ERR_ARGUMENT;
    }
    char path[kMappedPathSize];
    if (VlOsRootPath(pPort->deviceName, path, sizeof path) < 0) return VL_ERR_FAILED;
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == 0) {  // 0 means "closed" in the record
        // Asks for a duplicate numbered 1 or higher before giving up 0. If that fails, fd is -1
        // and the check below reports it.
        fd = fcntl(0, F_DUPFD_CLOEXEC, 1);
        close(0);
    }
    if (fd < 0) return VL_ERR_FAILED;

    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        close(fd);
        return VL_ERR_FAILED;
    }
    // Raw 8-bit line: no echo, line editing, signals or output translation. CLOCAL ignores the
    // modem control lines, and HUPCL drops them on the last close.
    settings.c_iflag = IGNBRK | IGNPAR;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cflag = speed | CS8 | CREAD | HUPCL | CLOCAL;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        close(fd);
        return VL_ERR_FAILED;
    }
    uart_setblocking(fd, 1);
    // Stored only once the line is configured, so other threads never pick up a half-prepared
    // port; the failure paths above close fd without having published it.
    pPort->descriptor.store(fd);
    return VL_OK;
}

int32_t VlOsSerialPortWrite(VlSerialPort* pPort, const uint8_t* bytes, uint32_t length)
{
    if (pPort == nullptr || bytes == nullptr) return VL_ERR_SERIAL_NO_DEVICE;
    const int fd = pPort->descriptor.load();
    if (fd == 0) return VL_ERR_SERIAL_NO_DEVICE;
    uart_setblocking(fd, 0);
    uint32_t done = 0;
    // write may take only part of the data: if it takes 6 of 10 bytes, the next round sends the
    // remaining 4 from bytes + 6. An interrupted call is simply repeated.
    while (done < length) {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n == 0) return VL_OK;
        if (n < 0) {
            if (errno == EINTR) continue;
            return VL_ERR_FAILED;
        }
        done += static_cast<uint32_t>(n);
    }
    return VL_OK;
}

// Waits in short polls for input, then does a single read. VL_OK with lastReadLength 0 means that
// no data was delivered, for example after a cancel; callers must look at the length as well as
// the status.
int32_t VlOsSerialPortRead(VlSerialPort* pPort)
{
    if (pPort == nullptr || pPort->inputBuffer == nullptr) return VL_ERR_ARGUMENT;
    // The cancel flag is cleared when the input thread is started, not here:
    // a close that cancels just before this read begins must still end it.
    memset(pPort->inputBuffer, 0, pPort->inputBufferSize);
    pPort->lastReadLength.store(0);
    for (;;) {
        // Loaded anew each round, so that a close, which sets it to 0, is noticed after the
        // current poll at the latest.
        const int fd = pPort->descriptor.load();
        if (fd == 0) return VL_ERR_FAILED;
        // poll, not select: a descriptor past FD_SETSIZE must not write past an fd_set.
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        // poll takes milliseconds, while the constant is in microseconds.
        const int rc = poll(&readable, 1, static_cast<int>(VL_SERIAL_READ_POLL_US / 1000));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return VL_ERR_FAILED;
        }
        // Tested before the data is read: on a cancel, input that has already arrived stays
        // unread.
        if (pPort->readCancel.load() != 0) return VL_OK;
        // A port marked closed is reopened by the input thread: let it look.
        if (rc == 0 && pPort->open.load() == 0) return VL_OK;
        if (rc == 0) continue;
        // VlOsSerialPortWrite leaves the descriptor non-blocking, so the mode is set again before
        // the read.
        uart_setblocking(fd, 1);
        const ssize_t n = read(fd, pPort->inputBuffer, pPort->inputBufferSize);
        if (n < 0) return VL_ERR_FAILED;
        pPort->lastReadLength.store(static_cast<int32_t>(n));
        return VL_OK;
    }
}

namespace {
pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
}

// The mutex is not recursive: a thread that holds it must unlock before locking again.
void VlOsSerialTableLock()
{
    pthread_mutex_lock(&gTableMutex);
}

void VlOsSerialTableUnlock()
{
    pthread_mutex_unlock(&gTableMutex);
}

int32_t VlOsSerialPortCancelWait(VlSerialPort* pPort)
{
    if (pPort == nullptr) return VL_ERR_ARGUMENT;
    // Only raises the flag; it does not interrupt a poll in progress, so the reader sees it when
    // that poll returns or times out.
    pPort->readCancel.store(1);
    return VL_OK;
}

int32_t VlOsSerialPortReadTimeoutSet(VlSerialPort* /*pPort*/)
{
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlOsSerialPortClose(VlSerialPort* pPort)
{
    if (pPort == nullptr) return VL_ERR_SERIAL_NO_DEVICE;
    // Taking the descriptor and marking the port closed is one atomic step. Of two threads closing
    // at once, one gets the number and the other sees 0, so a number the system has since reused
    // is not closed by mistake.
    const int fd = pPort->descriptor.exchange(0);
    if (fd == 0) return VL_ERR_SERIAL_NO_DEVICE;
    close(fd);
    return VL_OK;
}
