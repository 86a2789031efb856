// Serial ports against pseudo-terminals: the port's device under the test's
// device root is a link to the slave side, the test plays the far end on
// the master side.
#include "engine/runtime/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"
#include "engine/testing/device_root.h"
#include "engine/testing/fault_injection.h"
#include "engine/testing/pseudo_terminal.h"

namespace {

// Upper bound for the waits in these tests, not a delay: each wait ends as soon as its condition
// holds, so only a failing test spends the whole five seconds.
constexpr auto kWait = std::chrono::seconds(5);

using PseudoTerminal = VlTestPseudoTerminal;

// Bytes the input thread handed to a data handler.
struct Received {
    // Guards bytes and lastContext, which the input thread writes while the test thread waits in
    // WaitFor.
    std::mutex lock;
    std::condition_variable arrived;
    std::string bytes;
    void* lastContext = nullptr;

    // Static so that it fits the plain function pointer of a data handler; the object travels as
    // the context. It runs on the port's input thread, and data points into the buffer that thread
    // reuses for its next read, so the bytes are copied out before returning.
    static int32_t Handler(void* context, const uint8_t* data, int32_t length)
    {
        auto* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        // Set under the same hold of the lock as the append, so a test that has seen the bytes
        // through WaitFor can also rely on the context that came with them.
        self->lastContext = context;
        self->arrived.notify_all();
        return VL_OK;
    }
    // Searches everything received so far, because one send may reach the handler in several
    // reads: "again" can come as "ag" and "ain". The condition is also checked before sleeping, so
    // bytes that arrived ahead of the call count. Returns false when kWait runs out.
    bool WaitFor(const std::string& expected)
    {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, kWait, [&] { return bytes.find(expected) != std::string::npos; });
    }
};

// A second handler with its own address, so that the handler table can be tested on exact pairs of
// handler and context. The one test that adds it leaves its port closed, so it is not called
// there.
int32_t OtherHandler(void*, const uint8_t*, int32_t)
{
    return VL_OK;
}

// Empties the process-wide port table around each test. Without this a record left by an earlier
// test would be found again by its device name and keep its old settings, and the tests that count
// rows would start from a wrong number.
class SerialPortTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        VlSerialPortTableResetForTest();
    }
    void TearDown() override
    {
        // The reset destroys the locks and clears the fields but ends no thread and closes no
        // descriptor, so a test has to close its port before it returns.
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
    // The rows sit on the edges of the number ranges, where the prefix or the offset changes. 49
    // is still ttySAC49, while 50 becomes tcc-uart0 (number minus 50); 126 is ttyV26, and 127
    // becomes AMA27 (both minus 100). From 200 on the suffix is a single digit that goes on into
    // letters, so 210 ends in "a". A null name marks a number that must be refused.
    const DeviceNameCase cases[] = {
        {0, "/dev/ttySAC0"},    {7, "/dev/ttySAC7"},     {49, "/dev/ttySAC49"}, {50, "/dev/tcc-uart0"},
        {55, "/dev/tcc-uart5"}, {99, "/dev/tcc-uart49"}, {100, "/dev/ttyV0"},   {126, "/dev/ttyV26"},
        {127, "/dev/AMA27"},    {139, "/dev/AMA39"},     {140, nullptr},        {150, nullptr},
        {199, nullptr},         {200, "/dev/ttyp0"},     {205, "/dev/ttyp5"},   {210, "/dev/ttypa"},
        {211, nullptr},         {255, nullptr},
    };
    for (const DeviceNameCase& c : cases) {
        // A fresh zeroed record for each row, outside the port table, so a name left from the row
        // before cannot satisfy the comparison.
        VlSerialPort port{};
        port.portNumber = c.number;
        const int32_t result = VlOsSerialPortCreateKeyFromPortNumber(&port);
        if (c.name == nullptr) {
            // The cast prints the number; a uint8_t would be streamed as a character.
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
    // 0 stands for a rate without a speed code. An open with such a rate is refused, as
    // RefusesARateOutsideTheTable shows with the same 14400.
    EXPECT_EQ(VlOsSerialSpeedCode(14400), 0u);
    EXPECT_EQ(VlOsSerialSpeedCode(0), 0u);
}

TEST_F(SerialPortTest, CreateFindsTheSameRecordWithItsFirstSettings)
{
    VlSerialPort* first = nullptr;
    VlSerialPort* second = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&first, 7, 9600, 8, VL_SERIAL_STOP_1, VL_SERIAL_PARITY_NONE, nullptr), VL_OK);
    // Differs from the first create in each line setting and passes an empty name, which counts as
    // no name, so the lookup goes by number 7. The found record is returned before any setting is
    // written, which is why the rate below is still 9600.
    ASSERT_EQ(VlSerialPortCreate(&second, 7, 115200, 7, VL_SERIAL_STOP_2, VL_SERIAL_PARITY_EVEN, ""), VL_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->baud, 9600u);
    EXPECT_STREQ(second->deviceName, "/dev/ttySAC7");
    EXPECT_EQ(gSerialPortsCount.load(), 1u);

    VlSerialPort* byName = nullptr;
    // With a name given the number 0 plays no part. The name matches because the first create
    // stored the device name formed from number 7.
    ASSERT_EQ(VlSerialPortCreate(&byName, 0, 9600, 8, 0, 0, "/dev/ttySAC7"), VL_OK);
    EXPECT_EQ(byName, first);  // the same device, whichever way it was named
}

