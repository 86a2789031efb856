// gpsd (Debian's, started here on loopback for a bounded time) reads the
// daemon's TCP NMEA channel: it must see the device and report its
// sentences. No fix yet, so gpsd's reports carry mode 1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "engine/tests/daemon_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kGpsd = "/usr/sbin/gpsd";

// A free loopback port: bound, read back and released.
uint16_t FreePort()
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

int ConnectOnce(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
    close(s);
    return -1;
}

// The UTC times (hhmmss) of the daemon's RMC sentences on its standard output.
std::set<std::string> RmcTimes(const std::string& out)
{
    std::set<std::string> times;
    const std::regex rmc("\\$G[PN]RMC,([0-9]{6})");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), rmc); it != std::sregex_iterator(); ++it) {
        times.insert((*it)[1].str());
    }
    return times;
}

class DaemonGpsd : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (client_ >= 0) close(client_);
        if (gpsd_ > 0) {
            kill(gpsd_, SIGTERM);
            waitpid(gpsd_, nullptr, 0);
        }
    }
    void StartGpsd(const std::string& dir, uint16_t gpsdPort, const std::string& source)
    {
        const std::string port = std::to_string(gpsdPort);
        const std::string control = dir + "/gpsd.sock";
        // -N foreground, -n poll at once, -b read only: it never writes to the device.
        const char* argv[] = {kGpsd,           "-N",           "-n",   "-b", "-S", port.c_str(), "-F",
                              control.c_str(), source.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&gpsd_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    pid_t gpsd_ = 0;
    int client_ = -1;
};

TEST_F(DaemonGpsd, SeesTheDeviceAndReportsItsSentences)
{
    // Setup installs gpsd: its absence is a fault of the machine, not a skip.
    ASSERT_EQ(access(kGpsd, X_OK), 0) << "gpsd is missing (scripts/setup installs it)";
    const uint16_t enginePort = FreePort();
    VlDaemonProcess d(true, enginePort, true);
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitFor(kRunning)) << d.Err();
    ASSERT_TRUE(d.NmeaAvailable()) << d.Err();
    // In standby no mode waits for its first fix, so the output thread sends
    // its no-fix sentences every second (a starting mode holds them back).
    ASSERT_TRUE(d.Write("$PVLDC,STANDBY*00\r\n"));

    const std::string source = "tcp://127.0.0.1:" + std::to_string(enginePort);
    const uint16_t gpsdPort = FreePort();
    StartGpsd(d.Root().Root(), gpsdPort, source);

    // Watch in JSON with the sentences relayed: gpsd 3.22 puts no time in a
    // TPV without a fix, so the relayed RMC shows which sentences it read.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string json, device, tpv, rmc;
    while (std::chrono::steady_clock::now() < end && (device.empty() || tpv.empty() || rmc.empty())) {
        if (client_ < 0) {
            client_ = ConnectOnce(gpsdPort);
            if (client_ < 0) {
                // gpsd is still binding its port; nothing to wait on but the next try.
                std::this_thread::sleep_for(20ms);
                continue;
            }
            const std::string watch = "?WATCH={\"enable\":true,\"json\":true,\"nmea\":true};\n";
            ASSERT_EQ(send(client_, watch.data(), watch.size(), MSG_NOSIGNAL), static_cast<ssize_t>(watch.size()));
        }
        pollfd p{.fd = client_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "gpsd closed the connection: " << json;
        json.append(buffer, static_cast<size_t>(n));
        size_t line;
        while ((line = json.find('\n')) != std::string::npos) {
            const std::string report = json.substr(0, line + 1);
            json.erase(0, line + 1);
            const bool isDevice = report.find("\"class\":\"DEVICE\"") != std::string::npos;
            if (isDevice && report.find("\"path\":\"" + source + "\"") != std::string::npos) device = report;
            if (report.find("\"class\":\"TPV\"") != std::string::npos &&
                report.find("\"device\":\"" + source + "\"") != std::string::npos) {
                tpv = report;
            }
            if (!RmcTimes(report).empty()) rmc = report;
        }
    }
    ASSERT_FALSE(device.empty()) << "gpsd did not report " << source;
    ASSERT_FALSE(tpv.empty()) << "no TPV from gpsd for " << source;
    ASSERT_FALSE(rmc.empty()) << "gpsd relayed no RMC";

    // gpsd took the stream for NMEA, and with no fix it says so.
    EXPECT_NE(device.find("\"driver\":\"NMEA0183\""), std::string::npos) << device;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tpv, m, std::regex("\"mode\":([0-9])"))) << tpv;
    EXPECT_EQ(m[1].str(), "1") << "the daemon reports no fix yet: " << tpv;

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    // The second gpsd relayed is one the daemon sent (both channels carry the same sentences).
    const std::set<std::string> sent = RmcTimes(d.Out());
    ASSERT_FALSE(sent.empty()) << d.Out();
    EXPECT_EQ(sent.count(*RmcTimes(rmc).begin()), 1u) << rmc;
}

}  // namespace
