// Test helper: the far end of a pseudo-terminal pair, standing in for the
// device behind a serial port. Test code only.
#pragma once

#include <string>

struct VlTestPseudoTerminal {
    int master = -1;
    std::string slave;  // the device path a serial port opens

    VlTestPseudoTerminal();
    ~VlTestPseudoTerminal();
    VlTestPseudoTerminal(const VlTestPseudoTerminal&) = delete;
    VlTestPseudoTerminal& operator=(const VlTestPseudoTerminal&) = delete;

    bool Ready() const { return master >= 0 && !slave.empty(); }
    // Writes every byte towards the port; false when the write is short.
    bool Send(const std::string& bytes) const;
    // Reads until length bytes arrived or 5 s passed.
    std::string Receive(size_t length) const;
};
