// Socket service over loopback only: every server binds port 0 and reads
// the port back, so parallel runs never collide and no network is needed.
#include "engine/runtime/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "engine/runtime/status.h"

namespace {

// Drives the socket service through real kernel sockets on one thread. Listener opens a server,
// Connection adds a client and its accepted end, and ReceiveText waits before it reads. Their
// destructors close what they hold, even when an ASSERT leaves a test early. A test that closes an
// end itself then stores 0 in the field, so the destructor skips it. The bound is 5 seconds, and a
// wait ends sooner once the socket is readable.
constexpr uint32_t kWaitUs = 5000000;  // generous bound for loopback traffic

// A listening loopback socket and its port; closed at the end.
struct Listener {
    uint32_t socket = 0;
    uint32_t port = 0;
    Listener()
    {
        // EXPECT is used because ASSERT returns from the function, which does not compile in a
        // constructor.
        EXPECT_EQ(VlNetworkListen(nullptr, 0, &socket), VL_OK);
        EXPECT_EQ(VlNetworkBoundPort(socket, &port), VL_OK);
    }
    // A socket still at 0 after a failed listen is skipped by the close.
    ~Listener() { VlNetworkCloseSocket(&socket); }
};

// A port on which nobody listens: bound once, then released.
uint32_t RefusingPort()
{
    Listener listener;
    const uint32_t port = listener.port;
    // The destructor closes the listener on return, so a later connect to this port is refused.
    return port;
}

// Client connected to a listener, and the accepted server end.
struct Connection {
    // As a member it is already listening when the constructor body connects to its port, and it
    // is closed last, after both ends.
    Listener listener;
    uint32_t client = 0;
    uint32_t server = 0;
    Connection()
    {
        // The kernel completes the TCP handshake from the listen queue, so connect returns before
        // accept is called and one thread is enough.
        EXPECT_EQ(VlNetworkSocketConnect("127.0.0.1", listener.port, VL_OS_SOCKET_KIND_STREAM, &client), VL_OK);
        uint8_t ready = 0;
        EXPECT_EQ(VlNetworkWaitReadable(listener.socket, kWaitUs, &ready), VL_OK);
        EXPECT_EQ(VlNetworkAccept(listener.socket, &server), VL_OK);
        // Accept reports VL_OK even on failure, so the descriptor itself has to be checked.
        EXPECT_NE(server, VL_OS_SOCKET_FAILED);
    }
    ~Connection()
    {
        VlNetworkCloseSocket(&client);
        VlNetworkCloseSocket(&server);
    }
};

// Makes a single receive call, which suits the short texts sent here; a message above 64 bytes
// would come back cut.
std::string ReceiveText(uint32_t socket)
{
    uint8_t ready = 0;
    EXPECT_EQ(VlNetworkWaitReadable(socket, kWaitUs, &ready), VL_OK);
    char buffer[64] = {};
    uint32_t got = 0;
    EXPECT_EQ(VlNetworkReceive(socket, buffer, sizeof buffer, 0, &got), VL_OK);
    // The length comes from got, as the senders transmit no terminator.
    return std::string(buffer, got);
}

TEST(NetworkArguments, RefusesMissingOrUnknownArguments)
{
    EXPECT_EQ(VlNetworkIsValidIP(nullptr), 0);
    EXPECT_EQ(VlNetworkIsValidIP(""), 0);
    EXPECT_EQ(VlNetworkIsValidIP("10.0.0.1"), 1);

    uint32_t socket = 77;
    EXPECT_EQ(VlNetworkSocketConnect(nullptr, 1, VL_OS_SOCKET_KIND_STREAM, &socket), VL_ERR_NULL_HANDLE);
    socket = 77;
    // Kind 2 is the first value past datagram (0) and stream (1). The 77 stored before must be
    // replaced by 0.
    EXPECT_EQ(VlNetworkSocketConnect("127.0.0.1", 1, 2, &socket), VL_ERR_ARGUMENT);
    EXPECT_EQ(socket, 0u);

    char buffer[4];
    uint32_t count = 0;
    EXPECT_EQ(VlNetworkSend(0, "x", 1, 0, &count), VL_ERR_NULL_HANDLE);
    // Descriptor 5 need not be open, because the null pointer is refused before the number is
    // used.
    EXPECT_EQ(VlNetworkSend(5, nullptr, 1, 0, &count), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlNetworkReceive(0, buffer, sizeof buffer, 0, &count), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlNetworkReceive(5, nullptr, 4, 0, &count), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlNetworkSocketServer(nullptr), VL_ERR_NULL_HANDLE);
    const uint32_t server = 5;
    EXPECT_EQ(VlNetworkSocketServer(&server), VL_OK);
    // The failure code is expected although the call just before succeeded, so it does not follow
    // the last outcome.
    EXPECT_EQ(VlNetworkGetLastError(), VL_ERR_FAILED);
    EXPECT_EQ(VlNetworkStartup(), VL_OK);
    EXPECT_EQ(VlNetworkCleanup(), VL_OK);
}

TEST(NetworkArguments, ClosingSocketZeroDoesNothing)
{
    uint32_t none = 0;
    EXPECT_EQ(VlNetworkCloseSocket(&none), VL_OK);
    EXPECT_EQ(VlNetworkCloseSocket(nullptr), VL_ERR_ARGUMENT);
}

TEST(NetworkArguments, AcceptWithoutListenerGivesTheFailureValue)
{
    uint32_t accepted = 0;
    EXPECT_EQ(VlNetworkAccept(0, &accepted), VL_OK);
    EXPECT_EQ(accepted, VL_OS_SOCKET_FAILED);
}

TEST(NetworkAddresses, ConvertsAndResolvesIPv4)
{
    uint32_t network = 0;
    ASSERT_EQ(VlNetworkHtonl(0x01020304u, &network), VL_OK);
    uint8_t bytes[4];
    // Copying the bytes out checks memory order on any host: 01 02 03 04, where a little-endian
    // machine would hold 04 03 02 01 without the conversion.
    memcpy(bytes, &network, sizeof bytes);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);

