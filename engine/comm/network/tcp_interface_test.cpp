// The TCP interface over loopback, against plain sockets of the test as
// peers: a server that serves several clients at once and one after another,
// a client that finds its peer late, peers that go away mid-line or never
// read, and a standard output nobody reads beside a TCP client.
#include "engine/comm/interfaces/tcp_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/comm/testdata/recording_classes.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kShortRetryUs = 20000;

// A peer socket of the test.
struct Peer {
    int fd = -1;
    ~Peer() { Close(); }
    void Close()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // receiveBuffer: bytes of the socket's receive buffer (0: the system's).
    bool Connect(uint16_t port, int receiveBuffer = 0)
    {
        Close();
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        Close();
        return false;
    }
    bool Send(const std::string& text) const
    {
        return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until length bytes arrived, the peer closed or 5 s passed.
    std::string Receive(size_t length) const
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (got.size() < length && std::chrono::steady_clock::now() < end) {
            pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            char buffer[512];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the other side closed the connection within 5 s.
    bool SeesEnd() const
    {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&entry, 1, 5000) <= 0) return false;
        char c = 0;
        return recv(fd, &c, 1, 0) == 0;
    }
};

// A listening socket of the test on a loopback port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    ~Listener()
    {
        if (fd >= 0) close(fd);
    }
    bool Listen(uint16_t wanted)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wanted);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return false;
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        return true;
    }
    int Accept(std::chrono::milliseconds limit = 5000ms) const
    {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
};

