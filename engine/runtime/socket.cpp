// Socket service: checks, then the OS layer of the same name.
#include "engine/runtime/socket.h"

#include "engine/runtime/status.h"

// Filters out null pointers, the zero socket, unknown kinds and bad counts, then hands the call to
// the VlOsNetwork function with the same arguments and returns its result unchanged. A refused
// call returns before the OS layer is entered. Nothing is remembered between calls, so the
// descriptor written by connect, listen or accept is all that links one call to the next.
int32_t VlNetworkIsValidIP(const char* address)
{
    return address != nullptr && address[0] != '\0' ? 1 : 0;
}

int32_t VlNetworkSocketConnect(const char* host, uint32_t port, uint32_t kind, uint32_t* pSocket)
{
    if (host == nullptr || pSocket == nullptr) return VL_ERR_NULL_HANDLE;
    *pSocket = VL_OS_SOCKET_NONE;
    // The output is already cleared here, so kind 2 returns with *pSocket at none, a value that
    // close accepts without doing anything.
    if (kind != VL_OS_SOCKET_KIND_DATAGRAM && kind != VL_OS_SOCKET_KIND_STREAM) return VL_ERR_ARGUMENT;
    return VlOsNetworkSocketConnect(host, port, kind, pSocket);
}

int32_t VlNetworkSend(uint32_t socket, const void* bytes, uint32_t length, int32_t flags, uint32_t* pCount)
{
    // A null pointer is refused even when length is 0.
    if (socket == VL_OS_SOCKET_NONE || bytes == nullptr) return VL_ERR_NULL_HANDLE;
    return VlOsNetworkSend(socket, bytes, length, flags, pCount);
}

int32_t VlNetworkReceive(uint32_t socket, void* buffer, uint32_t size, int32_t flags, uint32_t* pCount)
{
    if (socket == VL_OS_SOCKET_NONE || buffer == nullptr) return VL_ERR_NULL_HANDLE;
    return VlOsNetworkReceive(socket, buffer, size, flags, pCount);
}

int32_t VlNetworkGetHostIP(const char* host, uint32_t* pAddress)
{
    if (host == nullptr || pAddress == nullptr) return VL_ERR_NULL_HANDLE;
    return VlOsNetworkGetHostIP(host, pAddress);
}

int32_t VlNetworkStartup()
{
    return VlOsNetworkStartup();
}
int32_t VlNetworkCleanup()
{
    return VlOsNetworkCleanup();
}

int32_t VlNetworkHtonl(uint32_t value, uint32_t* pValue)
{
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    return VlOsNetworkHtonl(value, pValue);
}

int32_t VlNetworkGetLastError()
{
    return VlOsNetworkGetLastError();
}

int32_t VlNetworkCloseSocket(uint32_t* pSocket)
{
    if (pSocket == nullptr) return VL_ERR_ARGUMENT;
    // Lets cleanup code close unconditionally, including after a connect that failed.
    if (*pSocket == VL_OS_SOCKET_NONE) return VL_OK;
    return VlOsNetworkCloseSocket(pSocket);
}

int32_t VlNetworkAccept(uint32_t listening, uint32_t* pSocket)
{
    if (pSocket == nullptr) return VL_ERR_ARGUMENT;
    // The call still succeeds without a listener, so callers must look at *pSocket and not only at
    // the return value.
    if (listening == VL_OS_SOCKET_NONE) {
        *pSocket = VL_OS_SOCKET_FAILED;
        return VL_OK;
    }
    return VlOsNetworkAccept(listening, pSocket);
}

int32_t VlNetworkSocketServer(const uint32_t* pServer)
{
    if (pServer == nullptr) return VL_ERR_NULL_HANDLE;
    return VlOsNetworkSocketServer(pServer);
}

uint32_t VlNetworkLocalAddress()
{
    return VlOsNetworkLocalAddress();
}

int32_t VlNetworkListen(const char* address, uint32_t port, uint32_t* pSocket)
{
    // A null address passes on purpose, since it selects loopback; the port range is left to the
    // OS layer.
    if (pSocket == nullptr) return VL_ERR_ARGUMENT;
    return VlOsNetworkListen(address, port, pSocket);
}

int32_t VlNetworkBoundPort(uint32_t socket, uint32_t* pPort)
{
    if (socket == VL_OS_SOCKET_NONE || pPort == nullptr) return VL_ERR_NULL_HANDLE;
    return VlOsNetworkBoundPort(socket, pPort);
}

int32_t VlNetworkWaitReadable(uint32_t socket, uint32_t microseconds, uint8_t* pReady)
{
    if (socket == VL_OS_SOCKET_NONE || pReady == nullptr) return VL_ERR_NULL_HANDLE;
    return VlOsNetworkWaitReadable(socket, microseconds, pReady);
}

int32_t VlNetworkSelect(const uint32_t* sockets, uint32_t count, uint32_t microseconds, uint8_t* pReady)
{
    if (sockets == nullptr || pReady == nullptr) return VL_ERR_NULL_HANDLE;
    // Bounds the loop below, which reads count entries.
    if (count == 0 || count > VL_OS_SELECT_MAX) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < count; ++i) {
        // One empty entry refuses the whole list, and pReady stays unwritten.
        if (sockets[i] == VL_OS_SOCKET_NONE) return VL_ERR_NULL_HANDLE;
    }
    return VlOsNetworkSelect(sockets, count, microseconds, pReady);
}
