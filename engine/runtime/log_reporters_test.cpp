// Line reporters: log files under the device root, the in-memory trace,
// standard output, a pseudo-terminal as the serial line and loopback TCP
// peers (client and server mode).
#include "engine/runtime/log_reporters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/runtime/context.h"
#include "engine/runtime/os/os_memory.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"
#include "engine/testing/fault_injection.h"
#include "engine/testing/held_clock.h"
#include "engine/testing/pseudo_terminal.h"

namespace {

// Bound for WaitUntil only. A condition that comes true ends the wait at once, so the ten seconds
// are spent only by a test that is about to fail.
constexpr auto kWait = std::chrono::seconds(10);
// Five seconds in microseconds, the unit VlNetworkWaitReadable takes.
constexpr uint32_t kWaitUs = 5000000;

// Waits (yielding) until done() holds or the bound passes.
template <typename Done>
bool WaitUntil(Done done)
{
    // The condition is tested before the clock, so one that already holds returns true without a
    // sleep. done() runs again about every millisecond on the test's thread, so it must read
    // shared state through atomics or a lock.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The record's flags are a plain integer that the TCP receive thread can change while a test polls
// them. Reading them through an atomic_ref avoids a data race.
uint32_t FlagsOf(VlLogReporter* r)
{
    return std::atomic_ref<uint32_t>(r->flags).load();
}

// Static storage keeps the registered pointer valid for the whole run. The closing slash matters
// because the folder name is put straight behind it: "/data/vl/" and "Logs\" make
// "/data/vl/Logs\".
char gPath[] = "/data/vl/";

// Gives each test a fresh device root, a registry holding only "PATH" and a new file reporter.
// reporter_ and file_ are the same record: the first is used to call it as the logger would, the
// second to look at or preset its buffer and file counters.
class FileReporterTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        VlContextClear();
        ASSERT_EQ(VlContextRegister("PATH", gPath), VL_OK);
        ASSERT_EQ(VlLogToFileCreate(&reporter_), VL_OK);
        // The cast relies on base being the first member of VlLogToFile.
        file_ = reinterpret_cast<VlLogToFile*>(reporter_);
    }
    void TearDown() override
    {
        // The stop comes first because it writes the buffered lines, which takes both "PATH" and
        // the device root. A test that stops the reporter itself sets reporter_ to null so that
        // the freed record isn't stopped twice.
        if (reporter_ != nullptr) reporter_->stop(reporter_);
        VlContextClear();
        VlDeviceRootTest::TearDown();
    }
    // Fills the buffer with lines up to exactly bytes.
    void FillTo(uint32_t bytes, uint32_t logFlags = 0)
    {
        // Lines of 200 bytes go in while they fit, then one shorter line makes up the rest.
        // FillTo(399990) on an empty buffer prints 1999 lines (399800 bytes) and a last one of
        // 190. The buffer must not already hold more than the target, or the unsigned rest would
        // wrap.
        std::string line(200, 'a');
        line.back() = '\n';
        while (file_->used + line.size() <= bytes) {
            ASSERT_EQ(reporter_->print(reporter_, line.c_str(), logFlags), VL_OK);
        }
        const uint32_t rest = bytes - file_->used;
        // A rest of 0 must be skipped, since print refuses an empty line with VL_ERR_FAILED.
        if (rest > 0) {
            std::string last(rest, 'b');
            ASSERT_EQ(reporter_->print(reporter_, last.c_str(), logFlags), VL_OK);
        }
        ASSERT_EQ(file_->used, bytes);
    }
    std::string LogFile(int index) const
    {
        char name[64];
        // The folder constant ends in a backslash, so the path looked up has one too, with the
        // index padded to five digits: index 1 gives "/data/vl/Logs\log00001.txt".
        snprintf(name, sizeof name, "/data/vl/Logs\\log%05d.txt", index);
        return name;
    }
    VlLogReporter* reporter_ = nullptr;
    VlLogToFile* file_ = nullptr;
};

TEST_F(FileReporterTest, CreatesTheRecordDisabledWithItsName)
{
    EXPECT_STREQ(reporter_->name, "FILE");
    EXPECT_EQ(reporter_->flags & VLLOG_REPORTER_ENABLED, 0u);
    EXPECT_EQ(file_->fileIndex, 1u);
    EXPECT_EQ(file_->maxFileSize, 500000u);
    EXPECT_EQ(file_->buffer, nullptr);  // allocated with the first line
}

