// gpsd (Debian's, started here on loopback for a bounded time) reads the
// daemon's TCP NMEA channel: it must see the device and report its
// sentences. No fix yet, so gpsd's reports carry mode 1.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/daemon_process.h"
#include "engine/tests/gpsd_watch.h"

namespace {

using namespace std::chrono_literals;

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

TEST(DaemonGpsd, SeesTheDeviceAndReportsItsSentences)
{
    // Setup installs gpsd: its absence is a fault of the machine, not a skip.
    ASSERT_EQ(access(kVlGpsd, X_OK), 0) << "gpsd is missing (scripts/setup installs it)";
    const uint16_t enginePort = VlTestFreePort();
    VlDaemonProcess d(true, enginePort, true);
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitFor(kRunning)) << d.Err();
    ASSERT_TRUE(d.NmeaAvailable()) << d.Err();
    // In standby no mode waits for its first fix, so the output thread sends
    // its no-fix sentences every second (a starting mode holds them back).
    ASSERT_TRUE(d.Write("$PVLDC,STANDBY*00\r\n"));

    const std::string source = "tcp://127.0.0.1:" + std::to_string(enginePort);
    VlGpsdWatch gpsd;
    ASSERT_TRUE(gpsd.Start(d.Root().Root(), source));

    // Watch in JSON with the sentences relayed: gpsd 3.22 puts no time in a
    // TPV without a fix, so the relayed RMC shows which sentences it read.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string device, tpv, rmc;
    while (std::chrono::steady_clock::now() < end && (device.empty() || tpv.empty() || rmc.empty())) {
        std::vector<std::string> reports;
        ASSERT_TRUE(gpsd.Reports(&reports)) << "gpsd closed the connection: " << gpsd.Pending();
        for (const std::string& report : reports) {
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