// Names compare whole: a part of a name is another device.
TEST_F(SerialPortTest, LookupByNameMatchesTheWholeName)
{
    VlSerialPort* ten = nullptr;
    VlSerialPort* one = nullptr;
    VlSerialPort* part = nullptr;
    // The longer name goes in first on purpose: a lookup that compared only the length of the
    // wanted name would then take "/dev/ttyS10" for "/dev/ttyS1".
    ASSERT_EQ(VlSerialPortCreate(&ten, 0, 9600, 8, 0, 0, "/dev/ttyS10"), VL_OK);
    ASSERT_EQ(VlSerialPortCreate(&one, 0, 9600, 8, 0, 0, "/dev/ttyS1"), VL_OK);
    EXPECT_NE(one, ten);
    EXPECT_STREQ(one->deviceName, "/dev/ttyS1");
    // The tail of a stored name, which a substring search would find.
    ASSERT_EQ(VlSerialPortCreate(&part, 0, 9600, 8, 0, 0, "ttyS1"), VL_OK);
    EXPECT_NE(part, one);
    EXPECT_NE(part, ten);
    VlSerialPort* again = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&again, 0, 9600, 8, 0, 0, "/dev/ttyS10"), VL_OK);
    EXPECT_EQ(again, ten);
    EXPECT_EQ(gSerialPortsCount.load(), 3u);
    // A name that would be cut to 32 characters names another device: refused, no row used.
    const std::string longName = "/dev/" + std::string(40, 'x');
    EXPECT_EQ(VlSerialPortCreate(&again, 0, 9600, 8, 0, 0, longName.c_str()), VL_ERR_ARGUMENT);
    EXPECT_EQ(gSerialPortsCount.load(), 3u);
    // 5 + 27 = 32 characters, the longest name accepted; the one above has 5 + 40 = 45. Together
    // with the terminator 33 bytes are copied into the record.
    const std::string fits = "/dev/" + std::string(27, 'x');  // 32 characters
    ASSERT_EQ(VlSerialPortCreate(&again, 0, 9600, 8, 0, 0, fits.c_str()), VL_OK);
    EXPECT_EQ(again->deviceName, fits);
}

TEST_F(SerialPortTest, CreateByNameMarksThePortNumber)
{
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 3, 9600, 8, 0, 0, "/dev/gps0"), VL_OK);
    // The number 3 from the call is dropped. The marker takes its place, and lookups by number
    // skip records that carry it.
    EXPECT_EQ(port->portNumber, VL_SERIAL_PORT_BY_NAME);
    EXPECT_STREQ(port->deviceName, "/dev/gps0");
}

TEST_F(SerialPortTest, CreateRefusesBadArgumentsAndAFifthPort)
{
    VlSerialPort* port = nullptr;
    EXPECT_EQ(VlSerialPortCreate(nullptr, 1, 9600, 8, 0, 0, nullptr), VL_ERR_ARGUMENT);
    // Numbers without a device use up no row: four of them leave the table empty.
    for (const uint8_t bad : {140, 150, 199, 211}) {
        // The name is formed in a local record before the table is touched, so the failure comes
        // before a row could be taken.
        EXPECT_EQ(VlSerialPortCreate(&port, bad, 9600, 8, 0, 0, nullptr), VL_ERR_ARGUMENT) << int(bad);
    }
    EXPECT_EQ(gSerialPortsCount.load(), 0u);
    for (uint8_t n = 1; n <= 4; ++n) {
        ASSERT_EQ(VlSerialPortCreate(&port, n, 9600, 8, 0, 0, nullptr), VL_OK) << int(n);
    }
    // 9 is a valid number with a device name, so the refusal can only come from the full table.
    EXPECT_EQ(VlSerialPortCreate(&port, 9, 9600, 8, 0, 0, nullptr), VL_ERR_FULL);
    EXPECT_EQ(gSerialPortsCount.load(), 4u);
}

