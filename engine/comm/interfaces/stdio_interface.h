// The STDIO interface: sentences out on standard output, lines in from
// standard input on the receiver thread "STDR". At the end of input the
// receiver stops reading instead of spinning. Uses the manager's receiver
// service and the OS layer's console output; reading standard input is the
// one C library call here, as the OS layer has none for it yet.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"

constexpr uint32_t VL_COMM_STDIO_LINE_SIZE = 1024;  // line buffer, terminator included

struct VlCommStdioInterface {
    VlCommInterface base;
    char line[VL_COMM_STDIO_LINE_SIZE];
    uint32_t lineLength;  // bytes of an unfinished line kept for the next read
};

extern const VlCommClass VlCommInterfaceStdioObject;

// The input path of the receiver: appends bytes to the line buffer and hands
// every whole line (with its line end), and every 1023 characters without
// one, to the attached protocols; end: the input has ended, what is left goes
// too. Called on "STDR" only.
int32_t VlCommStdioTakeInput(VlCommObject* pInterface, const char* bytes, uint32_t length, uint8_t end);