// Printing only gathers lines in the buffer; the file first appears with the flush, which also
// empties the buffer. The second flush goes on in the same file because the index stays at 1 while
// the file is below its size limit.
TEST_F(FileReporterTest, FlushWritesTheFirstLogFileUnderPath)
{
    ASSERT_EQ(reporter_->print(reporter_, "first line\r\n", 0), VL_OK);
    ASSERT_EQ(reporter_->print(reporter_, "second line\r\n", 0), VL_OK);
    EXPECT_FALSE(DeviceRoot().Exists(LogFile(1)));  // batched
    ASSERT_EQ(reporter_->flush(reporter_), VL_OK);
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile(LogFile(1), &text));
    EXPECT_EQ(text, "first line\r\nsecond line\r\n");
    EXPECT_EQ(file_->used, 0u);

    ASSERT_EQ(reporter_->print(reporter_, "third\r\n", 0), VL_OK);
    ASSERT_EQ(reporter_->flush(reporter_), VL_OK);
    ASSERT_TRUE(DeviceRoot().ReadFile(LogFile(1), &text));
    EXPECT_EQ(text, "first line\r\nsecond line\r\nthird\r\n");  // appended
    EXPECT_EQ(reporter_->flush(reporter_), VL_OK);              // empty: nothing to do
}

// 399990 + 20 = 400010 would pass the flush level of 400000, so print first writes out the 399990
// bytes and then stores the new line at the start of the emptied buffer.
TEST_F(FileReporterTest, LineCrossingTheFlushLevelFlushesFirst)
{
    FillTo(399990);
    const std::string line(20, 'c');
    ASSERT_EQ(reporter_->print(reporter_, line.c_str(), 0), VL_OK);
    EXPECT_EQ(file_->used, 20u);
    // Building a string from the raw buffer stops at the terminator, so this also proves that
    // print ends the text behind the new line. Without that the old 'a' bytes would follow it.
    EXPECT_EQ(std::string(file_->buffer), line);
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile(LogFile(1), &text));
    EXPECT_EQ(text.size(), 399990u);
}

// With flushing suspended the flush level is passed without a write, and the buffer limit of
// 500000 becomes the bound. 2500 lines of 200 bytes fill it exactly.
TEST_F(FileReporterTest, SuspendedFlushHoldsLinesUpToTheLimit)
{
    FillTo(500000, VLLOG_FLAG_FLUSH_SUSPENDED);
    // Byte 500001 has no room and may not cause a flush, so the line is refused and the buffer
    // keeps what it had.
    EXPECT_EQ(reporter_->print(reporter_, "x", VLLOG_FLAG_FLUSH_SUSPENDED), VL_ERR_FAILED);
    EXPECT_FALSE(DeviceRoot().Exists(LogFile(1)));
    EXPECT_EQ(file_->used, 500000u);
    // Resumed: the next line flushes everything first.
    ASSERT_EQ(reporter_->print(reporter_, "y", 0), VL_OK);
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile(LogFile(1), &text));
    EXPECT_EQ(text.size(), 500000u);
    EXPECT_EQ(file_->used, 1u);
}

// Without "PATH" no file name can be built. The flush then reports the registry's error and keeps
// the lines, so that a later flush can still write them once the path is known.
TEST_F(FileReporterTest, MissingPathKeepsTheLinesAndFailsTheFlush)
{
    VlContextClear();
    ASSERT_EQ(reporter_->print(reporter_, "kept\r\n", 0), VL_OK);
    EXPECT_EQ(reporter_->flush(reporter_), VL_ERR_PROP_BELOW_LEAF_SET);
    EXPECT_EQ(file_->used, 6u);
    // Starts from the 6 bytes of "kept": 1999 lines bring it to 399806 and a last one of 194 to
    // 400000. That is the flush level itself, not past it, so none of these prints tries a flush.
    FillTo(400000);
    // 400004 would pass the level, so print has to flush first. The flush fails, print hands its
    // error on and the new line isn't stored.
    EXPECT_EQ(reporter_->print(reporter_, "over", 0), VL_ERR_PROP_BELOW_LEAF_SET);
    EXPECT_EQ(file_->used, 400000u);
}

TEST_F(FileReporterTest, FullFileMovesToTheNextIndex)
{
    // Presetting the counter makes log 1 count as full without writing 500000 bytes. The next 6
    // bytes therefore go to log 2, and the counter starts again from there.
    file_->fileBytes = 500000;
    ASSERT_EQ(reporter_->print(reporter_, "next\r\n", 0), VL_OK);
    ASSERT_EQ(reporter_->flush(reporter_), VL_OK);
    EXPECT_FALSE(DeviceRoot().Exists(LogFile(1)));
    EXPECT_TRUE(DeviceRoot().Exists(LogFile(2)));
    EXPECT_EQ(file_->fileIndex, 2u);
    EXPECT_EQ(file_->fileBytes, 6u);
}

// A directory can't be opened for writing, so the open of log 1 fails. The flush moves on to index
// 2 with the same lines and still reports success.
TEST_F(FileReporterTest, FileThatCannotBeOpenedIsSkipped)
{
    // A folder where the first log file would go.
    ASSERT_TRUE(DeviceRoot().MakeDirs(LogFile(1) + "/"));
    ASSERT_EQ(reporter_->print(reporter_, "skipped\r\n", 0), VL_OK);
    ASSERT_EQ(reporter_->flush(reporter_), VL_OK);
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile(LogFile(2), &text));
    EXPECT_EQ(text, "skipped\r\n");
}