// Creates from several threads at once: each device gets one record, the
// count never passes the table.
TEST_F(SerialPortTest, CreatesFromManyThreadsShareTheTable)
{
    constexpr int kThreads = 8;
    VlSerialPort* got[kThreads][3] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            for (int round = 0; round < 3; ++round) {
                // Each thread asks for the same three devices in a shifted order: thread 0 takes
                // 20, 21, 22, thread 1 takes 21, 22, 20, thread 2 takes 22, 20, 21. So 24 creates
                // compete for three rows, and first creates meet lookups of the same device.
                const uint8_t number = static_cast<uint8_t>(20 + (t + round) % 3);
                // Each thread writes only its own row of got, so the array needs no lock; the
                // results are read after the joins.
                VlSerialPortCreate(&got[t][round], number, 9600, 8, 0, 0, nullptr);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(gSerialPortsCount.load(), 3u);
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 0; round < 3; ++round) {
            const uint8_t number = static_cast<uint8_t>(20 + (t + round) % 3);
            ASSERT_NE(got[t][round], nullptr);
            EXPECT_EQ(got[t][round]->portNumber, number);
            // A record is counted only once its lock exists, so a thread that finds a row made by
            // another must see the lock too.
            EXPECT_NE(got[t][round]->lock, nullptr);
        }
    }
}

TEST_F(SerialPortTest, RoundTripThroughThePseudoTerminal)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttyp5", pty);

    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 205, 9600, 8, VL_SERIAL_STOP_1, VL_SERIAL_PARITY_NONE, nullptr), VL_OK);
    // A nonzero input size is what makes the open start an input thread. It has to be set before
    // the open, since it is refused while that thread runs.
    ASSERT_EQ(VlSerialPortInputSettings(port, 256), VL_OK);
    Received received;
    // Added before the open so that the handler is in place when the first bytes are read. Its
    // context takes slot 0; the open then attaches user in the next free slot.
    ASSERT_EQ(VlSerialPortDataHandlerAdd(port, Received::Handler, &received), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    EXPECT_EQ(port->open.load(), 1);
    EXPECT_NE(port->inputThread, nullptr);

    ASSERT_TRUE(pty.Send("$PING*00\r\n"));
    EXPECT_TRUE(received.WaitFor("$PING*00\r\n"));
    // A handler gets the context of its own slot, not the user that opened the port.
    EXPECT_EQ(received.lastContext, &received);

    const std::string reply = "$PONG\r\n";
    // No output size was set, so there is no output thread and the bytes go to the device within
    // this call.
    ASSERT_EQ(
        VlSerialPortWrite(port, reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size())),
        VL_OK);
    EXPECT_EQ(pty.Receive(reply.size()), reply);

    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    EXPECT_EQ(port->open.load(), 0);
    EXPECT_EQ(port->inputThread, nullptr);
    // 0 means no device is open; the next open uses this to decide whether to open it again.
    EXPECT_EQ(port->descriptor.load(), 0);
}