// A peer that reads everything in a thread of its own.
struct Reader {
    Peer peer;
    std::thread thread;
    std::mutex lock;
    std::string got;
    std::atomic<bool> stop{false};
    void Start()
    {
        thread = std::thread([this] {
            char buffer[4096];
            while (!stop.load()) {
                pollfd entry{.fd = peer.fd, .events = POLLIN, .revents = 0};
                if (poll(&entry, 1, 20) <= 0) continue;
                const ssize_t n = recv(peer.fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                std::lock_guard<std::mutex> guard(lock);
                got.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    std::string Got()
    {
        std::lock_guard<std::mutex> guard(lock);
        return got;
    }
    // Waits until length bytes arrived (or 5 s passed).
    bool WaitFor(size_t length)
    {
        for (int i = 0; i < 1000 && Got().size() < length; ++i) std::this_thread::sleep_for(5ms);
        return Got().size() >= length;
    }
    ~Reader()
    {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

// Puts a pipe in place of standard output for the scope.
struct PipedOutput {
    int saved = dup(1);
    int readEnd = -1;
    PipedOutput()
    {
        int ends[2];
        if (pipe(ends) != 0) return;
        readEnd = ends[0];
        dup2(ends[1], 1);
        close(ends[1]);
    }
    ~PipedOutput()
    {
        dup2(saved, 1);
        close(saved);
        if (readEnd >= 0) close(readEnd);
    }
    // Reads what is there now; the bytes read.
    size_t Drain() const
    {
        size_t total = 0;
        char buffer[4096];
        pollfd entry{.fd = readEnd, .events = POLLIN, .revents = 0};
        while (poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) {
            const ssize_t n = read(readEnd, buffer, sizeof buffer);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        return total;
    }
};

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class TcpInterfaceTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        comm_test::ClearEvents();
        VlOsWaitSet(VL_OS_WAIT_COMM_RETRY_US, kShortRetryUs);
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "P", "REC", &comm_test::kRecordingProtocolClass, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "T", "TCP", nullptr), VL_OK);
        ASSERT_EQ(VlCommAttachInterface(mgr_, "P", "T"), VL_OK);
        tcp_ = reinterpret_cast<VlCommTcpInterface*>(VlCommFindObject(mgr_, "T"));
    }
    void TearDown() override
    {
        if (mgr_ != nullptr) VlCommDestroy(&mgr_);
        VlOsWaitResetDefaults();
        VlOsTimeOffsetReset();
        VlDeviceRootTest::TearDown();
    }
    int32_t Set(const char* key, const char* value)
    {
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        text.value.text = value;
        return VlCommSetParam(mgr_, "T", key, &text);
    }
    VlCommObject* Object() { return &tcp_->base.head; }
    int32_t Write(const std::string& text)
    {
        return VlCommInterfaceTCPObject.Write(Object(), text.data(), text.size());
    }
    // The port the server bound (PORT 0 lets the system choose).
    uint16_t ServerPort()
    {
        for (int i = 0; i < 500 && tcp_->boundPort.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        return static_cast<uint16_t>(tcp_->boundPort.load());
    }
    // Connects a peer and waits until the interface counts it as connected.
    bool ConnectPeer(Peer* peer, uint16_t port)
    {
        for (int i = 0; i < 500; ++i) {
            if (peer->fd < 0 && !peer->Connect(port)) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if ((Object()->flags.load() & VL_COMM_FLAG_CONNECTED) != 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool WaitClients(uint32_t count)
    {
        for (int i = 0; i < 500 && VlCommTcpClientCount(tcp_) != count; ++i) std::this_thread::sleep_for(10ms);
        return VlCommTcpClientCount(tcp_) == count;
    }
    bool WaitConnected(bool connected)
    {
        for (int i = 0; i < 500; ++i) {
            if (((Object()->flags.load() & VL_COMM_FLAG_CONNECTED) != 0) == connected) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    VlCommMgr* mgr_ = nullptr;
    VlCommTcpInterface* tcp_ = nullptr;
};

TEST_F(TcpInterfaceTest, ServerOnLoopbackServesOneClientAfterAnother)
{
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(Set("PORT", "0"), VL_OK);
    EXPECT_EQ(Write("$early*00\r\n"), VL_ERR_FAILED);  // not started
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    const uint16_t port = ServerPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(Write("$nobody*00\r\n"), VL_ERR_CANCELLED);  // started, nobody connected

    Peer first;
    ASSERT_TRUE(ConnectPeer(&first, port));
    ASSERT_EQ(Write("$GPGGA,1*00\r\n"), VL_OK);
    EXPECT_EQ(first.Receive(13), "$GPGGA,1*00\r\n");
    ASSERT_TRUE(first.Send("$PVLDC,1*00\r\n"));
    EXPECT_TRUE(comm_test::WaitForBytes("$PVLDC,1*00\r\n"));

    // The first client goes away in the middle of a line: what it sent
    // still arrives, the process lives on and the next client is taken.
    ASSERT_TRUE(first.Send("$PVLD"));
    first.Close();
    ASSERT_TRUE(comm_test::WaitForBytes("*00\r\n$PVLD"));
    ASSERT_TRUE(WaitConnected(false));
    Peer second;
    ASSERT_TRUE(ConnectPeer(&second, port));
    ASSERT_TRUE(second.Send("$PVLDP,GET,CONFIG/MODE*00\r\n"));
    EXPECT_TRUE(comm_test::WaitForBytes("$PVLDP,GET,CONFIG/MODE*00\r\n"));
    ASSERT_EQ(Write("$second*00\r\n"), VL_OK);
    EXPECT_EQ(second.Receive(12), "$second*00\r\n");
}

// Clients are served at once; one that takes nothing loses sentences, and
// once it has lost them for the send time-out of the engine's clock, its
// connection. The others get every sentence.
TEST_F(TcpInterfaceTest, ServesClientsAtOnceAndDropsOnlyOneThatTakesNothing)
{
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(Set("SEND-TIMEOUT", "60000"), VL_OK);  // longer than the test runs by the machine's clock
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    const uint16_t port = ServerPort();
    ASSERT_NE(port, 0);
    Peer idle;  // never reads; a small window fills soon
    ASSERT_TRUE(idle.Connect(port, 2048));
    ASSERT_TRUE(WaitClients(1));
    std::vector<std::unique_ptr<Reader>> readers;
    for (uint32_t i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<Reader>());
        ASSERT_TRUE(readers.back()->peer.Connect(port));
        ASSERT_TRUE(WaitClients(i + 2));
        readers.back()->Start();
    }
    const VlCommTcpClient& stalled = tcp_->clients[0];
    std::string sent;
    auto sendBatch = [&](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const std::string line = "$GPTXT," + std::string(150, 'x') + "," + std::to_string(i) + "*00\r\n";
            ASSERT_EQ(Write(line), VL_OK);
            sent += line;
        }
        // The readers keep up as gpsd does: the test waits for them.
        for (auto& r : readers) ASSERT_TRUE(r->WaitFor(sent.size()));
    };
    int next = 0;
    while (stalled.stalled == 0 && next < 200000) {
        sendBatch(next, 20);
        next += 20;
    }
    ASSERT_NE(stalled.stalled, 0) << "the idle client never filled up";
    sendBatch(next, 100);
    next += 100;
    EXPECT_EQ(VlCommTcpClientCount(tcp_), 4u) << "dropped before its time-out";

    // The engine's clock passes the time-out: the next loss drops it.
    VlOsTimespec now{};
    ASSERT_EQ(VlOsTimeGetRealtime(&now), VL_OK);
    now.seconds += 61;
    ASSERT_EQ(VlOsTimeSetRealtime(&now), VL_OK);
    sendBatch(next, 1);
    EXPECT_TRUE(WaitClients(3));
    sendBatch(next + 1, 20);
    for (auto& r : readers) EXPECT_EQ(r->Got(), sent);
}

// A client that leaves lets the next one in at once: no retry pause.
TEST_F(TcpInterfaceTest, NextClientIsTakenWithoutThePause)
{
    VlOsWaitSet(VL_OS_WAIT_COMM_RETRY_US, 60000000);  // a pause would outlast every wait below
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    const uint16_t port = ServerPort();
    Peer first;
    ASSERT_TRUE(ConnectPeer(&first, port));
    first.Close();
    ASSERT_TRUE(WaitConnected(false));
    Peer second;
    ASSERT_TRUE(ConnectPeer(&second, port));
    ASSERT_EQ(Write("$next*00\r\n"), VL_OK);
    EXPECT_EQ(second.Receive(10), "$next*00\r\n");
}

TEST_F(TcpInterfaceTest, FullServerClosesAFurtherConnection)
{
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(Set("MAX-CLIENTS", "2"), VL_OK);
    Set("MAX-CLIENTS", "0");  // out of range: kept
    Set("MAX-CLIENTS", "16");
    EXPECT_EQ(tcp_->maxClients.load(), 2u);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    const uint16_t port = ServerPort();
    Peer a;
    Peer b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    ASSERT_TRUE(WaitClients(2));
    Peer c;
    ASSERT_TRUE(c.Connect(port));
    EXPECT_TRUE(c.SeesEnd());
    ASSERT_EQ(Write("$two*00\r\n"), VL_OK);
    EXPECT_EQ(a.Receive(9), "$two*00\r\n");
    EXPECT_EQ(b.Receive(9), "$two*00\r\n");
}

// A reader of standard output that stops reading loses sentences; the
// sender never waits for it and the TCP client gets every one.
TEST_F(TcpInterfaceTest, StandardOutputNobodyReadsNeverHoldsBackTheTcpClient)
{
    std::optional<PipedOutput> output;
    output.emplace();
    ASSERT_GE(output->readEnd, 0);
    ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "N", "NMEA", &VlCommProtocolNmeaObject, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObject(mgr_, "IO", "STDIO", nullptr), VL_OK);
    ASSERT_EQ(VlCommAttachInterface(mgr_, "N", "IO"), VL_OK);
    ASSERT_EQ(VlCommAttachInterface(mgr_, "N", "T"), VL_OK);
    ASSERT_EQ(VlCommAttachOutgoingMessage(mgr_, VL_MSG_STATUS, "N", VL_MSG_CLASS_DATA), VL_OK);
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    Reader client;
    ASSERT_TRUE(ConnectPeer(&client.peer, ServerPort()));
    client.Start();

    // Far more than a pipe holds (64 KiB).
    constexpr int kSentences = 3000;
    const std::string padding(60, 'p');
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < kSentences; ++i) {
            const std::string text = "n" + std::to_string(i) + " " + padding;
            VlCommMessageBundle bundle{};
            bundle.count = 1;
            bundle.messages[0].id = VL_MSG_STATUS;
            bundle.messages[0].payload = text.c_str();
            VlCommMgrSend(mgr_, &bundle, nullptr);
        }
        done.store(true);
    });
    const std::string last = "$PVLDS,n" + std::to_string(kSentences - 1) + " ";
    for (int i = 0; i < 2000 && client.Got().find(last) == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
    const std::string got = client.Got();
    // A sender stuck in the console write is let go before anything is judged.
    size_t printed = 0;
    while (!done.load()) printed += output->Drain();
    sender.join();
    printed += output->Drain();
    output.reset();

    EXPECT_EQ(Count(got, "$PVLDS,n"), static_cast<size_t>(kSentences));
    EXPECT_NE(got.find(last), std::string::npos);
    EXPECT_LT(printed, kSentences * padding.size()) << "standard output lost nothing: it was read";
}

TEST_F(TcpInterfaceTest, ServerListensOnLoopbackOnlyWhenNoAddressIsGiven)
{
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    const uint16_t port = ServerPort();
    ASSERT_NE(port, 0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(getsockname(static_cast<int>(tcp_->listening.load()), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(TcpInterfaceTest, GonePeerNeverRaisesASignalAndDropsTheLink)
{
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    Peer peer;
    ASSERT_TRUE(ConnectPeer(&peer, ServerPort()));
    peer.Close();
    // Writing into the closed connection: failures, never SIGPIPE; within a
    // few writes the link is gone (the receiver or the fourth failure drops it).
    int32_t last = VL_OK;
    for (int i = 0; i < 50 && last != VL_ERR_CANCELLED; ++i) {
        last = Write(std::string(2000, 'x'));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(last, VL_ERR_CANCELLED);
    // The closed descriptor is forgotten, so it can never be closed twice
    // once the system hands its number to another file.
    for (int i = 0; i < 500 && tcp_->clients[0].socket.load() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tcp_->clients[0].socket.load(), 0u);
}

TEST_F(TcpInterfaceTest, ClientRetriesUntilItsPeerComesUp)
{
    Listener probe;
    ASSERT_TRUE(probe.Listen(0));
    const uint16_t port = probe.port;
    close(probe.fd);
    probe.fd = -1;  // the port is free again: connecting fails for now

    ASSERT_EQ(Set("IP", "127.0.0.1"), VL_OK);
    ASSERT_EQ(Set("PORT", std::to_string(port).c_str()), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    EXPECT_EQ(Write("$lost*00\r\n"), VL_ERR_CANCELLED);

    Listener peer;
    ASSERT_TRUE(peer.Listen(port));
    Peer accepted;
    accepted.fd = peer.Accept();
    ASSERT_GE(accepted.fd, 0);
    ASSERT_TRUE(WaitConnected(true));
    ASSERT_EQ(Write("$GPRMC,1*00\r\n"), VL_OK);
    EXPECT_EQ(accepted.Receive(13), "$GPRMC,1*00\r\n");
    ASSERT_TRUE(accepted.Send("$PVLDS,1*00\r\n"));
    EXPECT_TRUE(comm_test::WaitForBytes("$PVLDS,1*00\r\n"));
}

TEST_F(TcpInterfaceTest, StopDropsTheLinkAndStopsReconnectingUntilStart)
{
    ASSERT_EQ(Set("SERVER", "TRUE"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    const uint16_t port = ServerPort();
    Peer peer;
    ASSERT_TRUE(ConnectPeer(&peer, port));
    ASSERT_EQ(VlCommStop(mgr_), VL_OK);
    EXPECT_EQ(Write("$after*00\r\n"), VL_ERR_FAILED);
    EXPECT_TRUE(peer.SeesEnd());
    for (int i = 0; i < 500 && (Object()->flags.load() & VL_COMM_FLAG_STARTED) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Object()->flags.load() & VL_COMM_FLAG_STARTED, 0u);
    EXPECT_EQ(tcp_->listening.load(), 0u);
    Peer refused;
    EXPECT_FALSE(refused.Connect(port));  // nobody listens while stopped

    // Start again: the server listens again (the system may give another port).
    tcp_->boundPort.store(0);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    Peer again;
    ASSERT_TRUE(ConnectPeer(&again, ServerPort()));
    ASSERT_EQ(Write("$back*00\r\n"), VL_OK);
    EXPECT_EQ(again.Receive(10), "$back*00\r\n");
}

TEST_F(TcpInterfaceTest, PortChangeWhileConnectedDropsTheLink)
{
    Listener a;
    ASSERT_TRUE(a.Listen(0));
    Listener b;
    ASSERT_TRUE(b.Listen(0));
    ASSERT_EQ(Set("IP", "127.0.0.1"), VL_OK);
    ASSERT_EQ(Set("PORT", std::to_string(a.port).c_str()), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    Peer onA;
    onA.fd = a.Accept();
    ASSERT_GE(onA.fd, 0);
    ASSERT_TRUE(WaitConnected(true));
    ASSERT_EQ(Set("PORT", std::to_string(b.port).c_str()), VL_OK);
    EXPECT_TRUE(onA.SeesEnd());
    Peer onB;
    onB.fd = b.Accept();
    ASSERT_GE(onB.fd, 0);
    ASSERT_TRUE(WaitConnected(true));
    ASSERT_EQ(Write("$b*00\r\n"), VL_OK);
    EXPECT_EQ(onB.Receive(7), "$b*00\r\n");
}

TEST_F(TcpInterfaceTest, AddressSettings)
{
    EXPECT_EQ(Set("IP", "127.0.0.1"), VL_OK);
    EXPECT_EQ(Set("IP", ""), VL_OK);
    EXPECT_STREQ(tcp_->ip, "127.0.0.1");
    EXPECT_EQ(Set("IP", "a-host-name-too-long"), VL_ERR_RANGE);
    EXPECT_STREQ(tcp_->ip, "127.0.0.1");
    EXPECT_EQ(Set("IP", "255.255.255.255"), VL_OK);  // 15 characters: the field's size
    EXPECT_STREQ(tcp_->ip, "255.255.255.255");
}

}  // namespace
