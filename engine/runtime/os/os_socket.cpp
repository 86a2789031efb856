// OS layer of sockets: getaddrinfo, socket, connect, bind, listen, accept,
// send and recv.
#include "engine/runtime/os/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/status.h"

namespace {

// Descriptor 0 stands for "no socket": a daemon that closed its standard
// input would get 0 back from socket(), so such a descriptor is moved up.
int KeepAboveZero(int fd)
{
    // Callers test for a negative result and then read errno, so both the moved descriptor and a
    // failed move come back through the same path.
    if (fd != 0) return fd;
    // F_DUPFD_CLOEXEC picks the lowest free descriptor from 1 upwards and sets close-on-exec on
    // the copy, since a duplicate does not inherit that flag.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // close may overwrite errno; saving it keeps the reason of a failed fcntl for the caller's
    // ConvertError.
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// Shared by send and receive, so a broken pipe, a reset and an unconnected socket all become the
// one code VL_ERR_PEER_CLOSED instead of three mapped errors.
bool PeerGone(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

}  // namespace

int32_t VlOsNetworkStartup()
{
    return VL_OK;
}
int32_t VlOsNetworkCleanup()
{
    return VL_OK;
}

// Tries only the first address the resolver returns. For the datagram kind, connect exchanges no
// packets: it just fixes the peer, so that later sends need no address.
int32_t VlOsNetworkSocketConnect(const char* host, uint32_t port, uint32_t kind, uint32_t* pSocket)
{
    if (host == nullptr || pSocket == nullptr) return VL_ERR_NULL_HANDLE;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    if (kind == VL_OS_SOCKET_KIND_DATAGRAM) {
        hints.ai_socktype = SOCK_DGRAM;
    } else if (kind == VL_OS_SOCKET_KIND_STREAM) {
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
    } else {
        return VL_ERR_ARGUMENT;
    }
    *pSocket = VL_OS_SOCKET_NONE;
    // Large enough for any 32-bit value: ten digits and the terminator.
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    addrinfo* results = nullptr;
    if (getaddrinfo(host, service, &hints, &results) != 0 || results == nullptr) {
        if (results != nullptr) freeaddrinfo(results);
        return VL_ERR_FAILED;
    }
    int fd = socket(results->ai_family, results->ai_socktype | SOCK_CLOEXEC, results->ai_protocol);
    if (fd >= 0) fd = KeepAboveZero(fd);
    if (fd < 0) {
        // The code is taken before freeaddrinfo, and below before close, because either call may
        // change errno.
        const int32_t code = ConvertError(errno);
        freeaddrinfo(results);
        return code;
    }
    int rc;
    do {
        rc = connect(fd, results->ai_addr, results->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int32_t code = ConvertError(errno);
        close(fd);
        freeaddrinfo(results);
        return code;
    }
    // The address list is needed until connect has finished; each failure path above frees it as
    // well.
    freeaddrinfo(results);
    *pSocket = static_cast<uint32_t>(fd);
    return VL_OK;
}

static_assert(VL_OS_SEND_NO_WAIT == MSG_DONTWAIT, "the send flags are the system's bits");

// One successful call may take fewer bytes than length, for example 300 of 1000; the caller must
// continue from *pCount to send the rest.
int32_t VlOsNetworkSend(uint32_t socket, const void* bytes, uint32_t length, int32_t flags, uint32_t* pCount)
{
    if (socket == VL_OS_SOCKET_NONE || bytes == nullptr) return VL_ERR_NULL_HANDLE;
    // Cleared first, so a failed call reports no bytes rather than a stale count.
    if (pCount != nullptr) *pCount = 0;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL: a gone peer must come back as a code, not kill the process.
        sent = send(static_cast<int>(socket), bytes, length, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return PeerGone(errno) ? VL_ERR_PEER_CLOSED : ConvertError(errno);
    if (pCount != nullptr) *pCount = static_cast<uint32_t>(sent);
    return VL_OK;
}

int32_t VlOsNetworkReceive(uint32_t socket, void* buffer, uint32_t size, int32_t flags, uint32_t* pCount)
{
    if (socket == VL_OS_SOCKET_NONE || buffer == nullptr) return VL_ERR_NULL_HANDLE;
    if (pCount != nullptr) *pCount = 0;
    ssize_t got;
    do {
        got = recv(static_cast<int>(socket), buffer, size, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return PeerGone(errno) ? VL_ERR_PEER_CLOSED : ConvertError(errno);
    // On a stream, zero bytes for a non-empty buffer means the peer has ended its side. With size
    // 0 a zero result says nothing about the peer, so that case returns VL_OK.
    if (got == 0 && size > 0) return VL_ERR_PEER_CLOSED;
    if (pCount != nullptr) *pCount = static_cast<uint32_t>(got);
    return VL_OK;
}

// The lookup may block while the name is resolved. *pAddress is written only on success.
int32_t VlOsNetworkGetHostIP(const char* host, uint32_t* pAddress)
{
    if (host == nullptr || pAddress == nullptr) return VL_ERR_NULL_HANDLE;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0 || results == nullptr) {
        if (results != nullptr) freeaddrinfo(results);
        return VL_ERR_FAILED;
    }
    sockaddr_in address{};
    // The AF_INET hint guarantees that the result is a sockaddr_in; copying it avoids reading
    // through a cast pointer.
    memcpy(&address, results->ai_addr, sizeof address);
    *pAddress = address.sin_addr.s_addr;
    freeaddrinfo(results);
    return VL_OK;
}

int32_t VlOsNetworkHtonl(uint32_t value, uint32_t* pValue)
{
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    *pValue = htonl(value);
    return VL_OK;
}

// Does not consult errno: the specific reason is in the return value of the call that failed.
int32_t VlOsNetworkGetLastError()
{
    return VL_ERR_FAILED;
}

// The caller's variable is const and keeps its old number. The caller must clear it, since the
// system may give the same number to the next descriptor opened.
int32_t VlOsNetworkCloseSocket(const uint32_t* pSocket)
{
    if (pSocket == nullptr) return VL_ERR_ARGUMENT;
    if (*pSocket == VL_OS_SOCKET_NONE || *pSocket == VL_OS_SOCKET_FAILED) return VL_OK;
    // Shutdown acts on the connection itself, even if another descriptor still refers to it,
    // whereas close only gives up this one. Its failure, as on an unconnected socket, is ignored.
    shutdown(static_cast<int>(*pSocket), SHUT_RDWR);
    close(static_cast<int>(*pSocket));
    return VL_OK;
}

// Blocks until a connection arrives unless the listening socket is non-blocking. Failure shows
// only in *pSocket, so callers must compare it with VL_OS_SOCKET_FAILED instead of relying on the
// return code.
int32_t VlOsNetworkAccept(uint32_t listening, uint32_t* pSocket)
{
    if (pSocket == nullptr) return VL_ERR_ARGUMENT;
    int fd;
    do {
        fd = accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) fd = KeepAboveZero(fd);
    *pSocket = fd < 0 ? VL_OS_SOCKET_FAILED : static_cast<uint32_t>(fd);
    return VL_OK;
}

int32_t VlOsNetworkSocketServer(const uint32_t* pServer)
{
    return pServer == nullptr ? VL_ERR_NULL_HANDLE : VL_OK;
}

// Resolves the machine's own host name, so the result depends on the resolver's set-up and may be
// a loopback address.
uint32_t VlOsNetworkLocalAddress()
{
    char name[VL_OS_LOCAL_NAME_MAX + 1] = {};
    if (gethostname(name, VL_OS_LOCAL_NAME_MAX) != 0) return VL_OS_SOCKET_FAILED;
    // gethostname need not terminate a name that it cuts; the array has one extra byte for this.
    name[VL_OS_LOCAL_NAME_MAX] = '\0';
    uint32_t address = 0;
    if (VlOsNetworkGetHostIP(name, &address) != VL_OK) return VL_OS_SOCKET_FAILED;
    return address;
}

int32_t VlOsNetworkListen(const char* address, uint32_t port, uint32_t* pSocket)
{
    if (pSocket == nullptr) return VL_ERR_ARGUMENT;
    *pSocket = VL_OS_SOCKET_NONE;
    // Checked before the narrowing below: 65536 would become 0 and silently ask the system for a
    // free port.
    if (port > 65535) return VL_ERR_ARGUMENT;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    const char* host = (address == nullptr || address[0] == '\0') ? VL_OS_LOOPBACK_ADDRESS : address;
    // Dotted addresses are converted directly; anything else goes through the resolver.
    if (inet_pton(AF_INET, host, &local.sin_addr) != 1) {
        uint32_t resolved = 0;
        if (VlOsNetworkGetHostIP(host, &resolved) != VL_OK) return VL_ERR_FAILED;
        // Already in network byte order, so it is stored without htonl, unlike the port.
        local.sin_addr.s_addr = resolved;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0) fd = KeepAboveZero(fd);
    if (fd < 0) return ConvertError(errno);
    const int on = 1;
    // Lets a restarted server bind again while connections of its predecessor are still in
    // TIME_WAIT. The result is ignored because bind reports what matters.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(fd, VL_OS_LISTEN_BACKLOG) != 0) {
        const int32_t code = ConvertError(errno);
        close(fd);
        return code;
    }
    *pSocket = static_cast<uint32_t>(fd);
    return VL_OK;
}

// Needed after VlOsNetworkListen with port 0, where only the system knows the chosen port; the
// answer is in host byte order.
int32_t VlOsNetworkBoundPort(uint32_t socket, uint32_t* pPort)
{
    if (socket == VL_OS_SOCKET_NONE || pPort == nullptr) return VL_ERR_NULL_HANDLE;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return ConvertError(errno);
    }
    *pPort = ntohs(local.sin_port);
    return VL_OK;
}

int32_t VlOsNetworkWaitReadable(uint32_t socket, uint32_t microseconds, uint8_t* pReady)
{
    if (socket == VL_OS_SOCKET_NONE || pReady == nullptr) return VL_ERR_NULL_HANDLE;
    *pReady = 0;
    pollfd entry{.fd = static_cast<int>(socket), .events = POLLIN, .revents = 0};
    const int rc = poll(&entry, 1, static_cast<int>(microseconds / 1000));
    // An interrupted wait looks like a time-out: VL_OK with *pReady still 0. Callers that need the
    // full time must wait again.
    if (rc < 0) return errno == EINTR ? VL_OK : ConvertError(errno);
    // A hung-up or failed socket counts as readable: the next call reports it.
    if (rc > 0) *pReady = 1;
    return VL_OK;
}

// Positive results are counts and negative ones are errors, so test the sign first. A socket
// listed twice is counted twice, because each entry is polled on its own.
int32_t VlOsNetworkSelect(const uint32_t* sockets, uint32_t count, uint32_t microseconds, uint8_t* pReady)
{
    if (sockets == nullptr || pReady == nullptr) return VL_ERR_NULL_HANDLE;
    if (count == 0 || count > VL_OS_SELECT_MAX) return VL_ERR_ARGUMENT;
    pollfd entries[VL_OS_SELECT_MAX];
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are checked and cleared in one pass, so on this return the flags before index i
        // are already 0 and the others are untouched.
        if (sockets[i] == VL_OS_SOCKET_NONE) return VL_ERR_NULL_HANDLE;
        entries[i] = pollfd{.fd = static_cast<int>(sockets[i]), .events = POLLIN, .revents = 0};
        pReady[i] = 0;
    }
    // Rounded up: a wait below a millisecond still waits.
    const int waitMs = static_cast<int>((static_cast<uint64_t>(microseconds) + 999) / 1000);
    // The wait is 1 ms for 1 microsecond and 2 ms for 1001. The 64-bit sum above keeps the largest
    // 32-bit value from wrapping when 999 is added.
    const int rc = poll(entries, count, waitMs);
    if (rc < 0) return errno == EINTR ? 0 : ConvertError(errno);
    int32_t ready = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Any event counts, not just POLLIN: poll also reports errors and hang-ups that were not
        // asked for.
        if (entries[i].revents == 0) continue;
        pReady[i] = 1;
        ++ready;
    }
    return ready;
}