TEST_F(SerialPortTest, ProgramsTheLineRawAtTheRateWith8N1)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC2", pty);
    VlSerialPort* port = nullptr;
    // The record asks for 7 data bits, two stop bits and odd parity, yet the checks below expect
    // 8N1: of these settings only the rate shows up on the line.
    ASSERT_EQ(VlSerialPortCreate(&port, 2, 9600, 7, VL_SERIAL_STOP_2, VL_SERIAL_PARITY_ODD, nullptr), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);

    // The line settings belong to the terminal, not to a descriptor, so a second descriptor on the
    // slave reads back what the port programmed. O_NOCTTY keeps the terminal from becoming the
    // controlling one of the test process.
    const int probe = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(probe, &settings), 0);
    close(probe);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    // The character size is a field of several bits, so it is masked with CSIZE and compared
    // whole; testing the CS8 bits alone would not do.
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(settings.c_cflag & CREAD, 0u);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
    // No local flags means no echo, no line editing and no signal characters; with the output
    // flags also 0, line ends go out unchanged.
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
    // The create stores any rate unchecked; the rate is first looked up when the device is opened.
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
    // No LinkDevice here, so the device path does not exist under the test's device root.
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
    // The first byte alone decides: the 'b' behind it does not save the write.
    EXPECT_EQ(VlSerialPortWrite(port, zeroFirst, 2), VL_ERR_FAILED);
    EXPECT_EQ(VlSerialPortWrite(port, text, 2), VL_OK);
    EXPECT_EQ(pty.Receive(2), "ab");  // and nothing of the refused write before it
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    // Goes to the OS layer directly, past the open check of VlSerialPortWrite, to show that a
    // closed port has no descriptor left to write to or close.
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
    // The close waits for the thread and clears the pointer. The next open starts a thread only
    // when the pointer is null, so a stale one would leave the reopened port without input.
    ASSERT_EQ(port->inputThread, nullptr);

    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    EXPECT_NE(port->inputThread, nullptr);
    EXPECT_NE(port->descriptor.load(), 0);
    // Neither the input size nor the handler was set again: a close removes only the user's own
    // slot, and the pair of handler and context stays for the next open.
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
    // With 5000 bytes and at most 3072 per read of the ring, the drain needs at least two passes,
    // for example 3072 and then 1928. Comparing the whole text shows that nothing is lost or
    // swapped between them.
    text.back() = '\n';
    ASSERT_EQ(
        VlSerialPortWrite(port, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size())),
        VL_OK);
    EXPECT_EQ(pty.Receive(text.size()), text);
    // The far end has received the whole text, so the output thread has already emptied the ring
    // and there is nothing left to flush.
    EXPECT_EQ(VlSerialPortFlush(port), VL_ERR_SERIAL_RING_EMPTY);
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    EXPECT_EQ(port->outputThread, nullptr);
    EXPECT_EQ(VlSerialPortFlush(port), VL_OK);  // no output thread: nothing to do
}

// Writes and flushes from another thread while the port is closed and
// opened again: the ring and the output thread never go from under them.
TEST_F(SerialPortTest, WritesRaceCloseWithoutTouchingWhatCloseDestroys)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC12", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 12, 115200, 8, 0, 0, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortOutputSettings(port, 4096), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        const uint8_t text[] = {'z', 'z', 'z', 'z'};
        while (!stop.load()) {
            // Writes that meet the closed port fail, and that is expected; only accepted ones are
            // counted. The flush after it takes from the same ring as the output thread.
            if (VlSerialPortWrite(port, text, sizeof text) == VL_OK) written += 1;
            VlSerialPortFlush(port);
        }
    });
    // The far end drains what arrives, so the line never fills.
    ASSERT_EQ(fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK), 0);
    std::thread drain([&] {
        char sink[256];
        while (!stop.load()) {
            if (read(pty.master, sink, sizeof sink) <= 0) std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(VlSerialPortClose(port, &user), VL_OK);
        ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    }
    // Wait for at least one write through the reopened port.
    const int before = written.load();
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (written.load() == before && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    stop.store(true);
    // The writer is joined before the last close, so from here on only this thread uses the port.
    writer.join();
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    drain.join();
    EXPECT_GT(written.load(), before);
}

// A descriptor past FD_SETSIZE is still waited on and read (an fd_set holds
// no such number).
TEST_F(SerialPortTest, ReadsADescriptorAboveTheSelectLimit)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC13", pty);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is raised below to FD_SETSIZE + 64, and a process without privileges can
    // raise it only as far as the hard limit.
    ASSERT_TRUE(limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= FD_SETSIZE + 64)
        << "the hard descriptor limit is below " << FD_SETSIZE + 64;
    const rlimit saved = limit;
    limit.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Take every number below the limit so that the port's open lands above it.
    std::vector<int> fillers;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= static_cast<int>(FD_SETSIZE) + 8) break;
    }
    // open returns the lowest free number. With the numbers below taken, giving back the last
    // filler leaves its number, at least FD_SETSIZE + 8, as the next one for the port.
    close(fillers.back());
    fillers.pop_back();
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 13, 9600, 8, 0, 0, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortInputSettings(port, 64), VL_OK);
    Received received;
    ASSERT_EQ(VlSerialPortDataHandlerAdd(port, Received::Handler, &received), VL_OK);
    int user = 0;
    ASSERT_EQ(VlSerialPortOpen(port, &user), VL_OK);
    EXPECT_GE(port->descriptor.load(), static_cast<int>(FD_SETSIZE));
    ASSERT_TRUE(pty.Send("high"));
    EXPECT_TRUE(received.WaitFor("high"));
    EXPECT_EQ(VlSerialPortClose(port, &user), VL_OK);
    for (const int fd : fillers) close(fd);
    // The limit holds for the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(SerialPortTest, ThreeUsersShareAPortAndAFourthIsRefused)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC9", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 9, 9600, 8, 0, 0, nullptr), VL_OK);
    // Only the addresses matter: a user is known by its pointer, and the values are not read.
    int users[4] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VlSerialPortOpen(port, &users[i]), VL_OK);
    const int32_t descriptor = port->descriptor.load();
    EXPECT_EQ(VlSerialPortOpen(port, &users[0]), VL_OK);  // already attached
    EXPECT_EQ(port->descriptor.load(), descriptor);       // opened once
    EXPECT_EQ(VlSerialPortOpen(port, &users[3]), VL_ERR_FULL);
    EXPECT_EQ(port->open.load(), 0);
    // The close goes by the descriptor, not by the open flag, so the device is still closed
    // properly although the port is already marked closed.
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
    // The right context with another handler, then the right handler with an unknown context: both
    // halves of the pair must match.
    EXPECT_EQ(VlSerialPortDataHandlerRemove(port, Received::Handler, &contexts[0]), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlSerialPortDataHandlerRemove(port, OtherHandler, &contexts[3]), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlSerialPortDataHandlerRemove(port, OtherHandler, &contexts[1]), VL_OK);
    // The contexts took the slots in order, so contexts[1] sits in slot 1. The removal clears the
    // handler only; the context stays in its slot.
    EXPECT_EQ(port->handlers[1].load(), nullptr);
    EXPECT_EQ(VlSerialPortDataHandlerRemove(nullptr, OtherHandler, &contexts[1]), VL_ERR_ARGUMENT);
}