// 999 is the last index tried, so there is no next file to move to. Unlike a flush without "PATH",
// this one drops the lines as well as returning an error, which keeps the buffer from filling up
// for good.
TEST_F(FileReporterTest, NoOpenableFileDiscardsTheLines)
{
    file_->fileIndex = 999;
    ASSERT_TRUE(DeviceRoot().MakeDirs(LogFile(999) + "/"));
    ASSERT_EQ(reporter_->print(reporter_, "lost\r\n", 0), VL_OK);
    EXPECT_LT(reporter_->flush(reporter_), 0);
    EXPECT_EQ(file_->used, 0u);
}

// stop does the flush itself, so a caller needn't flush before it.
TEST_F(FileReporterTest, StopWritesTheBufferedLines)
{
    ASSERT_EQ(reporter_->print(reporter_, "last words\r\n", 0), VL_OK);
    EXPECT_EQ(reporter_->stop(reporter_), VL_OK);
    reporter_ = nullptr;
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile(LogFile(1), &text));
    EXPECT_EQ(text, "last words\r\n");
}

// A flush whose open, write or close fails, one call at a time: lines go
// to the next file when an open fails, and a failed write or close is an
// error (a full disk must not look like a written log); nothing leaks.
TEST_F(FileReporterTest, FlushesFailCleanlyAtEveryCall)
{
    // Written in chunks of 5000 bytes, this makes writes of 5000, 5000 and 2000, so a fault can
    // hit the first, a middle or the last write.
    const std::string lines(12000, 'l');  // three write chunks
    for (const VlOsFaultKind kind : {VL_OS_FAULT_ALLOC, VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE}) {
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] {
                // Each run must start from the same state. A run whose open failed has moved on to
                // log 2 and left its text there, which would otherwise be counted again in the
                // comparison below. Removing a file that doesn't exist is no error.
                file_->fileIndex = 1;
                file_->fileBytes = 0;
                std::filesystem::remove(DeviceRoot().Path(LogFile(1)));
                std::filesystem::remove(DeviceRoot().Path(LogFile(2)));
                // The buffer is allocated by the first line, so a failed allocation can show up
                // here already. There is then nothing to flush.
                const int32_t printed = reporter_->print(reporter_, lines.c_str(), 0);
                if (printed < 0) return printed;
                return reporter_->flush(reporter_);
            },
            [&](const VlFaultRun& run) {
                // Holds for failed runs too: the lines are either written or dropped. Lines left
                // behind would be added to the text of the next run.
                EXPECT_EQ(file_->used, 0u) << VlFaultKindName(kind) << " " << run.nth;
                std::string first;
                std::string second;
                DeviceRoot().ReadFile(LogFile(1), &first);
                DeviceRoot().ReadFile(LogFile(2), &second);
                // A failed open is made good by the next file, so the run succeeds and the text
                // may be in either log. Joining both covers the two cases. The other injected
                // faults have to come out as an error.
                if (!run.injected || kind == VL_OS_FAULT_OPEN) {
                    EXPECT_EQ(run.result, VL_OK) << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_EQ(first + second, lines) << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                }
            });
        // Without at least one injected fault the checks above would have tested only the normal
        // path.
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
    // The buffer block stays with the reporter until its stop.
    const int32_t before = VlOsMemoryBlocksInUse();
    EXPECT_EQ(reporter_->stop(reporter_), VL_OK);
    reporter_ = nullptr;
    EXPECT_EQ(VlOsMemoryBlocksInUse(), before - 3) << "record, lock and buffer";
}

// Every reporter's create under failed allocations: an error and nothing
// left, or a reporter whose stop leaves nothing.
TEST(AllReporters, CreatesFailCleanlyAtEveryAllocation)
{
    // Starts from an empty port table, so that the serial create has to allocate its port record
    // here and doesn't find one from an earlier test.
    VlSerialPortTableResetForTest();
    int32_t (*const creates[])(VlLogReporter**) = {VlLogToFileCreate, VlLogToFileTraceCreate, VlLogToStdoutCreate,
                                                   VlLogToUartCreate, VlLogToTcpCreate};
    for (const auto create : creates) {
        const uint32_t failed = VlFailEachCall(
            VL_OS_FAULT_ALLOC, VL_OS_FAULT_THIS_THREAD,
            [&] {
                VlLogReporter* r = nullptr;
                const int32_t rc = create(&r);
                // VL_ERR_RANGE serves as a marker: a create that fails yet hands out a record
                // returns it, and the check below rejects that value. A create that succeeds is
                // stopped at once, so its allocations must balance.
                if (rc < 0) return r == nullptr ? rc : VL_ERR_RANGE;
                return r->stop(r);
            },
            [&](const VlFaultRun& run) {
                // The serial reporter's port record (and its lock) stays in the port table by design.
                if (create != VlLogToUartCreate) {
                    EXPECT_EQ(run.blocksLeak, 0) << run.nth;
                }
                EXPECT_NE(run.result, VL_ERR_RANGE) << run.nth;
                if (!run.injected) {
                    EXPECT_EQ(run.result, VL_OK);
                }
            });
        EXPECT_GE(failed, 1u);
    }
    // Drops the port record that the serial creates left in the table, before another test looks
    // at it.
    VlSerialPortTableResetForTest();
}

