// The SERIAL interface against a pseudo-terminal: the device path under the
// device root is a link to the slave side and the test plays the far end.
#include "engine/comm/interfaces/serial_interface.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/comm/testdata/recording_classes.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"
#include "engine/testing/pseudo_terminal.h"

namespace {

// Attaches a recording protocol P to the serial interface S, so a test can wait for input that
// arrives on another thread. The table of serial ports is not part of the manager, so it is reset
// before and after each test to keep a port from reaching the next one.
class SerialInterfaceTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        VlSerialPortTableResetForTest();
        comm_test::ClearEvents();
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "P", "REC", &comm_test::kRecordingProtocolClass, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "S", "SERIAL", nullptr), VL_OK);
        ASSERT_EQ(VlCommAttachInterface(mgr_, "P", "S"), VL_OK);
    }
    void TearDown() override
    {
        // Null when SetUp failed before or in VlCommCreate.
        if (mgr_ != nullptr) VlCommDestroy(&mgr_);
        VlSerialPortTableResetForTest();
        VlDeviceRootTest::TearDown();
    }
    // Makes devicePath under the device root a link to the terminal's slave side. MakeDirs gets a
    // path without a closing slash and must create just its parent, because symlink fails when the
    // path itself exists.
    void Link(const std::string& devicePath, const VlTestPseudoTerminal& pty)
    {
        ASSERT_TRUE(pty.Ready());
        ASSERT_TRUE(DeviceRoot().MakeDirs(devicePath));
        ASSERT_EQ(symlink(pty.slave.c_str(), DeviceRoot().Path(devicePath).c_str()), 0);
    }
    // Values are passed as text even for numeric properties, so "9600" also exercises the
    // conversion on the way to SetBaud.
    int32_t Set(const char* key, const std::string& value)
    {
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        text.value.text = value.c_str();
        return VlCommSetParam(mgr_, "S", key, &text);
    }
    // Calls the class table directly, so the test gets the interface's own return code.
    int32_t Write(const std::string& text)
    {
        return VlCommInterfaceSerialObject.Write(VlCommFindObject(mgr_, "S"), text.data(), text.size());
    }
    VlCommSerialInterface* Serial() { return reinterpret_cast<VlCommSerialInterface*>(VlCommFindObject(mgr_, "S")); }
    VlCommMgr* mgr_ = nullptr;
};

