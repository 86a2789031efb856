// Serial ports against pseudo-terminals: the port's device under the test's
// device root is a link to the slave side, the test plays the far end on
// the master side.
#include "engine/runtime/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"
#include "engine/testing/device_root.h"
#include "engine/testing/pseudo_terminal.h"

namespace {

constexpr auto kWait = std::chrono::seconds(5);

using PseudoTerminal = VlTestPseudoTerminal;

// Bytes the input thread handed to a data handler.
struct Received {
    std::mutex lock;
    std::condition_variable arrived;
    std::string bytes;
    void* lastContext = nullptr;

    static int32_t Handler(void* context, const uint8_t* data, int32_t length)
    {
        auto* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        self->lastContext = context;
        self->arrived.notify_all();
        return VL_OK;
    }
    bool WaitFor(const std::string& expected)
    {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, kWait, [&] { return bytes.find(expected) != std::string::npos; });
    }
};

int32_t OtherHandler(void*, const uint8_t*, int32_t)
{
    return VL_OK;
}

class SerialPortTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        VlSerialPortTableResetForTest();
    }
    void TearDown() override
    {
        VlSerialPortTableResetForTest();
        VlDeviceRootTest::TearDown();
    }
    // Makes the device path a link to the pseudo-terminal's slave.
    void LinkDevice(const std::string& devicePath, const PseudoTerminal& pty)
    {
        ASSERT_TRUE(DeviceRoot().MakeDirs(devicePath));
        ASSERT_EQ(symlink(pty.slave.c_str(), DeviceRoot().Path(devicePath).c_str()), 0);
    }
};

struct DeviceNameCase {
    uint8_t number;
    const char* name;  // null: the number has none
};

TEST(SerialPortNames, FollowThePortNumberRanges)
{
    const DeviceNameCase cases[] = {
        {0, "/dev/ttySAC0"},    {7, "/dev/ttySAC7"},     {49, "/dev/ttySAC49"}, {50, "/dev/tcc-uart0"},
        {55, "/dev/tcc-uart5"}, {99, "/dev/tcc-uart49"}, {100, "/dev/ttyV0"},   {126, "/dev/ttyV26"},
        {127, "/dev/AMA27"},    {139, "/dev/AMA39"},     {140, nullptr},        {150, nullptr},
        {199, nullptr},         {200, "/dev/ttyp0"},     {205, "/dev/ttyp5"},   {210, "/dev/ttypa"},
        {211, nullptr},         {255, nullptr},
    };
    for (const DeviceNameCase& c : cases) {
        VlSerialPort port{};
        port.portNumber = c.number;
        const int32_t result = VlOsSerialPortCreateKeyFromPortNumber(&port);
        if (c.name == nullptr) {
            EXPECT_EQ(result, VL_ERR_ARGUMENT) << int(c.number);
        } else {
            EXPECT_EQ(result, VL_OK) << int(c.number);
            EXPECT_STREQ(port.deviceName, c.name);
        }
    }
}

TEST(SerialPortNames, SpeedTableHoldsTheStandardRatesOnly)
{
    EXPECT_EQ(VlOsSerialSpeedCode(9600), static_cast<uint32_t>(B9600));
    EXPECT_EQ(VlOsSerialSpeedCode(115200), static_cast<uint32_t>(B115200));
    EXPECT_EQ(VlOsSerialSpeedCode(230400), static_cast<uint32_t>(B230400));
    EXPECT_EQ(VlOsSerialSpeedCode(14400), 0u);
    EXPECT_EQ(VlOsSerialSpeedCode(0), 0u);
}

TEST_F(SerialPortTest, CreateFindsTheSameRecordWithItsFirstSettings)
{
    VlSerialPort* first = nullptr;
    VlSerialPort* second = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&first, 7, 9600, 8, VL_SERIAL_STOP_1, VL_SERIAL_PARITY_NONE, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortCreate(&second, 7, 115200, 7, VL_SERIAL_STOP_2, VL_SERIAL_PARITY_EVEN, ""), VL_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->baud, 9600u);
    EXPECT_STREQ(second->deviceName, "/dev/ttySAC7");
    EXPECT_EQ(gSerialPortsCount, 1u);

    VlSerialPort* byName = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&byName, 0, 9600, 8, 0, 0, "ttySAC"), VL_OK);
    EXPECT_EQ(byName, first);  // a substring of a known device name
}

TEST_F(SerialPortTest, CreateByNameMarksThePortNumber)
{
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 3, 9600, 8, 0, 0, "/dev/gps0"), VL_OK);
    EXPECT_EQ(port->portNumber, VL_SERIAL_PORT_BY_NAME);
    EXPECT_STREQ(port->deviceName, "/dev/gps0");
}