TEST(TraceReporter, KeepsTheCrossingLineAndIgnoresLaterOnes)
{
    VlLogReporter* r = nullptr;
    ASSERT_EQ(VlLogToFileTraceCreate(&r), VL_OK);
    auto* trace = reinterpret_cast<VlLogToTrace*>(r);
    EXPECT_STREQ(r->name, "FILE-TRACE");
    EXPECT_EQ(r->flags & VLLOG_REPORTER_ENABLED, 0u);
    // 400 lines of 1000 bytes fill the trace to exactly 400000, which isn't yet past the level.
    // The next line takes it to 401000 and sets flushNeeded.
    const std::string line(1000, 't');
    while (trace->used + line.size() <= 400000) ASSERT_EQ(r->print(r, line.c_str(), 0), VL_OK);
    const uint32_t before = trace->used;
    ASSERT_EQ(r->print(r, line.c_str(), 0), VL_OK);  // crosses 400000: still stored
    EXPECT_EQ(trace->used, before + 1000);
    EXPECT_EQ(trace->flushNeeded, 1);
    // Once the flag is set, a line is dropped but still answered with VL_OK, so the logger sees no
    // failure from a full trace.
    ASSERT_EQ(r->print(r, "ignored", 0), VL_OK);
    EXPECT_EQ(trace->used, before + 1000);
    EXPECT_EQ(r->flush(r), VL_OK);
    EXPECT_EQ(r->flush(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(r->stop(r), VL_OK);
}

// Suspending the flush also keeps flushNeeded from being set, so the trace goes on past 400000.
// 500 lines of 1000 bytes reach the limit of 500000, and the next one is refused with an error
// instead of being dropped quietly.
TEST(TraceReporter, SuspendedTraceRefusesLinesPastTheLimit)
{
    VlLogReporter* r = nullptr;
    ASSERT_EQ(VlLogToFileTraceCreate(&r), VL_OK);
    auto* trace = reinterpret_cast<VlLogToTrace*>(r);
    const std::string line(1000, 't');
    while (trace->used + line.size() <= 500000) {
        ASSERT_EQ(r->print(r, line.c_str(), VLLOG_FLAG_FLUSH_SUSPENDED), VL_OK);
    }
    EXPECT_EQ(trace->flushNeeded, 0);
    EXPECT_EQ(r->print(r, line.c_str(), VLLOG_FLAG_FLUSH_SUSPENDED), VL_ERR_FAILED);
    EXPECT_EQ(r->stop(r), VL_OK);
}

// Standard output is the STDIO interface's channel: a log line there would
// sit between its sentences.
TEST(StdoutReporter, WritesTheLineToTheConsolesErrorStreamNeverToStandardOutput)
{
    VlLogReporter* r = nullptr;
    ASSERT_EQ(VlLogToStdoutCreate(&r), VL_OK);
    EXPECT_STREQ(r->name, "STDIO");
    // The console reporter is the only one of the five that is enabled from its creation.
    EXPECT_NE(r->flags & VLLOG_REPORTER_ENABLED, 0u);
    // Both streams must be captured before the print, since the test needs the line on one and
    // silence on the other.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(r->print(r, "to the console\r\n", 0), VL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the console\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r->flush(r), VL_OK);
    EXPECT_EQ(r->stop(r), VL_OK);
}

using Create = int32_t (*)(VlLogReporter**);

// The argument checks come before the question whether the reporter is enabled: four of the five
// are created disabled and still give these errors. The three cases have separate codes: no
// reporter, no line, and an empty line.
TEST(AllReporters, CheckTheirArgumentsAlike)
{
    const Create creates[] = {VlLogToFileCreate, VlLogToFileTraceCreate, VlLogToStdoutCreate, VlLogToUartCreate,
                              VlLogToTcpCreate};
    for (Create create : creates) {
        EXPECT_EQ(create(nullptr), VL_ERR_ARGUMENT);
        VlLogReporter* r = nullptr;
        ASSERT_EQ(create(&r), VL_OK);
        EXPECT_EQ(r->print(nullptr, "x", 0), VL_ERR_ARGUMENT) << r->name;
        EXPECT_EQ(r->print(r, nullptr, 0), VL_ERR_NULL_HANDLE) << r->name;
        EXPECT_EQ(r->print(r, "", 0), VL_ERR_FAILED) << r->name;
        EXPECT_EQ(r->stop(nullptr), VL_ERR_ARGUMENT) << r->name;
        EXPECT_EQ(r->stop(r), VL_OK);
    }
    // The serial reporter's stop leaves its port in the table, so the table is cleared here.
    VlSerialPortTableResetForTest();
}

// These are the names of the factory rows, not of the records they create: the "TRACE" row makes a
// reporter named "FILE-TRACE", and the "STDOUT" row one named "STDIO".
TEST(AllReporters, FactoryRowsComeInCreationOrder)
{
    const char* names[] = {"FILE", "TRACE", "STDOUT", "SERIAL", "TCP"};
    uint32_t count = 0;
    ASSERT_EQ(VlLookupCount(gLogFactoryObj, &count), VL_OK);
    ASSERT_EQ(count, 5u);
    for (int32_t i = 0; i < 5; ++i) {
        const char* name = nullptr;
        VlLookupValue value = 0;
        ASSERT_EQ(VlLookupGetByIndex(gLogFactoryObj, i, &value, &name), VL_OK);
        EXPECT_STREQ(name, names[i]);
    }
    VlLookupValue value = 0;
    ASSERT_EQ(VlLookupGet(gLogFactoryObj, "TCP", nullptr, &value, nullptr), VL_OK);
    // The table stores the create function as a plain value. Turning it back into a pointer must
    // give the very same function.
    EXPECT_EQ(VlLookupToPointer<int32_t(VlLogReporter**)>(value), &VlLogToTcpCreate);
}

// ---- Serial ----

using PseudoTerminal = VlTestPseudoTerminal;

// The port table and the port number are globals that outlive a test, so the table is cleared
// before and after each test and the number is put back to 1 afterwards.
class SerialReporterTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        VlSerialPortTableResetForTest();
    }
    void TearDown() override
    {
        VlSerialPortTableResetForTest();
        gLogToSerial_PortNumber = 1;
        VlDeviceRootTest::TearDown();
    }
};