TEST_F(SerialInterfaceTest, RoundTripWithPaddingAndACopyOfTheInput)
{
    VlTestPseudoTerminal pty;
    Link("/dev/gps0", pty);
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
    ASSERT_EQ(Set("PortName", "/dev/gps0"), VL_OK);
    ASSERT_EQ(Set("BaudRate", "9600"), VL_OK);
    ASSERT_EQ(Set("OUT-MIN-LEN", "82"), VL_OK);
    ASSERT_EQ(Set("OUT-PAD-CHAR", "#"), VL_OK);
    ASSERT_EQ(Set("SaveFile", "/data/vl/serial-in.log"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);

    // The second sentence is cut in the middle on purpose. WaitForBytes is given the whole text,
    // and the saved copy must join up the same way.
    ASSERT_TRUE(pty.Send("$PVLDC,1*00\r\n$PVLDP,GET,"));
    ASSERT_TRUE(pty.Send("CONFIG/MODE*00\r\n"));
    EXPECT_TRUE(comm_test::WaitForBytes("$PVLDC,1*00\r\n$PVLDP,GET,CONFIG/MODE*00\r\n"));

    // A 30-byte sentence goes out as 82 bytes ending in 52 fill characters.
    const std::string sentence = "$GPGLL,4916.45,N,12311.12,W*1\n";
    // The 52 fill characters expected below are 82 less this length, so a changed sentence has to
    // fail here first.
    ASSERT_EQ(sentence.size(), 30u);
    ASSERT_EQ(Write(sentence), VL_OK);
    EXPECT_EQ(pty.Receive(82), sentence + std::string(52, '#'));
    // Longer than the minimum of 82, so no fill is added and nothing is cut.
    const std::string longer(90, 'L');
    ASSERT_EQ(Write(longer), VL_OK);
    EXPECT_EQ(pty.Receive(90), longer);

    ASSERT_EQ(VlCommStop(mgr_), VL_OK);  // flushes and closes the copy
    std::string copy;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/vl/serial-in.log", &copy));
    EXPECT_EQ(copy, "$PVLDC,1*00\r\n$PVLDP,GET,CONFIG/MODE*00\r\n");
}

// A protocol that stops the interface from another thread while it holds the
// input, and gives the stop a while to finish before handing the input back.
// Without the wait for an input in flight, the stop closes the copy first.
struct StopDuringInput {
    // Class functions get no test context, so the state they share with the test is static.
    static inline VlCommObject* iface = nullptr;
    // Set by the test to arm the handler. The exchange in Incoming takes the pointer and leaves
    // null, so one input triggers the stop and later ones are just recorded.
    static inline std::atomic<std::promise<bool>*> stopDoneWithinInput{nullptr};
    static inline std::thread stopper;
    static int32_t Incoming(VlCommObject* p, const char* bytes, uint32_t length)
    {
        comm_test::RecIncoming(p, bytes, length);
        std::promise<bool>* report = stopDoneWithinInput.exchange(nullptr);
        if (report == nullptr) return VL_OK;
        // Shared with the stopper thread, which sets it after Incoming has given up waiting and
        // returned.
        auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        // Needs its own thread: InputHandler holds saveLock during this call, and Stop has to wait
        // for that lock.
        stopper = std::thread([stopped] {
            VlCommInterfaceSerialObject.Stop(iface);
            stopped->set_value();
        });
        // Reports true if Stop finished while the input was still being handled. The right outcome
        // is false, so a good run spends the full 200 ms here.
        report->set_value(done.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready);
        return VL_OK;
    }
};

// The recording protocol with another HandleIncoming. The other functions work on a
// RecordingProtocol, so objectSize must stay the size of that type.
constexpr VlCommClass kStopDuringInputClass = {
    .objectSize = sizeof(comm_test::RecordingProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .Create = comm_test::RecCreate,
    .Start = comm_test::RecProtoStart,
    .Stop = comm_test::RecStop,
    .Destroy = comm_test::RecDestroy,
    .Send = comm_test::RecSend,
    .HandleIncoming = StopDuringInput::Incoming,
};

// The handler starts a Stop in the middle of an input and holds the input for 200 ms. If Stop
// waits on saveLock, these bytes are written before the file closes; if not, the file closes first
// and the copy lacks them.
TEST_F(SerialInterfaceTest, StopWaitsForTheInputInFlightSoThatTheCopyHasIt)
{
    ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "Q", "STOPPER", &kStopDuringInputClass, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObject(mgr_, "T", "SERIAL", nullptr), VL_OK);
    ASSERT_EQ(VlCommAttachInterface(mgr_, "Q", "T"), VL_OK);
    VlTestPseudoTerminal pty;
    Link("/dev/gps1", pty);
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
    VlVariant text{};
    text.type = VL_VARIANT_TEXT;
    text.value.text = "/dev/gps1";
    ASSERT_EQ(VlCommSetParam(mgr_, "T", "PortName", &text), VL_OK);
    text.value.text = "/data/vl/serial-in.log";
    ASSERT_EQ(VlCommSetParam(mgr_, "T", "SaveFile", &text), VL_OK);
    VlCommObject* t = VlCommFindObject(mgr_, "T");
    // Set before Start, because input may reach the handler as soon as the port is open.
    StopDuringInput::iface = t;
    ASSERT_EQ(VlCommInterfaceSerialObject.Start(t), VL_OK);
    std::promise<bool> stopDoneWithinInput;
    std::future<bool> outcome = stopDoneWithinInput.get_future();
    StopDuringInput::stopDoneWithinInput = &stopDoneWithinInput;

    ASSERT_TRUE(pty.Send("$PVLDC,1*00\r\n"));
    // A limit of ten seconds, so that missing input fails the test instead of hanging it.
    const bool handled = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The promise lives in this function, so the handler is disarmed before a failed check can
    // leave it. The join also comes before the checks: the thread still uses T, which TearDown
    // destroys, and a static thread left joinable would end the program.
    StopDuringInput::stopDoneWithinInput = nullptr;
    if (StopDuringInput::stopper.joinable()) StopDuringInput::stopper.join();
    ASSERT_TRUE(handled) << "the input never arrived";
    EXPECT_FALSE(outcome.get()) << "the stop did not wait for the input";
    EXPECT_EQ(t->flags.load() & VL_COMM_FLAG_STARTED, 0u);
    // The copy holds the input the stop arrived in (later bytes may come
    // after the stop and are not copied).
    const std::vector<std::string> chunks = comm_test::ReceivedChunks();
    ASSERT_FALSE(chunks.empty());
    std::string copy;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/vl/serial-in.log", &copy));
    // The first chunk is the one the handler held, so it must be the whole of the copy.
    EXPECT_EQ(copy, chunks.front());
}

// Start raises the flag before it tries the port, so this checks that the failure path lowers it
// again and leaves no open port recorded.
TEST_F(SerialInterfaceTest, PortThatCannotBeOpenedLeavesTheInterfaceStopped)
{
    ASSERT_EQ(Set("PortName", "/dev/nothing-here"), VL_OK);
    EXPECT_LT(VlCommInterfaceSerialObject.Start(VlCommFindObject(mgr_, "S")), 0);
    EXPECT_EQ(VlCommFindObject(mgr_, "S")->flags.load() & VL_COMM_FLAG_STARTED, 0u);
    EXPECT_EQ(Serial()->portOpen, 0);
}

// No PortName is set, so the number alone picks the device: 1 is ttySAC1 and 2 is ttySAC2. After
// the move, both input and output have to use the second terminal.
TEST_F(SerialInterfaceTest, NewPortNumberWhileStartedMovesToThatPort)
{
    VlTestPseudoTerminal one;
    VlTestPseudoTerminal two;
    Link("/dev/ttySAC1", one);
    Link("/dev/ttySAC2", two);
    ASSERT_EQ(Set("PortNumber", "1"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    ASSERT_TRUE(one.Send("first\n"));
    ASSERT_TRUE(comm_test::WaitForBytes("first\n"));

    ASSERT_EQ(Set("PortNumber", "2"), VL_OK);
    // SetPortNumber raises this flag for the time of the move and must have lowered it.
    EXPECT_EQ(Serial()->base.head.flags.load() & VL_COMM_FLAG_SERVER, 0u);
    ASSERT_TRUE(two.Send("second\n"));
    EXPECT_TRUE(comm_test::WaitForBytes("second\n"));
    ASSERT_EQ(Write("out\n"), VL_OK);
    EXPECT_EQ(two.Receive(4), "out\n");
}

TEST_F(SerialInterfaceTest, SettingsAndTheirLimits)
{
    struct Case {
        const char* key;
        std::string value;
        int32_t result;
    };
    // Order matters: a good value comes before the bad one for the same key, so the checks after
    // the loop show that a refusal keeps the old setting. A file name of 259 characters fills its
    // field of 260 with the closing NUL; one more is refused.
    const Case cases[] = {
        {"StopBit", "1.5", VL_OK},
        {"StopBit", "3", VL_ERR_NOT_FOUND},
        {"ParityBit", "MARK", VL_OK},
        {"ParityBit", "mark", VL_ERR_NOT_FOUND},
        {"SaveFile", std::string(259, 'f'), VL_OK},
        {"SaveFile", std::string(260, 'f'), VL_ERR_RANGE},  // refused, not cut
        {"OUT-PAD-CHAR", "", VL_ERR_ARGUMENT},
    };
    for (const Case& c : cases) EXPECT_EQ(Set(c.key, c.value), c.result) << c.key << " " << c.value.size();
    EXPECT_EQ(Serial()->stopBits, VL_SERIAL_STOP_1_5);
    EXPECT_EQ(Serial()->parity, VL_SERIAL_PARITY_MARK);
    EXPECT_EQ(std::string(Serial()->saveFileName), std::string(259, 'f'));
    // The port name is cut to its field, as the serial service takes it.
    ASSERT_EQ(Set("PortName", "/dev/" + std::string(40, 'p')), VL_OK);
    // Five characters and 40 more make 45, of which 31 are kept.
    EXPECT_EQ(strlen(Serial()->portName), VL_COMM_SERIAL_PORT_NAME_MAX);
    // A minimum length beyond the bound is dropped by range and keeps the old one.
    ASSERT_EQ(Set("OUT-MIN-LEN", "82"), VL_OK);
    // Above the maximum of 65536. The call reports VL_OK all the same, so the field has to be read
    // to see that 82 was kept.
    EXPECT_EQ(Set("OUT-MIN-LEN", "4294967295"), VL_OK);
    EXPECT_EQ(Serial()->minimumLength, 82u);
    VlVariant read{};
    EXPECT_EQ(VlCommGetParam(mgr_, "S", "ParityBit", &read), VL_ERR_PROP_NO_GETTER);
    EXPECT_EQ(Write(""), VL_ERR_ARGUMENT);
}

}  // namespace
