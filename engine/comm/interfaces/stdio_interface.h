// The STDIO interface: sentences out on standard output, lines in from
// standard input on the receiver thread "STDR". At the end of input the
// receiver stops reading instead of spinning. A reader of standard output
// that stops reading loses sentences; the writer never waits for it. Uses
// the manager's receiver service and the OS layer's console.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/comm/comm_mgr.h"

static_assert(VL_COMM_RECEIVE_SIZE == 1024, "lines of at most 1023 characters");

struct VlCommStdioInterface {
    VlCommInterface base;
    VlCommLineBuffer input;
    std::atomic<uint8_t> stalled;  // 1: the last write was lost (logged once per run)
    std::atomic<uint32_t> lost;    // writes lost in the current run
};

extern const VlCommClass VlCommInterfaceStdioObject;
// CONTROL (bool, TRUE): the console is the host's control channel.
extern const VlPropertyEntry gVlCommStdioProperties[];

// The input path of the receiver: appends bytes to the line buffer and hands
// every whole line (with its line end), and every 1023 characters without
// one, to the attached protocols; end: the input has ended, what is left goes
// too. Called on "STDR" only.
int32_t VlCommStdioTakeInput(VlCommObject* pInterface, const char* bytes, uint32_t length, uint8_t end);
