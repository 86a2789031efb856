// The runtime's socket service (VlNetwork*): argument checks in front of the
// OS layer (os/os_socket.h), IPv4 only. Sockets are unsigned 32-bit
// descriptors, 0 = none. Keeps no state; send and receive on one socket may
// run on different threads. Never touches the C library itself.
#pragma once

#include <cstdint>

#include "engine/runtime/os/os_socket.h"

// 1 when the text is non-null and non-empty.
int32_t VlNetworkIsValidIP(const char* address);
// kind: VL_OS_SOCKET_KIND_DATAGRAM (0) or _STREAM (1, TCP); others -1. Null
// host -11; an unresolvable host -3; *pSocket 0 on every failure.
int32_t VlNetworkSocketConnect(const char* host, uint32_t port, uint32_t kind, uint32_t* pSocket);
// Socket 0 or null bytes -11; a gone peer -50 (never a signal).
int32_t VlNetworkSend(uint32_t socket, const void* bytes, uint32_t length, int32_t flags, uint32_t* pCount);
// Socket 0 or null buffer -11; peer closed (0 bytes): -50 with count 0.
int32_t VlNetworkReceive(uint32_t socket, void* buffer, uint32_t size, int32_t flags, uint32_t* pCount);
int32_t VlNetworkGetHostIP(const char* host, uint32_t* pAddress);
int32_t VlNetworkStartup();
int32_t VlNetworkCleanup();
int32_t VlNetworkHtonl(uint32_t value, uint32_t* pValue);
int32_t VlNetworkGetLastError();  // -3
// Shuts down and closes a non-zero socket; the stored value is kept.
int32_t VlNetworkCloseSocket(uint32_t* pSocket);
// Always 0; *pSocket = the new descriptor or VL_OS_SOCKET_FAILED.
int32_t VlNetworkAccept(uint32_t listening, uint32_t* pSocket);
int32_t VlNetworkSocketServer(const uint32_t* pServer);  // -11 for null
uint32_t VlNetworkLocalAddress();                        // 0xFFFFFFFF when unknown

// Server side: a TCP socket listening on address:port; null or "" = the
// loopback address only; port 0 = any free port (VlNetworkBoundPort).
int32_t VlNetworkListen(const char* address, uint32_t port, uint32_t* pSocket);
int32_t VlNetworkBoundPort(uint32_t socket, uint32_t* pPort);
// Waits up to microseconds for data or a pending connection: *pReady 1/0.
int32_t VlNetworkWaitReadable(uint32_t socket, uint32_t microseconds, uint8_t* pReady);
// Waits for the first of count sockets (at most VL_OS_SELECT_MAX) to become
// readable; pReady[i] 1/0 for each. The number readable (0: time-out); -11
// null lists or a socket 0; -1 count 0 or too many.
int32_t VlNetworkSelect(const uint32_t* sockets, uint32_t count, uint32_t microseconds, uint8_t* pReady);