TEST_F(SerialReporterTest, OpensThePortOnFirstUseAndRetriesUntilItOpens)
{
    PseudoTerminal pty;
    ASSERT_FALSE(pty.slave.empty());
    // Has to be set before the create, which takes the device name from it: 12 gives
    // "/dev/ttySAC12".
    gLogToSerial_PortNumber = 12;
    VlLogReporter* r = nullptr;
    ASSERT_EQ(VlLogToUartCreate(&r), VL_OK);
    auto* serial = reinterpret_cast<VlLogToSerial*>(r);
    EXPECT_STREQ(r->name, "SERIAL");
    EXPECT_EQ(r->flags & VLLOG_REPORTER_ENABLED, 0u);
    EXPECT_STREQ(serial->port->deviceName, "/dev/ttySAC12");
    EXPECT_EQ(serial->port->baud, 115200u);

    // The line is lost but print still returns VL_OK, so a port that isn't there yet doesn't count
    // as a logging failure. portOpen stays 0, which makes the next line try the open again.
    EXPECT_EQ(r->print(r, "dropped\r\n", 0), VL_OK);  // no device yet
    EXPECT_EQ(serial->portOpen.load(), 0);

    ASSERT_TRUE(DeviceRoot().MakeDirs("/dev/"));
    // The link puts the pseudo-terminal where the reporter looks for its device, inside the device
    // root.
    ASSERT_EQ(symlink(pty.slave.c_str(), DeviceRoot().Path("/dev/ttySAC12").c_str()), 0);
    EXPECT_EQ(r->print(r, "over the line\r\n", 0), VL_OK);
    EXPECT_EQ(serial->portOpen.load(), 1);
    // 15 is the length of the second line with its line end. Had the first line been kept for
    // later, its text would come first here.
    EXPECT_EQ(pty.Receive(15), "over the line\r\n");
    EXPECT_EQ(r->flush(r), VL_OK);
    EXPECT_EQ(r->stop(r), VL_OK);
}

// The create checks the number, so a bad one shows up at once and not with the first line. The
// caller's pointer stays null.
TEST_F(SerialReporterTest, PortNumberWithoutDeviceFailsTheCreate)
{
    gLogToSerial_PortNumber = 150;
    VlLogReporter* r = nullptr;
    EXPECT_EQ(VlLogToUartCreate(&r), VL_ERR_ARGUMENT);
    EXPECT_EQ(r, nullptr);
}

// ---- TCP ----

class TcpReporterTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        ASSERT_EQ(VlLogToTcpCreate(&reporter_), VL_OK);
        tcp_ = reinterpret_cast<VlLogToTcp*>(reporter_);
        // Set before the first enabled line, which starts the receive thread. The 9 characters fit
        // the 15 the field has room for.
        strcpy(tcp_->host, "127.0.0.1");
    }
    void TearDown() override
    {
        if (reporter_ != nullptr) {
            EXPECT_EQ(reporter_->stop(reporter_), VL_OK);
        }
        VlNetworkCloseSocket(&listener_);
        VlNetworkCloseSocket(&peer_);
        VlDeviceRootTest::TearDown();
    }
    // Only adds its own bit. A plain store could wipe out flags that the receive thread sets at
    // the same time.
    void Enable() { std::atomic_ref<uint32_t>(reporter_->flags).fetch_or(VLLOG_REPORTER_ENABLED); }
    // A loopback listener for the client mode to call.
    void Listen()
    {
        // Port 0 asks the system for any free port, so parallel test runs don't collide. The port
        // really bound is then read back and replaces the reporter's default of 5000, which must
        // happen before the first enabled line.
        ASSERT_EQ(VlNetworkListen(nullptr, 0, &listener_), VL_OK);
        uint32_t port = 0;
        ASSERT_EQ(VlNetworkBoundPort(listener_, &port), VL_OK);
        tcp_->port = port;
    }
    // Reads at the peer until the text ends with expected (or nothing more
    // comes); lines sent before may come first.
    std::string ReceiveAtPeer(const std::string& expected)
    {
        // TCP keeps no line borders: one receive may bring half a line or two lines at once. The
        // pieces are therefore joined until the end matches, and the length is tested first so
        // that the subtraction can't go below zero.
        std::string text;
        while (text.size() < expected.size() ||
               text.compare(text.size() - expected.size(), expected.size(), expected) != 0) {
            uint8_t ready = 0;
            // A timeout returns what has come so far, and the caller's comparison then shows it.
            if (VlNetworkWaitReadable(peer_, kWaitUs, &ready) != VL_OK || ready == 0) break;
            char buffer[128] = {};
            uint32_t got = 0;
            if (VlNetworkReceive(peer_, buffer, sizeof buffer, 0, &got) != VL_OK) break;
            text.append(buffer, got);
        }
        return text;
    }
    bool Connected() { return (FlagsOf(reporter_) & VL_LOG_TCP_CONNECTED) != 0; }
    // rcvThread may only be read under the reporter's lock. Both conditions are needed: with the
    // enabled flag clear but the thread still registered, the shutdown isn't finished and the
    // state checked next could still change.
    bool SwitchedOff()
    {
        VlLock(tcp_->lock);
        const bool off = (FlagsOf(reporter_) & VLLOG_REPORTER_ENABLED) == 0 && tcp_->rcvThread == nullptr;
        VlLockRelease(tcp_->lock);
        return off;
    }

    VlLogReporter* reporter_ = nullptr;
    VlLogToTcp* tcp_ = nullptr;
    uint32_t listener_ = 0;
    uint32_t peer_ = 0;
};

// The receive thread cannot be started: the line reports it, the reporter
// is not marked started, and the next line tries again.
TEST_F(TcpReporterTest, AReceiveThreadThatCannotStartIsTriedAgain)
{
    Enable();
    {
        // Thread creation keeps failing from the first call until the end of this block. Two lines
        // and two hits show that each line makes one attempt of its own.
        VlScopedFault fail(VL_OS_FAULT_THREAD_CREATE, 1, VL_OS_FAULT_PERSIST);
        EXPECT_LT(reporter_->print(reporter_, "first\r\n", 0), 0);
        EXPECT_LT(reporter_->print(reporter_, "second\r\n", 0), 0);
        EXPECT_EQ(fail.Hits(), 2u);
    }
    EXPECT_EQ(tcp_->rcvThread, nullptr);
    EXPECT_EQ(FlagsOf(reporter_) & VL_LOG_TCP_STARTED, 0u);
    Listen();
    reporter_->print(reporter_, "third\r\n", 0);
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
}

TEST_F(TcpReporterTest, CreatesTheRecordDisabledOnPort5000)
{
    EXPECT_STREQ(reporter_->name, "TCP");
    EXPECT_EQ(reporter_->flags, 0u);
    EXPECT_EQ(tcp_->port.load(), 5000u);
    EXPECT_EQ(tcp_->rcvThread, nullptr);
    // A disabled reporter takes the line with VL_OK and starts no thread, so creating it costs no
    // connection.
    EXPECT_EQ(reporter_->print(reporter_, "ignored\r\n", 0), VL_OK);  // disabled
    EXPECT_EQ(tcp_->rcvThread, nullptr);
    EXPECT_EQ(reporter_->flush(reporter_), VL_OK);
}