    uint32_t address = 0;
    ASSERT_EQ(VlNetworkGetHostIP("127.0.0.1", &address), VL_OK);
    // The address comes back in network order, so the loopback constant is converted before
    // comparing.
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    // The .invalid domain is reserved and never resolves.
    EXPECT_EQ(VlNetworkGetHostIP("name.invalid", &address), VL_ERR_FAILED);
}

TEST(NetworkConnect, UnresolvableHostFailsWithoutSocket)
{
    uint32_t socket = 77;
    EXPECT_EQ(VlNetworkSocketConnect("name.invalid", 5000, VL_OS_SOCKET_KIND_STREAM, &socket), VL_ERR_FAILED);
    EXPECT_EQ(socket, 0u);
}

TEST(NetworkConnect, RefusedConnectionFailsWithoutSocket)
{
    const uint32_t port = RefusingPort();
    uint32_t socket = 77;
    // Only the sign is checked, so the exact error code is left open.
    EXPECT_LT(VlNetworkSocketConnect("127.0.0.1", port, VL_OS_SOCKET_KIND_STREAM, &socket), 0);
    EXPECT_EQ(socket, 0u);
}

TEST(NetworkConnect, DatagramSocketConnectsWithoutPeer)
{
    Listener listener;
    uint32_t socket = 0;
    // Connecting a datagram socket only records the peer address, with no handshake. The listener
    // merely supplies a port number, as its own socket is TCP.
    ASSERT_EQ(VlNetworkSocketConnect("127.0.0.1", listener.port, VL_OS_SOCKET_KIND_DATAGRAM, &socket), VL_OK);
    EXPECT_NE(socket, 0u);
    VlNetworkCloseSocket(&socket);
}