TEST_F(SerialPortTest, CreateRefusesBadArgumentsAndAFifthPort)
{
    VlSerialPort* port = nullptr;
    EXPECT_EQ(VlSerialPortCreate(nullptr, 1, 9600, 8, 0, 0, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSerialPortCreate(&port, 150, 9600, 8, 0, 0, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(gSerialPortsCount, 1u);  // the record stays counted
    for (uint8_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(VlSerialPortCreate(&port, n, 9600, 8, 0, 0, nullptr), VL_OK);
    }
    EXPECT_EQ(VlSerialPortCreate(&port, 9, 9600, 8, 0, 0, nullptr), VL_ERR_FULL);
}

TEST_F(SerialPortTest, RoundTripThroughThePseudoTerminal)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttyp5", pty);

    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 205, 9600, 8, VL_SERIAL_STOP_1, VL_SERIAL_PARITY_NONE, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortInputSettings(port, 256), VL_OK);
    Received received;
    ASSERT_EQ(VlSerialPortDataHandlerAdd(port, Received::Handler, &received), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    EXPECT_EQ(port->open.load(), 1);
    EXPECT_NE(port->inputThread, nullptr);

    ASSERT_TRUE(pty.Send("$PING*00\r\n"));
    EXPECT_TRUE(received.WaitFor("$PING*00\r\n"));
    EXPECT_EQ(received.lastContext, &received);

    const std::string reply = "$PONG\r\n";
    ASSERT_EQ(
        VlSerialPortWrite(port, reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size())),
        VL_OK);
    EXPECT_EQ(pty.Receive(reply.size()), reply);

    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    EXPECT_EQ(port->open.load(), 0);
    EXPECT_EQ(port->inputThread, nullptr);
    EXPECT_EQ(port->descriptor.load(), 0);
}

TEST_F(SerialPortTest, ProgramsTheLineRawAtTheRateWith8N1)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC2", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 2, 9600, 7, VL_SERIAL_STOP_2, VL_SERIAL_PARITY_ODD, nullptr), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);

    const int probe = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(probe, &settings), 0);
    close(probe);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(settings.c_cflag & CREAD, 0u);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(settings.c_lflag, 0u);
    EXPECT_EQ(settings.c_oflag, 0u);
    EXPECT_EQ(settings.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
}

TEST_F(SerialPortTest, RefusesARateOutsideTheTable)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC3", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 3, 14400, 8, 0, 0, nullptr), VL_OK);
    int user = 0;
    EXPECT_EQ(VlSerialPortOpen(port, &user), VL_ERR_ARGUMENT);
    EXPECT_EQ(port->open.load(), 0);
}

TEST_F(SerialPortTest, MissingDeviceFailsTheOpenAndLeavesThePortClosed)
{
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 4, 9600, 8, 0, 0, nullptr), VL_OK);
    int user = 0;
    EXPECT_EQ(VlSerialPortOpen(port, &user), VL_ERR_FAILED);
    EXPECT_EQ(port->open.load(), 0);
    EXPECT_EQ(VlSerialPortOpen(nullptr, &user), VL_ERR_ARGUMENT);
}

TEST_F(SerialPortTest, WritesThatCannotGoOutAreRefused)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC5", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 5, 115200, 8, 0, 0, nullptr), VL_OK);
    const uint8_t text[] = {'a', 'b'};
    const uint8_t zeroFirst[] = {0, 'b'};
    EXPECT_EQ(VlSerialPortWrite(port, text, 2), VL_ERR_FAILED);  // not open yet
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    EXPECT_EQ(VlSerialPortWrite(nullptr, text, 2), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSerialPortWrite(port, nullptr, 2), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlSerialPortWrite(port, text, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSerialPortWrite(port, zeroFirst, 2), VL_ERR_FAILED);
    EXPECT_EQ(VlSerialPortWrite(port, text, 2), VL_OK);
    EXPECT_EQ(pty.Receive(2), "ab");  // and nothing of the refused write before it
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    EXPECT_EQ(VlOsSerialPortWrite(port, text, 2), VL_ERR_SERIAL_NO_DEVICE);
    EXPECT_EQ(VlOsSerialPortClose(port), VL_ERR_SERIAL_NO_DEVICE);
    EXPECT_EQ(VlOsSerialPortReadTimeoutSet(port), VL_ERR_NOT_SUPPORTED);
}

