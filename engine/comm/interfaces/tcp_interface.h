// The TCP interface: one stream connection, as a client to IP:PORT or as a
// server that listens on IP:PORT (loopback when IP is empty) and serves one
// client at a time, taking the next when it goes away. The receiver thread
// "TCPR" connects, reads and hands bytes to the attached protocols; writes
// come from the protocols' threads. Uses socket.h and the manager's receiver
// service; a gone peer never raises a signal or ends the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/lock.h"

constexpr uint32_t VL_COMM_TCP_IP_MAX = 15;                // characters of a dotted address
constexpr uint32_t VL_COMM_TCP_FAILURES_MAX = 4;           // failed sends or receives in a row that drop the link
constexpr uint32_t VL_COMM_TCP_STACK = 32768;              // bytes (recorded only)
constexpr uint32_t VL_COMM_TCP_SEND_TIMEOUT_US = 2000000;  // a stalled peer loses data after this

struct VlCommTcpInterface {
    VlCommInterface base;
    std::atomic<uint32_t> port;
    char ip[VL_COMM_TCP_IP_MAX + 1];
    std::atomic<uint32_t> socket;     // connected socket, 0 = none
    std::atomic<uint32_t> listening;  // server socket, 0 = none
    VlLockHandle lock;                // "TCP": port and address changes, socket hand-over
    char receiveBuffer[VL_COMM_RECEIVE_SIZE];
    std::atomic<uint8_t> failures;    // shared by sending and receiving
    std::atomic<uint32_t> boundPort;  // server: the port actually bound (PORT 0: chosen by the system)
};

extern const VlCommClass VlCommInterfaceTCPObject;
extern const VlPropertyEntry gVlCommTcpProperties[];