TEST_F(TcpReporterTest, ClientSendsLinesOnceConnected)
{
    Listen();
    Enable();
    // The first enabled line starts the receive thread, which makes the connection. print doesn't
    // wait for it and returns VL_OK even though no peer is there yet.
    EXPECT_EQ(reporter_->print(reporter_, "before the peer\r\n", 0), VL_OK);
    EXPECT_NE(FlagsOf(reporter_) & VL_LOG_TCP_STARTED, 0u);
    uint8_t ready = 0;
    ASSERT_EQ(VlNetworkWaitReadable(listener_, kWaitUs, &ready), VL_OK);
    ASSERT_EQ(VlNetworkAccept(listener_, &peer_), VL_OK);
    ASSERT_NE(peer_, VL_OS_SOCKET_FAILED);
    // The accept at this end can finish before the reporter has noted the connection. A line
    // printed in between could be lost, so the test waits for the flag.
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }));

    EXPECT_EQ(reporter_->print(reporter_, "$GPLOG,1\r\n", 0), VL_OK);
    // The first line goes out too when the connection was quicker than it.
    const std::string first = ReceiveAtPeer("$GPLOG,1\r\n");
    EXPECT_TRUE(first == "$GPLOG,1\r\n" || first == "before the peer\r\n$GPLOG,1\r\n") << first;
    // What the peer sends is read and dropped.
    uint32_t sent = 0;
    ASSERT_EQ(VlNetworkSend(peer_, "noise", 5, 0, &sent), VL_OK);
    EXPECT_EQ(reporter_->print(reporter_, "$GPLOG,2\r\n", 0), VL_OK);
    EXPECT_EQ(ReceiveAtPeer("$GPLOG,2\r\n"), "$GPLOG,2\r\n");
}

TEST_F(TcpReporterTest, PeerGoneSwitchesTheReporterOffWithoutLookingDead)
{
    Listen();
    Enable();
    reporter_->print(reporter_, "start\r\n", 0);
    uint8_t ready = 0;
    ASSERT_EQ(VlNetworkWaitReadable(listener_, kWaitUs, &ready), VL_OK);
    ASSERT_EQ(VlNetworkAccept(listener_, &peer_), VL_OK);
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }));

    VlNetworkCloseSocket(&peer_);
    peer_ = 0;
    ASSERT_TRUE(WaitUntil([&] { return SwitchedOff(); }));
    EXPECT_EQ(FlagsOf(reporter_) & (VL_LOG_TCP_STARTED | VL_LOG_TCP_CONNECTED), 0u);
    // The counters go back to 0 with the switch-off, so a reporter that is enabled again has its
    // full number of tries.
    EXPECT_EQ(tcp_->failures.load(), 0u);
    EXPECT_EQ(tcp_->socket.load(), 0u);  // the connection was dropped
    // The receive thread left the table: the watchdog sees no dead thread.
    VlThreadRecord* dead = nullptr;
    EXPECT_EQ(VlThreadAnyRunning(&dead), 1);
    EXPECT_EQ(dead, nullptr);
    // Further lines are ignored until it is enabled again.
    EXPECT_EQ(reporter_->print(reporter_, "ignored\r\n", 0), VL_OK);
    EXPECT_EQ(tcp_->rcvThread, nullptr);
}

TEST_F(TcpReporterTest, RefusedPeerIsRetriedEachPeriodThenGivenUp)
{
    // The limit is 3 and must be passed, so the fourth failure switches the reporter off. Three
    // pauses lie between four attempts: at least 3 x 20 ms = 60 ms.
    constexpr uint32_t kPeriodUs = 20000;
    VlScopedOsWait shortRetry(VL_OS_WAIT_LOG_TCP_RETRY_US, kPeriodUs);
    Listen();
    // Opening and closing a listener finds a port on which nothing listens, so a connection there
    // is refused at once.
    VlNetworkCloseSocket(&listener_);  // nobody answers on that port now
    listener_ = 0;
    Enable();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reporter_->print(reporter_, "nobody there\r\n", 0), VL_OK);
    ASSERT_TRUE(WaitUntil([&] { return SwitchedOff(); }));
    // Four attempts, a retry period between each.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(3 * kPeriodUs));
    EXPECT_EQ(tcp_->connectFailures.load(), 0u);
    EXPECT_EQ(VlThreadAnyRunning(nullptr), 1);

    // Enabled again, it tries again with a new thread.
    Enable();
    EXPECT_EQ(reporter_->print(reporter_, "again\r\n", 0), VL_OK);
    ASSERT_TRUE(WaitUntil([&] { return SwitchedOff(); }));
}

TEST_F(TcpReporterTest, StopEndsTheRetryPauseAtOnce)
{
    // Default retry period (10 s): the stop must not sit through it.
    Listen();
    VlNetworkCloseSocket(&listener_);
    listener_ = 0;
    Enable();
    reporter_->print(reporter_, "x\r\n", 0);
    // After the first failed attempt the thread goes into its long pause, which is where the stop
    // has to reach it.
    ASSERT_TRUE(WaitUntil([&] { return tcp_->connectFailures.load() >= 1; }));
    // Held still, the clock never runs out the pause (nor the stop wait):
    // only the stop's wake ends it.
    const VlTestHeldClock clock;
    EXPECT_EQ(reporter_->stop(reporter_), VL_OK);
    reporter_ = nullptr;
}

