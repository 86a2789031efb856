/*
 * Opens the master side of a pseudo-terminal and exchanges bytes with whatever opens the slave
 * path, bounding the wait for input by a deadline.
 */
#include "engine/testing/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr auto kWait = std::chrono::seconds(5);

}  // namespace

VlTestPseudoTerminal::VlTestPseudoTerminal()
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // A failure here leaves slave empty, so Ready() is false even if master was opened.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name != nullptr) slave = name;
}

VlTestPseudoTerminal::~VlTestPseudoTerminal()
{
    if (master >= 0) close(master);
}

bool VlTestPseudoTerminal::Send(const std::string& bytes) const
{
    return write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string VlTestPseudoTerminal::Receive(size_t length) const
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (got.size() < length && std::chrono::steady_clock::now() < end) {
        pollfd entry{.fd = master, .events = POLLIN, .revents = 0};
        // Waiting in 100 ms slices lets the loop recheck the deadline when nothing arrives.
        if (poll(&entry, 1, 100) <= 0) continue;
        char buffer[256];
        // Reads up to 256 bytes however few are still missing, so asking for 10 with 40 waiting
        // can return 40.
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}
