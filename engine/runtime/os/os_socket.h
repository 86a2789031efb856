// OS layer of the socket service: the only code that calls the BSD socket
// API (IPv4 only). Descriptors travel as unsigned 32-bit values, 0 = none.
// Errors are mapped through ConvertError; a peer that has gone is -50.
// Never raises SIGPIPE and keeps no state of its own.
#pragma once

#include <cstdint>

constexpr uint32_t VL_OS_SOCKET_NONE = 0;
constexpr uint32_t VL_OS_SOCKET_FAILED = 0xFFFFFFFFu;  // accept's failure value (-1)
constexpr uint32_t VL_OS_SOCKET_KIND_DATAGRAM = 0;
constexpr uint32_t VL_OS_SOCKET_KIND_STREAM = 1;  // TCP
constexpr uint32_t VL_OS_LOCAL_NAME_MAX = 30;     // characters of the host's own name
constexpr uint32_t VL_OS_LISTEN_BACKLOG = 4;      // pending connections of a server
constexpr const char* VL_OS_LOOPBACK_ADDRESS = "127.0.0.1";
// Send flag: return at once when the socket buffer is full (MSG_DONTWAIT;
// the flags of VlOsNetworkSend/Receive are the system's own bits).
constexpr int32_t VL_OS_SEND_NO_WAIT = 0x40;

int32_t VlOsNetworkStartup();
int32_t VlOsNetworkCleanup();
// Resolves host (name or dotted address) and connects; *pSocket 0 on failure.
int32_t VlOsNetworkSocketConnect(const char* host, uint32_t port, uint32_t kind, uint32_t* pSocket);
// One send / recv; *pCount = bytes moved. A gone peer: -50.
int32_t VlOsNetworkSend(uint32_t socket, const void* bytes, uint32_t length, int32_t flags, uint32_t* pCount);
int32_t VlOsNetworkReceive(uint32_t socket, void* buffer, uint32_t size, int32_t flags, uint32_t* pCount);
// First IPv4 address of a name, network byte order; -3 when it does not resolve.
int32_t VlOsNetworkGetHostIP(const char* host, uint32_t* pAddress);
int32_t VlOsNetworkHtonl(uint32_t value, uint32_t* pValue);
int32_t VlOsNetworkGetLastError();
// Shuts both directions down, then closes; 0 for socket 0.
int32_t VlOsNetworkCloseSocket(const uint32_t* pSocket);
// *pSocket = the accepted descriptor or VL_OS_SOCKET_FAILED; always 0.
int32_t VlOsNetworkAccept(uint32_t listening, uint32_t* pSocket);
int32_t VlOsNetworkSocketServer(const uint32_t* pServer);
// The host's own address (network byte order), or 0xFFFFFFFF (-1).
uint32_t VlOsNetworkLocalAddress();

// A listening TCP socket bound to address:port. A null or empty address binds
// the loopback address only; port 0 lets the system choose (read it back
// with VlOsNetworkBoundPort).
int32_t VlOsNetworkListen(const char* address, uint32_t port, uint32_t* pSocket);
int32_t VlOsNetworkBoundPort(uint32_t socket, uint32_t* pPort);
// Waits up to microseconds for the socket to become readable (or a listening
// socket to hold a connection): *pReady 1 or 0 (time-out).
int32_t VlOsNetworkWaitReadable(uint32_t socket, uint32_t microseconds, uint8_t* pReady);

constexpr uint32_t VL_OS_SELECT_MAX = 16;  // sockets one select waits on
// Waits up to microseconds until one of count sockets is readable (data, a
// pending connection, or a hang-up, which the next receive reports);
// pReady[i] is 1 or 0 for sockets[i]. The number of readable sockets (0 on
// time-out or an interrupted wait); -11 null lists or a socket 0; -1 count 0
// or above VL_OS_SELECT_MAX; else the mapped error.
int32_t VlOsNetworkSelect(const uint32_t* sockets, uint32_t count, uint32_t microseconds, uint8_t* pReady);