TEST_F(TcpReporterTest, ServerModeListensOnLoopbackAndAcceptsThePeer)
{
    // The mode must be chosen before the first enabled line, because that line starts the thread
    // that either calls the peer or waits for it.
    std::atomic_ref<uint32_t>(reporter_->flags).fetch_or(VL_LOG_TCP_SERVER);
    tcp_->port = 0;  // any free port; the reporter stores the bound one
    Enable();
    EXPECT_EQ(reporter_->print(reporter_, "before\r\n", 0), VL_OK);
    // The reporter stores the bound port once it listens, so a port other than 0 means that a peer
    // can connect.
    ASSERT_TRUE(WaitUntil([&] { return tcp_->port.load() != 0; }));
    const uint32_t listening = tcp_->listenSocket.load();
    ASSERT_NE(listening, 0u);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(static_cast<int>(listening), reinterpret_cast<sockaddr*>(&local), &size), 0);
    // The address is in network byte order, hence the htonl. With no server address configured,
    // the log must not be reachable from other machines.
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    ASSERT_EQ(VlNetworkSocketConnect("127.0.0.1", tcp_->port.load(), VL_OS_SOCKET_KIND_STREAM, &peer_), VL_OK);
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
    EXPECT_EQ(reporter_->print(reporter_, "served\r\n", 0), VL_OK);
    EXPECT_EQ(ReceiveAtPeer("served\r\n"), "served\r\n");
}

TEST_F(TcpReporterTest, StopWhileWaitingForAPeerReturnsPromptly)
{
    std::atomic_ref<uint32_t>(reporter_->flags).fetch_or(VL_LOG_TCP_SERVER);
    tcp_->port = 0;
    Enable();
    reporter_->print(reporter_, "x\r\n", 0);
    // From here on the thread is waiting for a connection that doesn't come, so the stop has to
    // end that wait itself.
    ASSERT_TRUE(WaitUntil([&] { return tcp_->port.load() != 0; }));
    EXPECT_EQ(reporter_->stop(reporter_), VL_OK);
    reporter_ = nullptr;
}

// ---- Server-mode property ----

class TcpPropertyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VlLogToTcpCreate(&reporter_), VL_OK);
        // The loop variable is a reference to the slot, so the assignment changes the logger's own
        // table, and the slot's address can be kept for TearDown. The property accessors look for
        // the reporter by name in this table.
        for (VlLogReporter*& slot : VlLogControlPtr()->reporters) {
            if (slot == nullptr) {
                slot = reporter_;
                slot_ = &slot;
                break;
            }
        }
        ASSERT_NE(slot_, nullptr);
    }
    void TearDown() override
    {
        // The slot is emptied before the stop, which frees the record. The other way round the
        // logger would hold a pointer to freed memory for a moment.
        if (slot_ != nullptr) *slot_ = nullptr;
        reporter_->stop(reporter_);
    }
    VlLogReporter* reporter_ = nullptr;
    VlLogReporter** slot_ = nullptr;
};

TEST_F(TcpPropertyTest, SetThenGetReportsTheServerMode)
{
    VlVariant value{};
    value.type = VL_VARIANT_U8;
    value.value.u8 = 1;
    ASSERT_EQ(SetLogTCPReporterServer(nullptr, "SERVER", &value, nullptr, 0, 0), VL_OK);
    EXPECT_NE(reporter_->flags & VL_LOG_TCP_SERVER, 0u);
    // Cleared so that the 1 expected below can only come from the getter.
    value.value.u8 = 0;
    ASSERT_EQ(GetLogTCPReporterServer(nullptr, nullptr, &value, nullptr, 0, 0), VL_OK);
    EXPECT_EQ(value.value.u8, 1);

    value.value.u8 = 0;
    ASSERT_EQ(SetLogTCPReporterServer(nullptr, "SERVER", &value, nullptr, 0, 0), VL_OK);
    EXPECT_EQ(reporter_->flags & VL_LOG_TCP_SERVER, 0u);
    value.value.u8 = 7;  // left as the caller had it
    ASSERT_EQ(GetLogTCPReporterServer(nullptr, nullptr, &value, nullptr, 0, 0), VL_OK);
    EXPECT_EQ(value.value.u8, 7);
}

// Emptying the slot hides the reporter from the accessors without stopping it. It is put back at
// the end so that TearDown finds what SetUp left.
TEST_F(TcpPropertyTest, WithoutATcpReporterNothingIsFound)
{
    *slot_ = nullptr;
    VlVariant value{};
    EXPECT_EQ(GetLogTCPReporterServer(nullptr, nullptr, &value, nullptr, 0, 0), VL_ERR_NOT_FOUND);
    EXPECT_EQ(SetLogTCPReporterServer(nullptr, "SERVER", &value, nullptr, 0, 0), VL_ERR_NOT_FOUND);
    *slot_ = reporter_;
}

}  // namespace