TEST_F(SerialPortTest, CloseThenOpenRestartsTheInputThread)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC6", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 6, 9600, 8, 0, 0, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortInputSettings(port, 64), VL_OK);
    Received received;
    ASSERT_EQ(VlSerialPortDataHandlerAdd(port, Received::Handler, &received), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    ASSERT_EQ(VlSerialPortClose(port, &user), VL_OK);
    ASSERT_EQ(port->inputThread, nullptr);

    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    EXPECT_NE(port->inputThread, nullptr);
    EXPECT_NE(port->descriptor.load(), 0);
    ASSERT_TRUE(pty.Send("again"));
    EXPECT_TRUE(received.WaitFor("again"));
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
}

TEST_F(SerialPortTest, OutputThreadDrainsTheRingToTheDevice)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC8", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 8, 9600, 8, 0, 0, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortOutputSettings(port, 8192), VL_OK);
    ASSERT_EQ(VlSerialPortOutputSettings(port, 0), VL_OK);  // 0 keeps the size
    EXPECT_EQ(port->outputBufferSize, 8192u);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    ASSERT_NE(port->outputThread, nullptr);
    // More than one drain chunk.
    std::string text(5000, 'x');
    text.back() = '\n';
    ASSERT_EQ(
        VlSerialPortWrite(port, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size())),
        VL_OK);
    EXPECT_EQ(pty.Receive(text.size()), text);
    EXPECT_EQ(VlSerialPortFlush(port), VL_ERR_SERIAL_RING_EMPTY);
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    EXPECT_EQ(port->outputThread, nullptr);
    EXPECT_EQ(VlSerialPortFlush(port), VL_OK);  // no output thread: nothing to do
}

TEST_F(SerialPortTest, ThreeUsersShareAPortAndAFourthIsRefused)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC9", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 9, 9600, 8, 0, 0, nullptr), VL_OK);
    int users[4] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VlSerialPortOpen(port, &users[i]), VL_OK);
    const int32_t descriptor = port->descriptor.load();
    EXPECT_EQ(VlSerialPortOpen(port, &users[0]), VL_OK);  // already attached
    EXPECT_EQ(port->descriptor.load(), descriptor);       // opened once
    EXPECT_EQ(VlSerialPortOpen(port, &users[3]), VL_ERR_FULL);
    EXPECT_EQ(port->open.load(), 0);
    EXPECT_EQ(VlSerialPortClose(port, &users[0]), VL_OK);
}

TEST_F(SerialPortTest, DataHandlersHoldThreePairs)
{
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 10, 9600, 8, 0, 0, nullptr), VL_OK);
    int contexts[4] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VlSerialPortDataHandlerAdd(port, OtherHandler, &contexts[i]), VL_OK);
    }
    EXPECT_EQ(VlSerialPortDataHandlerAdd(port, OtherHandler, &contexts[3]), VL_ERR_FULL);
    EXPECT_EQ(VlSerialPortDataHandlerAdd(port, nullptr, &contexts[0]), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlSerialPortDataHandlerRemove(port, Received::Handler, &contexts[0]), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlSerialPortDataHandlerRemove(port, OtherHandler, &contexts[3]), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlSerialPortDataHandlerRemove(port, OtherHandler, &contexts[1]), VL_OK);
    EXPECT_EQ(port->handlers[1].load(), nullptr);
    EXPECT_EQ(VlSerialPortDataHandlerRemove(nullptr, OtherHandler, &contexts[1]), VL_ERR_ARGUMENT);
}

TEST_F(SerialPortTest, InputThreadReopensAPortMarkedClosed)
{
    VlScopedOsWait shortPause(VL_OS_WAIT_SERIAL_REOPEN_US, 10000);
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC11", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 11, 9600, 8, 0, 0, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortInputSettings(port, 64), VL_OK);
    Received received;
    ASSERT_EQ(VlSerialPortDataHandlerAdd(port, Received::Handler, &received), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    const int32_t descriptor = port->descriptor.load();
    port->open.store(0);  // as after a refused fourth user
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (port->open.load() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_EQ(port->open.load(), 1);
    ASSERT_TRUE(pty.Send("later"));
    EXPECT_TRUE(received.WaitFor("later"));
    EXPECT_EQ(port->descriptor.load(), descriptor);                     // the device was not opened twice
    EXPECT_EQ(VlSerialPortInputSettings(port, 4096), VL_ERR_ARGUMENT);  // its buffer is in use
    EXPECT_EQ(port->inputBufferSize, 64u);
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    for (const auto& slot : port->slots) EXPECT_NE(slot.load(), &port->slots[0]);
    EXPECT_EQ(VlSerialPortInputSettings(port, 4096), VL_OK);
}

}  // namespace