TEST_F(SerialPortTest, InputThreadReopensAPortMarkedClosed)
{
    // Shortens the input thread's pause before a reopen to 10000 microseconds, 10 ms, far inside
    // the kWait limit of the loop below.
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
    // Clears only the flag; descriptor and thread stay. On a later pass the input thread sees the
    // flag, pauses and calls the open itself, which skips the device because the descriptor is
    // still set and just marks the port open again.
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
    // The reopen attached the port under the address of its own first slot. If the close left that
    // entry, it would hold one of the three slots for good.
    for (const auto& slot : port->slots) EXPECT_NE(slot.load(), &port->slots[0]);
    EXPECT_EQ(VlSerialPortInputSettings(port, 4096), VL_OK);
}

// Opens (and closes) whose thread starts or allocations fail, one call at
// a time: an open that fails leaves the port closed with no thread and no
// descriptor, one that succeeds works, and nothing leaks either way.
TEST_F(SerialPortTest, OpenFailsCleanlyAtEveryCall)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ready());
    LinkDevice("/dev/ttySAC14", pty);
    VlSerialPort* port = nullptr;
    ASSERT_EQ(VlSerialPortCreate(&port, 14, 9600, 8, 0, 0, nullptr), VL_OK);
    ASSERT_EQ(VlSerialPortInputSettings(port, 64), VL_OK);
    ASSERT_EQ(VlSerialPortOutputSettings(port, 4096), VL_OK);
    for (const VlOsFaultKind kind : {VL_OS_FAULT_ALLOC, VL_OS_FAULT_THREAD_CREATE}) {
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] {
                // One run of the scenario: open, write, receive, close. VL_ERR_RANGE is its own
                // signal for a broken promise, which keeps it apart from the error codes of a
                // failed open.
                int user = 0;
                const int32_t rc = VlSerialPortOpen(port, &user);
                if (rc < 0) {
                    // An open can fail half way: the input thread is already running when the ring
                    // or the output thread cannot be made. Then the open has to end that thread
                    // and close the device before it returns.
                    const bool clean = port->open.load() == 0 && port->inputThread == nullptr &&
                                       port->outputThread == nullptr && port->descriptor.load() == 0;
                    return clean ? rc : VL_ERR_RANGE;
                }
                const std::string text = "out\n";
                const int32_t wrote = VlSerialPortWrite(port, reinterpret_cast<const uint8_t*>(text.data()), 4);
                const bool arrived = pty.Receive(4) == text;
                // Closed before the results are judged, so a bad write or a missing reply does not
                // leave the port open for the next run.
                const int32_t closed = VlSerialPortClose(port, &user);
                return wrote == VL_OK && arrived ? closed : VL_ERR_RANGE;
            },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0) << VlFaultKindName(kind) << " " << run.nth;
                EXPECT_NE(run.result, VL_ERR_RANGE) << VlFaultKindName(kind) << " " << run.nth;
                // A failed end-event allocation of the close is absorbed: the close still waits.
                if (!run.injected) {
                    EXPECT_EQ(run.result, VL_OK) << VlFaultKindName(kind);
                }
            });
        // At least one failure must have been injected, or the checks above would have proved
        // nothing for this kind.
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
}

}  // namespace
