/*
 * Starts the daemon on a port picked beforehand, then holds one TCP connection to it for the rest
 * of the test. The period is read, a write and a shutdown are sent over that connection, and the
 * period is read again to show that neither took effect. The same shutdown line then goes through
 * standard input, and the exit code and error log show which channel was obeyed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "engine/tests/daemon_process.h"

namespace {

// A free loopback port: bound, read back and released for the daemon.
uint16_t FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the kernel picks an unused port.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Retries for about 4 seconds (400 tries, 10 ms apart), as the daemon may not be listening yet.
// The caller closes the returned socket; -1 means no try succeeded.
int Connect(uint16_t port)
{
    for (int i = 0; i < 400; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Reads until the text arrives or the bound passes.
bool ReadUntil(int s, const std::string& text, std::string* pAll)
{
    // The 200 ms receive timeout brings a silent connection back to the deadline check.
    timeval tv{.tv_sec = 0, .tv_usec = 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[1024];
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
        if (n > 0) pAll->append(buffer, static_cast<size_t>(n));
        // Searching all the text so far finds a match split over two reads, or one that an earlier
        // call already read.
        if (pAll->find(text) != std::string::npos) return true;
        if (n == 0) return false;
    }
    return false;
}

// The shipped TCP server answers property reads but takes no command and no
// property write: any program of the phone can reach it. Standard input can.
TEST(DaemonTcp, PortAnswersReadsAndRefusesCommandsAndWrites)
{
    const uint16_t port = FreePort();
    VlDaemonProcess d(true, port, true);
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitFor(kRunning));
    ASSERT_TRUE(d.NmeaAvailable()) << d.Err();
    const int s = Connect(port);
    ASSERT_GE(s, 0);
    // One packet: a bad read first, then a good one, answered.
    const std::string gets = "$PVLDP,GET,NO/SUCH/PATH,*00\r\n$PVLDP,GET,CONFIG/TRACKING/PERIOD,*00\r\n";
    ASSERT_EQ(send(s, gets.data(), gets.size(), MSG_NOSIGNAL), static_cast<ssize_t>(gets.size()));
    std::string all;
    ASSERT_TRUE(ReadUntil(s, "$PVLDP,VAL,CONFIG/TRACKING/PERIOD,", &all)) << all;
    const size_t value = all.find("$PVLDP,VAL,CONFIG/TRACKING/PERIOD,");
    // Cut before the '*', so the checksum stays out of the comparison.
    const std::string before = all.substr(value, all.find('*', value) - value);

    const std::string set = "$PVLDP,SET,CONFIG/TRACKING/PERIOD,25*00\r\n";
    const std::string shutdown = "$PVLDC,SHUTDOWN*00\r\n";
    ASSERT_EQ(send(s, set.data(), set.size(), MSG_NOSIGNAL), static_cast<ssize_t>(set.size()));
    ASSERT_EQ(send(s, shutdown.data(), shutdown.size(), MSG_NOSIGNAL), static_cast<ssize_t>(shutdown.size()));
    EXPECT_TRUE(ReadUntil(s, "$PVLDS,SET CONFIG/TRACKING/PERIOD refused: not a control channel*", &all)) << all;
    EXPECT_TRUE(ReadUntil(s, "$PVLDS,Command SHUTDOWN refused: not a control channel*", &all)) << all;
    // The value stayed.
    const std::string get = "$PVLDP,GET,CONFIG/TRACKING/PERIOD,*00\r\n";
    ASSERT_EQ(send(s, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // A new string, because the first reply in all would match at once.
    std::string after;
    ASSERT_TRUE(ReadUntil(s, "$PVLDP,VAL,CONFIG/TRACKING/PERIOD,", &after)) << after;
    // The '*' pins the end of the value: an old 2 would otherwise match a new 25.
    EXPECT_NE(after.find(before + "*"), std::string::npos) << before << " / " << after;

    // The console is the control channel.
    ASSERT_TRUE(d.Write(shutdown));
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_NE(d.Err().find("channel STDR"), std::string::npos);
    EXPECT_EQ(d.Err().find("channel TCPR"), std::string::npos);
    close(s);
}

}  // namespace
