// The STDIO interface through pipes put in place of the process's standard
// input and output for the test.
#include "engine/comm/interfaces/stdio_interface.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/comm/testdata/recording_classes.h"
#include "engine/runtime/status.h"

namespace {

using namespace std::chrono_literals;

// Puts a pipe in place of a descriptor for the scope.
struct PipedDescriptor {
    int target;
    int saved;
    int readEnd = -1;
    int writeEnd = -1;
    explicit PipedDescriptor(int fd) : target(fd), saved(dup(fd))
    {
        int ends[2];
        if (pipe(ends) != 0) return;
        readEnd = ends[0];
        writeEnd = ends[1];
        dup2(target == 0 ? readEnd : writeEnd, target);
        close(target == 0 ? readEnd : writeEnd);
        (target == 0 ? readEnd : writeEnd) = -1;
    }
    ~PipedDescriptor()
    {
        dup2(saved, target);
        close(saved);
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
};

std::string ReadAvailable(int fd, size_t length)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < length && std::chrono::steady_clock::now() < end) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

TEST(StdioInterface, LinesInAndTextOutThroughPipes)
{
    comm_test::ClearEvents();
    PipedDescriptor input(0);
    PipedDescriptor output(1);
    ASSERT_GE(input.writeEnd, 0);
    ASSERT_GE(output.readEnd, 0);
    VlCommMgr* mgr = nullptr;
    ASSERT_EQ(VlCommCreate(&mgr, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObjectFromClass(mgr, "P", "REC", &comm_test::kRecordingProtocolClass, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObject(mgr, "IO", "STDIO", nullptr), VL_OK);
    ASSERT_EQ(VlCommAttachInterface(mgr, "P", "IO"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr), VL_OK);
    VlCommObject* io = VlCommFindObject(mgr, "IO");

    // Lines arrive one by one with their line ends, however the bytes were cut.
    const std::string in = "$PVLDC,1*00\r\n$PVLDP,GET,CONFIG/MODE*00\r\n$PVL";
    ASSERT_EQ(write(input.writeEnd, in.data(), 20), 20);
    ASSERT_EQ(write(input.writeEnd, in.data() + 20, in.size() - 20), static_cast<ssize_t>(in.size() - 20));
    ASSERT_TRUE(comm_test::WaitForBytes("CONFIG/MODE*00\r\n"));
    // At the end of input the unfinished line is delivered and the reader
    // stops reading, but stays until the interface stops: an ended thread
    // would be taken for a dead one by the engine's watchdog.
    close(input.writeEnd);
    input.writeEnd = -1;
    ASSERT_TRUE(comm_test::WaitForBytes(in));
    EXPECT_EQ(comm_test::ReceivedChunks(),
              (std::vector<std::string>{"$PVLDC,1*00\r\n", "$PVLDP,GET,CONFIG/MODE*00\r\n", "$PVL"}));
    VlThreadRecord* reader = reinterpret_cast<VlCommInterface*>(io)->receiverThread.load();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->flags.load() & VL_THREAD_FLAG_ENDED, 0u);

    // Output: the text up to its terminating zero.
    const char text[] = "$GPGGA*00\r\n\0junk";
    ASSERT_EQ(VlCommInterfaceStdioObject.Write(io, text, sizeof text - 1), VL_OK);
    EXPECT_EQ(ReadAvailable(output.readEnd, 11), "$GPGGA*00\r\n");
    EXPECT_EQ(VlCommInterfaceStdioObject.Write(io, nullptr, 3), VL_ERR_ARGUMENT);
    ASSERT_EQ(VlCommDestroy(&mgr), VL_OK);
}

TEST(StdioInterface, OverlongLineIsDeliveredInPiecesOf1023)
{
    comm_test::ClearEvents();
    PipedDescriptor input(0);
    VlCommMgr* mgr = nullptr;
    ASSERT_EQ(VlCommCreate(&mgr, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObjectFromClass(mgr, "P", "REC", &comm_test::kRecordingProtocolClass, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObject(mgr, "IO", "STDIO", nullptr), VL_OK);
    ASSERT_EQ(VlCommAttachInterface(mgr, "P", "IO"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr), VL_OK);
    const std::string line = std::string(2000, 'x') + "\n";
    ASSERT_EQ(write(input.writeEnd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(comm_test::WaitForBytes(line));
    const auto chunks = comm_test::ReceivedChunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 1023u);
    EXPECT_EQ(chunks[1].size(), 978u);
    ASSERT_EQ(VlCommDestroy(&mgr), VL_OK);
}

}  // namespace
