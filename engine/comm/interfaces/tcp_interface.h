// The TCP interface: a stream connection as a client to IP:PORT, or a server
// that listens on IP:PORT (loopback when IP is empty) and serves up to
// MAX-CLIENTS clients at once. The receiver thread "TCPR" connects or
// accepts, reads and hands each client's whole lines to the attached
// protocols; writes come from the protocols' threads and never wait for a
// peer: a client that cannot keep up loses sentences and, once it has lost
// them for SEND-TIMEOUT, its connection. Uses socket.h and the manager's
// receiver service; a gone peer never raises a signal or ends the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/os/os_socket.h"

constexpr uint32_t VL_COMM_TCP_IP_MAX = 15;       // characters of a dotted address
constexpr uint32_t VL_COMM_TCP_FAILURES_MAX = 4;  // failed receives in a row that drop a link
constexpr uint32_t VL_COMM_TCP_STACK = 32768;     // bytes (recorded only)
// Clients one receiver waits on: with the listening socket, one select.
constexpr uint32_t VL_COMM_TCP_CLIENTS_LIMIT = VL_OS_SELECT_MAX - 1;
constexpr uint32_t VL_COMM_TCP_CLIENTS_DEFAULT = 8;
constexpr uint32_t VL_COMM_TCP_SEND_TIMEOUT_MS = 5000;  // losing sentences this long drops the client
// The unsent tail of a begun sentence, kept for the next write: a sentence
// is never torn, and no writer waits for it.
constexpr uint32_t VL_COMM_TCP_PENDING_SIZE = 2048;

// One connection. The socket and the drop mark are the receiver's to close;
// the send state is written under the "TCP" lock.
struct VlCommTcpClient {
    std::atomic<uint32_t> socket;  // 0 = free slot
    std::atomic<uint8_t> drop;     // a writer asks the receiver to close it
    uint8_t receiveFailures;       // receiver only
    uint8_t stalled;               // 1: losing sentences since stalledSinceMs
    uint32_t stalledSinceMs;       // engine-clock marker of the first loss of the run
    uint32_t lost;                 // sentences lost in the run
    uint32_t pendingLength;
    char pending[VL_COMM_TCP_PENDING_SIZE];
    VlCommLineBuffer input;  // receiver only
};

struct VlCommTcpInterface {
    VlCommInterface base;
    std::atomic<uint32_t> port;
    char ip[VL_COMM_TCP_IP_MAX + 1];
    std::atomic<uint32_t> listening;  // server socket, 0 = none
    VlLockHandle lock;                // "TCP": address changes, writes, closing sockets
    char receiveBuffer[VL_COMM_RECEIVE_SIZE];
    std::atomic<uint32_t> boundPort;  // server: the port actually bound (PORT 0: chosen by the system)
    std::atomic<uint32_t> maxClients;
    std::atomic<uint32_t> sendTimeoutMs;
    uint8_t refusedLogged;  // receiver only: a full server's refusal is logged once a run
    // A client interface uses the first slot only.
    VlCommTcpClient clients[VL_COMM_TCP_CLIENTS_LIMIT];
};

extern const VlCommClass VlCommInterfaceTCPObject;
extern const VlPropertyEntry gVlCommTcpProperties[];

// Clients connected now.
uint32_t VlCommTcpClientCount(const VlCommTcpInterface* pTcp);