TEST(NetworkServer, ListensOnLoopbackOnlyWithoutAddress)
{
    Listener listener;
    ASSERT_NE(listener.socket, 0u);
    EXPECT_NE(listener.port, 0u);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Asks the kernel directly for the bound address, independently of the service under test.
    ASSERT_EQ(getsockname(static_cast<int>(listener.socket), reinterpret_cast<sockaddr*>(&local), &size), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(NetworkServer, RefusesAnAddressItCannotBind)
{
    uint32_t socket = 0;
    EXPECT_LT(VlNetworkListen("name.invalid", 0, &socket), 0);
    EXPECT_EQ(socket, 0u);
    // Ports end at 65535. Cut to 16 bits, 70000 would become 4464, so it must be refused instead.
    EXPECT_EQ(VlNetworkListen(nullptr, 70000, &socket), VL_ERR_ARGUMENT);
}

TEST(NetworkServer, WaitTimesOutWhenNobodyCalls)
{
    Listener listener;
    // Starts at 1 so that the 0 expected after the 1 ms wait must have been written by the call.
    uint8_t ready = 1;
    EXPECT_EQ(VlNetworkWaitReadable(listener.socket, 1000, &ready), VL_OK);
    EXPECT_EQ(ready, 0);
}

TEST(NetworkStream, CarriesBytesBothWays)
{
    Connection c;
    uint32_t sent = 0;
    ASSERT_EQ(VlNetworkSend(c.client, "hello", 5, 0, &sent), VL_OK);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(ReceiveText(c.server), "hello");
    ASSERT_EQ(VlNetworkSend(c.server, "back", 4, 0, &sent), VL_OK);
    EXPECT_EQ(ReceiveText(c.client), "back");
}

TEST(NetworkStream, PeerCloseGivesPeerClosedWithCountZero)
{
    Connection c;
    VlNetworkCloseSocket(&c.client);
    // Close leaves the number in the field, and the system may hand it out again, so a second
    // close could hit another socket.
    c.client = 0;
    char buffer[16];
    // The 99 shows that the count is written even when the call fails.
    uint32_t got = 99;
    uint8_t ready = 0;
    // End of stream counts as readable, so this wait returns without any data.
    ASSERT_EQ(VlNetworkWaitReadable(c.server, kWaitUs, &ready), VL_OK);
    EXPECT_EQ(VlNetworkReceive(c.server, buffer, sizeof buffer, 0, &got), VL_ERR_PEER_CLOSED);
    EXPECT_EQ(got, 0u);
}

TEST(NetworkStream, WritingToAGonePeerGivesPeerClosedAndKeepsTheProcess)
{
    Connection c;
    VlNetworkCloseSocket(&c.server);
    c.server = 0;
    // The first sends may still be taken by the kernel; the reset follows.
    int32_t result = VL_OK;
    // Stops at the first error. The 100 rounds with waits of at most 10 ms limit the waiting to
    // about one second.
    for (int i = 0; i < 100 && result == VL_OK; ++i) {
        uint32_t sent = 0;
        result = VlNetworkSend(c.client, "lost", 4, 0, &sent);
        if (result == VL_OK) {
            uint8_t ready = 0;
            // Gives the reset time to arrive before the next send; its result does not matter.
            VlNetworkWaitReadable(c.client, 10000, &ready);
        }
    }
    EXPECT_EQ(result, VL_ERR_PEER_CLOSED);
}

TEST(NetworkStream, ClosingKeepsTheStoredValue)
{
    Connection c;
    const uint32_t before = c.client;
    EXPECT_EQ(VlNetworkCloseSocket(&c.client), VL_OK);
    EXPECT_EQ(c.client, before);
    // Cleared only after the comparison, so that the destructor does not close it twice.
    c.client = 0;
}

}  // namespace

namespace {

TEST(NetworkSelect, ReportsTheSocketsThatHaveData)
{
    Connection a;
    Connection b;
    // The order matters: ready[0] belongs to a.server and ready[1] to b.server.
    const uint32_t sockets[] = {a.server, b.server};
    // The value 9 is neither flag value, so both entries must be written even on a time-out.
    uint8_t ready[2] = {9, 9};
    EXPECT_EQ(VlNetworkSelect(sockets, 2, 1000, ready), 0) << "nothing sent yet: time-out";
    EXPECT_EQ(ready[0], 0);
    EXPECT_EQ(ready[1], 0);

    uint32_t sent = 0;
    ASSERT_EQ(VlNetworkSend(b.client, "x", 1, 0, &sent), VL_OK);
    ASSERT_EQ(VlNetworkSelect(sockets, 2, kWaitUs, ready), 1);
    EXPECT_EQ(ready[0], 0);
    EXPECT_EQ(ready[1], 1);

    // The byte sent to b stays unread while a's is consumed, so only b counts below; leaving "y"
    // unread would give 2.
    ASSERT_EQ(VlNetworkSend(a.client, "y", 1, 0, &sent), VL_OK);
    EXPECT_EQ(ReceiveText(a.server), "y");
    EXPECT_EQ(VlNetworkSelect(sockets, 2, kWaitUs, ready), 1) << "read data no longer counts";
    EXPECT_EQ(ready[0], 0);
    EXPECT_EQ(ready[1], 1);
}

TEST(NetworkSelect, APendingConnectionAndAHangUpAreReadable)
{
    Connection c;
    Listener idle;
    uint32_t client = 0;
    // This connection is never accepted, so it stays pending and keeps the idle listener readable.
    ASSERT_EQ(VlNetworkSocketConnect("127.0.0.1", idle.port, VL_OS_SOCKET_KIND_STREAM, &client), VL_OK);
    VlNetworkCloseSocket(&c.client);
    c.client = 0;
    const uint32_t sockets[] = {idle.socket, c.server};
    uint8_t ready[2] = {};
    // Both may not be seen by one wait: wait until both are.
    for (int i = 0; i < 2 && (ready[0] == 0 || ready[1] == 0); ++i) VlNetworkSelect(sockets, 2, kWaitUs, ready);
    EXPECT_EQ(ready[0], 1);
    EXPECT_EQ(ready[1], 1);
    VlNetworkCloseSocket(&client);
}

TEST(NetworkSelect, RefusesBadLists)
{
    Listener listener;
    const uint32_t one[] = {listener.socket};
    const uint32_t withZero[] = {listener.socket, 0};
    uint32_t many[VL_OS_SELECT_MAX + 1];
    // Every entry is a valid socket, so the count is the only reason to refuse the list. Repeated
    // sockets are allowed.
    for (uint32_t& s : many) s = listener.socket;
    uint8_t ready[VL_OS_SELECT_MAX + 1] = {};
    struct Case {
        const char* what;
        const uint32_t* sockets;
        uint32_t count;
        uint8_t* ready;
        int32_t result;
    };
    const Case cases[] = {
        {"null sockets", nullptr, 1, ready, VL_ERR_NULL_HANDLE},
        {"null flags", one, 1, nullptr, VL_ERR_NULL_HANDLE},
        {"socket 0 in the list", withZero, 2, ready, VL_ERR_NULL_HANDLE},
        {"empty list", one, 0, ready, VL_ERR_ARGUMENT},
        {"too many", many, VL_OS_SELECT_MAX + 1, ready, VL_ERR_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VlNetworkSelect(c.sockets, c.count, 0, c.ready), c.result);
        // The OS layer is called directly as well and must refuse the same lists with the same
        // codes.
        EXPECT_EQ(VlOsNetworkSelect(c.sockets, c.count, 0, c.ready), c.result);
    }
    // A time-out of 0 only polls, and with no client waiting the result is 0.
    EXPECT_EQ(VlNetworkSelect(many, VL_OS_SELECT_MAX, 0, ready), 0) << "the largest list is taken";
}

}  // namespace
