// Serial ports: the port table, open and close with the users' slots, the
// input thread (reads to the data handlers) and the output thread (drains
// the ring).
#include "engine/runtime/serial_port.h"

#include <cstring>

#include "engine/runtime/history.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"

VlSerialPort gSerialPorts[VL_SERIAL_PORTS];
std::atomic<uint32_t> gSerialPortsCount{0};

namespace {

void ClearRecord(VlSerialPort* pPort)
{
    memset(pPort->deviceName, 0, sizeof pPort->deviceName);
    pPort->descriptor.store(0);
    pPort->open.store(0);
    pPort->lock = nullptr;
    pPort->portNumber = 0;
    pPort->baud = 0;
    pPort->dataBits = 0;
    pPort->parity = 0;
    pPort->stopBits = 0;
    for (auto& slot : pPort->slots) slot.store(nullptr);
    pPort->outputThread = nullptr;
    pPort->outputRing = nullptr;
    pPort->outputBufferSize = 0;
    pPort->inputBuffer = nullptr;
    pPort->inputBufferSize = 0;
    pPort->lastReadLength.store(0);
    pPort->inputThread = nullptr;
    for (auto& handler : pPort->handlers) handler.store(nullptr);
    pPort->readCancel.store(0);
}

void ThreadName(const VlSerialPort* pPort, char* name, uint32_t size)
{
    if (pPort->deviceName[0] != '\0') {
        // Thread names hold 31 characters, device names 32.
        memcpy(name, pPort->deviceName, size - 1);
        name[size - 1] = '\0';
    } else {
        snprintf(name, size, "COM%d:", pPort->portNumber);
    }
}

// Takes chunks from the ring and writes them while the port is open; false
// when the device refused a write.
bool DrainRing(VlSerialPort* pPort, uint8_t* chunk)
{
    for (;;) {
        uint32_t got = 0;
        VlCyclicBufferRead(pPort->outputRing, chunk, VL_SERIAL_OUTPUT_CHUNK, &got);
        if (got == 0) return true;
        if (pPort->open.load() == 0 || pPort->descriptor.load() == 0) continue;
        if (VlOsSerialPortWrite(pPort, chunk, got) != VL_OK) return false;
    }
}

int32_t SerialPortOutputThread(VlThreadRecord* pThread)
{
    auto* pPort = static_cast<VlSerialPort*>(pThread->userArg);
    uint8_t chunk[VL_SERIAL_OUTPUT_CHUNK];
    uint8_t stop = 0;
    while (VlThreadIsShutdownCalled(pThread, &stop) == VL_OK && stop == 0) {
        VlThreadEventWait(pThread, VL_EVENT_WAIT_FOREVER);
        VlThreadIsShutdownCalled(pThread, &stop);
        if (stop != 0) break;
        DrainRing(pPort, chunk);
    }
    return VL_OK;
}

int32_t SerialPortInputThread(VlThreadRecord* pThread)
{
    auto* pPort = static_cast<VlSerialPort*>(pThread->userArg);
    uint8_t* buffer = nullptr;
    if (VlMemoryAllocateEx(&buffer, pPort->inputBufferSize, "SerialPort", "inputbuffer", __FILE__, __LINE__) != VL_OK) {
        return VL_ERR_NO_MEMORY;
    }
    pPort->inputBuffer = buffer;
    VlOsSerialPortReadTimeoutSet(pPort);  // not on this platform: polled reads instead

    uint8_t stop = 0;
    while (VlThreadIsShutdownCalled(pThread, &stop) == VL_OK && stop == 0) {
        if (pPort->open.load() == 0) {
            // The wake event lets a close end this pause at once.
            VlThreadEventWait(pThread, VlOsWaitGet(VL_OS_WAIT_SERIAL_REOPEN_US));
            VlThreadIsShutdownCalled(pThread, &stop);
            if (stop != 0) break;
            VlSerialPortOpen(pPort, &pPort->slots[0]);
            continue;
        }
        const int32_t result = VlOsSerialPortRead(pPort);
        const int32_t length = pPort->lastReadLength.load();
        if (result != VL_OK) {
            // A hung-up line fails every read at once: pause one poll period
            // instead of spinning.
            VlThreadEventWait(pThread, VL_SERIAL_READ_POLL_US);
            continue;
        }
        if (length <= 0) continue;
        VlOsLogPrint(VL_OS_LOG_ERROR, "======>>>>>>>>read from serail is %.*s\n", length,
                     reinterpret_cast<const char*>(buffer));
        if (pPort->open.load() == 0) continue;
        for (uint32_t i = 0; i < VL_SERIAL_SLOTS; ++i) {
            const VlSerialDataHandler handler = pPort->handlers[i].load();
            if (handler != nullptr) handler(pPort->slots[i].load(), buffer, length);
        }
    }
    pPort->inputBuffer = nullptr;
    VlMemoryFreeEx(&buffer, __FILE__, __LINE__);
    return VL_OK;
}

// Under the port lock: threads as configured. 0 or the failing start.
int32_t StartThreads(VlSerialPort* pPort)
{
    char name[VL_THREAD_NAME_MAX + 1];
    ThreadName(pPort, name, sizeof name);
    if (pPort->inputBufferSize != 0 && pPort->inputThread == nullptr) {
        pPort->readCancel.store(0);
        const int32_t result = VlThreadStart(&pPort->inputThread, name, SerialPortInputThread, VL_SERIAL_THREAD_STACK,
                                             pPort, 0, VL_SERIAL_THREAD_PRIORITY, VL_SERIAL_THREAD_MAX_BASE);
        if (result != VL_OK && pPort->inputThread == nullptr) return result;
    }
    if (pPort->outputBufferSize != 0 && pPort->outputThread == nullptr) {
        if (pPort->outputRing == nullptr) {
            const int32_t made = VlCyclicBufferCreate(&pPort->outputRing, pPort->outputBufferSize);
            if (made != VL_OK) return made;
        }
        const int32_t result = VlThreadStart(&pPort->outputThread, name, SerialPortOutputThread, VL_SERIAL_THREAD_STACK,
                                             pPort, 0, VL_SERIAL_THREAD_PRIORITY, VL_SERIAL_THREAD_MAX_BASE);
        if (result != VL_OK && pPort->outputThread == nullptr) return result;
    }
    return VL_OK;
}

bool Attach(VlSerialPort* pPort, void* user)
{
    for (auto& slot : pPort->slots) {
        if (slot.load() == user) return true;
    }
    for (auto& slot : pPort->slots) {
        if (slot.load() == nullptr) {
            slot.store(user);
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// Under the table lock: the record in use for that device, or null. Names
// compare whole: "/dev/ttyS1" is not "/dev/ttyS10".
VlSerialPort* FindPort(const char* deviceName, uint8_t portNumber)
{
    for (uint32_t i = 0; i < gSerialPortsCount.load(); ++i) {
        VlSerialPort* pPort = &gSerialPorts[i];
        const bool match = deviceName != nullptr
                               ? strcmp(pPort->deviceName, deviceName) == 0
                               : pPort->portNumber == portNumber && pPort->portNumber != VL_SERIAL_PORT_BY_NAME;
        if (match) return pPort;
    }
    return nullptr;
}

}  // namespace

int32_t VlSerialPortCreate(VlSerialPort** ppPort, uint8_t portNumber, uint32_t baud, uint8_t dataBits, uint8_t stopBits,
                           uint8_t parity, const char* deviceName)
{
    if (ppPort == nullptr) return VL_ERR_ARGUMENT;
    const bool byName = deviceName != nullptr && deviceName[0] != '\0';
    // A cut name would be another device.
    if (byName && strnlen(deviceName, VL_SERIAL_NAME_MAX + 1) > VL_SERIAL_NAME_MAX) return VL_ERR_ARGUMENT;

    // The device name is formed before a record is taken: a number without
    // one uses up no row.
    VlSerialPort named{};
    if (!byName) {
        named.portNumber = portNumber;
        if (VlOsSerialPortCreateKeyFromPortNumber(&named) != VL_OK) return VL_ERR_ARGUMENT;
    }

    VlOsSerialTableLock();
    VlSerialPort* pPort = FindPort(byName ? deviceName : nullptr, portNumber);
    if (pPort != nullptr) {
        VlOsSerialTableUnlock();
        *ppPort = pPort;
        return VL_OK;
    }
    const uint32_t count = gSerialPortsCount.load();
    if (count >= VL_SERIAL_PORTS) {
        VlOsSerialTableUnlock();
        return VL_ERR_FULL;
    }
    pPort = &gSerialPorts[count];
    ClearRecord(pPort);
    if (byName) {
        memcpy(pPort->deviceName, deviceName, strlen(deviceName) + 1);
        pPort->portNumber = VL_SERIAL_PORT_BY_NAME;
    } else {
        memcpy(pPort->deviceName, named.deviceName, sizeof pPort->deviceName);
        pPort->portNumber = portNumber;
    }
    pPort->open.store(0);
    pPort->baud = baud;
    pPort->dataBits = dataBits;
    pPort->stopBits = stopBits;
    pPort->parity = parity;
    const int32_t result = VlLockCreate(&pPort->lock, pPort->deviceName);
    if (result != VL_OK) {
        ClearRecord(pPort);  // not counted: the row is free for the next create
        VlOsSerialTableUnlock();
        return result;
    }
    gSerialPortsCount.store(count + 1);
    VlOsSerialTableUnlock();
    *ppPort = pPort;
    return VL_OK;
}

int32_t VlSerialPortInputSettings(VlSerialPort* pPort, uint32_t inputBufferSize)
{
    if (pPort == nullptr || pPort->lock == nullptr) return VL_ERR_ARGUMENT;
    VlLock(pPort->lock);
    // A running input thread reads into the buffer it allocated with the old
    // size: changing the size under it would overrun that buffer.
    const bool running = pPort->inputThread != nullptr;
    if (!running) {
        pPort->inputBufferSize = inputBufferSize;
        pPort->inputBuffer = nullptr;
    }
    VlLockRelease(pPort->lock);
    return running ? VL_ERR_ARGUMENT : VL_OK;
}

int32_t VlSerialPortOutputSettings(VlSerialPort* pPort, uint32_t outputBufferSize)
{
    if (pPort == nullptr || pPort->lock == nullptr) return VL_ERR_ARGUMENT;
    VlLock(pPort->lock);
    if (outputBufferSize != 0) pPort->outputBufferSize = outputBufferSize;
    VlLockRelease(pPort->lock);
    return VL_OK;
}

int32_t VlSerialPortOpen(VlSerialPort* pPort, void* user)
{
    if (pPort == nullptr || pPort->lock == nullptr || user == nullptr) return VL_ERR_ARGUMENT;
    VlLock(pPort->lock);
    bool openedHere = false;
    if (pPort->open.load() == 0 && pPort->descriptor.load() == 0) {
        const int32_t opened = VlOsSerialPortOpen(pPort);
        if (opened != VL_OK) {
            pPort->open.store(0);
            VlLockRelease(pPort->lock);
            return opened;
        }
        openedHere = true;
    }
    const int32_t started = StartThreads(pPort);
    if (started != VL_OK) {
        pPort->open.store(0);
        VlLockRelease(pPort->lock);
        // Nobody had the device before this open: end what it started (a
        // lone input thread would keep reopening) and close the device again.
        if (openedHere) VlSerialPortClose(pPort, user);
        return started;
    }
    if (!Attach(pPort, user)) {
        pPort->open.store(0);
        VlLockRelease(pPort->lock);
        return VL_ERR_FULL;
    }
    pPort->open.store(1);
    VlLockRelease(pPort->lock);
    return VL_OK;
}

int32_t VlSerialPortClose(VlSerialPort* pPort, void* user)
{
    if (pPort == nullptr || pPort->lock == nullptr) return VL_ERR_ARGUMENT;
    VlLock(pPort->lock);
    // The input thread reopens a closed port: mark it closed only once it is gone.
    if (pPort->outputThread != nullptr) VlThreadDestroy(&pPort->outputThread);
    if (pPort->inputThread != nullptr) {
        VlThreadSignalShutdown(pPort->inputThread);
        VlOsSerialPortCancelWait(pPort);
        VlLockRelease(pPort->lock);  // the input thread may be waiting for it in its reopen
        VlThreadDestroy(&pPort->inputThread);
        VlLock(pPort->lock);
        // The port's own attachment (made by the thread's reopen) goes with it.
        for (uint32_t i = 0; i < VL_SERIAL_SLOTS; ++i) {
            if (pPort->slots[i].load() == &pPort->slots[0] && pPort->handlers[i].load() == nullptr) {
                pPort->slots[i].store(nullptr);
            }
        }
    }
    const int32_t result = VlOsSerialPortClose(pPort);
    pPort->open.store(0);
    for (auto& slot : pPort->slots) {
        if (slot.load() == user) {
            slot.store(nullptr);
            break;
        }
    }
    // The record lives on; its ring goes with the output thread and comes back
    // with the next open.
    if (pPort->outputRing != nullptr) VlCyclicBufferDestroy(&pPort->outputRing);
    VlLockRelease(pPort->lock);
    return result;
}

int32_t VlSerialPortWrite(VlSerialPort* pPort, const uint8_t* bytes, uint32_t length)
{
    if (pPort == nullptr) return VL_ERR_ARGUMENT;
    if (bytes == nullptr) return VL_ERR_NULL_HANDLE;
    if (length == 0) return VL_ERR_ARGUMENT;
    if (bytes[0] == 0 || pPort->open.load() == 0) return VL_ERR_FAILED;
    if (pPort->lock == nullptr) return VL_ERR_ARGUMENT;
    // Close destroys the output thread and its ring (and closes the
    // descriptor) under the port lock: look at them under it too.
    VlLock(pPort->lock);
    int32_t result = VL_ERR_FAILED;
    if (pPort->open.load() == 0) {
        result = VL_ERR_FAILED;
    } else if (pPort->outputThread != nullptr && pPort->outputRing != nullptr) {
        result = VlCyclicBufferWrite(pPort->outputRing, bytes, length);
        if (result == VL_OK) result = VlThreadEventSignal(pPort->outputThread);
    } else {
        result = VlOsSerialPortWrite(pPort, bytes, length);
    }
    VlLockRelease(pPort->lock);
    return result;
}

int32_t VlSerialPortFlush(VlSerialPort* pPort)
{
    if (pPort == nullptr) return VL_ERR_ARGUMENT;
    if (pPort->lock == nullptr) return VL_OK;
    VlLock(pPort->lock);
    int32_t result = VL_OK;
    if (pPort->outputThread != nullptr && pPort->outputRing != nullptr) {
        uint8_t chunk[VL_SERIAL_OUTPUT_CHUNK];
        uint32_t got = 0;
        VlCyclicBufferRead(pPort->outputRing, chunk, sizeof chunk, &got);
        if (got == 0) {
            result = VL_ERR_SERIAL_RING_EMPTY;
        } else if (pPort->open.load() != 0) {
            result = VlOsSerialPortWrite(pPort, chunk, got);
        }
    }
    VlLockRelease(pPort->lock);
    return result;
}

int32_t VlSerialPortDataHandlerAdd(VlSerialPort* pPort, VlSerialDataHandler handler, void* context)
{
    if (pPort == nullptr || handler == nullptr) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < VL_SERIAL_SLOTS; ++i) {
        if (pPort->slots[i].load() == context && pPort->handlers[i].load() == handler) return VL_OK;
    }
    // The user's own slot first, then a free one.
    for (uint32_t i = 0; i < VL_SERIAL_SLOTS; ++i) {
        if (pPort->slots[i].load() == context && pPort->handlers[i].load() == nullptr) {
            pPort->handlers[i].store(handler);
            return VL_OK;
        }
    }
    for (uint32_t i = 0; i < VL_SERIAL_SLOTS; ++i) {
        if (pPort->slots[i].load() == nullptr && pPort->handlers[i].load() == nullptr) {
            pPort->slots[i].store(context);
            pPort->handlers[i].store(handler);
            return VL_OK;
        }
    }
    return VL_ERR_FULL;
}

int32_t VlSerialPortDataHandlerRemove(VlSerialPort* pPort, VlSerialDataHandler handler, void* context)
{
    if (pPort == nullptr || handler == nullptr) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < VL_SERIAL_SLOTS; ++i) {
        if (pPort->slots[i].load() == context && pPort->handlers[i].load() == handler) {
            pPort->handlers[i].store(nullptr);
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

void VlSerialPortTableResetForTest()
{
    VlOsSerialTableLock();
    for (uint32_t i = 0; i < gSerialPortsCount.load(); ++i) {
        if (gSerialPorts[i].lock != nullptr) VlLockDestroy(&gSerialPorts[i].lock);
        ClearRecord(&gSerialPorts[i]);
    }
    gSerialPortsCount.store(0);
    VlOsSerialTableUnlock();
}
