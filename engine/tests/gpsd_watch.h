// Test support: Debian's gpsd, started on loopback for the test's time
// against one of the daemon's TCP channels, and a client that watches its
// JSON reports. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

constexpr const char* kVlGpsd = "/usr/sbin/gpsd";

// A free loopback port: bound, read back and released.
inline uint16_t VlTestFreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class VlGpsdWatch {
public:
    VlGpsdWatch() = default;
    VlGpsdWatch(const VlGpsdWatch&) = delete;
    VlGpsdWatch& operator=(const VlGpsdWatch&) = delete;
    ~VlGpsdWatch()
    {
        if (client_ >= 0) close(client_);
        if (gpsd_ > 0) {
            kill(gpsd_, SIGTERM);
            waitpid(gpsd_, nullptr, 0);
        }
    }
    // gpsd in the foreground (-N), polling at once (-n), read only (-b: it
    // never writes to the device), its control socket in dir.
    bool Start(const std::string& dir, const std::string& source)
    {
        port_ = VlTestFreePort();
        const std::string port = std::to_string(port_);
        const std::string control = dir + "/gpsd.sock";
        const char* argv[] = {kVlGpsd,         "-N",           "-n",   "-b", "-S", port.c_str(), "-F",
                              control.c_str(), source.c_str(), nullptr};
        return posix_spawn(&gpsd_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
    }
    // The whole reports (JSON lines, NMEA relayed) that arrived within about
    // 100 ms; the first call connects and asks for both. False when gpsd
    // closed the connection.
    bool Reports(std::vector<std::string>* pReports)
    {
        if (client_ < 0) {
            client_ = Connect();
            if (client_ < 0) {
                // gpsd is still binding its port; nothing to wait on but the next try.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return true;
            }
            const std::string watch = "?WATCH={\"enable\":true,\"json\":true,\"nmea\":true};\n";
            if (send(client_, watch.data(), watch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(watch.size()))
                return false;
        }
        pollfd p{.fd = client_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 100) <= 0) return true;
        char buffer[4096];
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
        size_t line;
        while ((line = pending_.find('\n')) != std::string::npos) {
            pReports->push_back(pending_.substr(0, line + 1));
            pending_.erase(0, line + 1);
        }
        return true;
    }
    // What was read and not yet a whole report.
    const std::string& Pending() const { return pending_; }

private:
    int Connect() const
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
        close(s);
        return -1;
    }
    pid_t gpsd_ = 0;
    int client_ = -1;
    uint16_t port_ = 0;
    std::string pending_;
};
